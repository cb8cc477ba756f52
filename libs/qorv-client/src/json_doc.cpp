/*
 * Implements the JSON document readers by passing option sets to core::parse_strict. It also scans
 * raw text directly: for an object that already parsed, the scan walks member by member, decodes
 * each key, and reports whether the matching member's string value was written with a backslash.
 * Two small skippers move over a string token or a whole value without building anything.
 */
#include "json_doc.hpp"

#include <span>

namespace qorv::client::detail {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string token that starts at `i` (a '"').
std::size_t skip_string(std::string_view t, std::size_t i) {
  // A backslash skips itself and the next character, so an escaped quote does not end the string.
  // For the text "a\"b" the scan from 0 returns 6. An unterminated string returns t.size().
  ++i;
  while (i < t.size()) {
    if (t[i] == '\\') {
      i += 2;
      continue;
    }
    if (t[i] == '"') return i + 1;
    ++i;
  }
  return t.size();
}

// Index of the ',' or '}' that ends the value starting at `i`, for text known
// to be valid JSON.
std::size_t skip_value(std::string_view t, std::size_t i) {
  // depth counts open brackets, so a closing bracket at depth 0 is the end of the enclosing
  // object. For [1,2],"x" starting at 0, the scan returns 5, the comma.
  int depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = skip_string(t, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    }
    if (c == ',' && depth == 0) return i;
    ++i;
  }
  return i;
}

}  // namespace

std::expected<Json, JsonError> parse_document(std::string_view text, std::initializer_list<std::string_view> known,
                                              ElementSink* sink) {
  return core::parse_strict(text, {.max_depth = document_max_depth,
                                   .duplicate_keys = core::DuplicateKeys::refuse_top_level,
                                   .top_level_keys = std::span<const std::string_view>(known.begin(), known.size()),
                                   .sink = sink});
}

std::expected<Json, JsonError> parse_lenient_keys(std::string_view text) {
  return core::parse_strict(text, {.max_depth = document_max_depth, .duplicate_keys = core::DuplicateKeys::last_wins});
}

bool top_level_string_has_escape(std::string_view t, std::string_view key) {
  std::size_t i = 0;
  while (i < t.size() && is_ws(t[i])) ++i;
  if (i >= t.size() || t[i] != '{') return false;
  ++i;
  while (i < t.size()) {
    while (i < t.size() && (is_ws(t[i]) || t[i] == ',')) ++i;
    if (i >= t.size() || t[i] != '"') return false;
    std::size_t key_end = skip_string(t, i);
    std::string_view raw_key = t.substr(i, key_end - i);
    // Decoding the quoted key lets an escaped spelling still match key.
    auto decoded = core::parse_strict(raw_key);
    i = key_end;
    while (i < t.size() && (is_ws(t[i]) || t[i] == ':')) ++i;
    std::size_t end = skip_value(t, i);
    // Only a value that starts with '"' is tested. A later member with the same key is still
    // checked when this one has no escape.
    if (decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key && i < t.size() &&
        t[i] == '"') {
      if (t.substr(i, end - i).find('\\') != std::string_view::npos) return true;
    }
    i = end;
    // A '}' after the member ends the object with no match.
    if (i < t.size() && t[i] == '}') return false;
  }
  return false;
}

}  // namespace qorv::client::detail
