/*
 * Turns user-given text into a short label, or into nullopt when none is acceptable. Invalid UTF-8
 * rejects the text. Control and invisible formatting characters are removed, and runs of visible
 * spaces become single ASCII spaces between words. Text that looks like a link or a domain name is
 * rejected, and the result is cut to 32 characters. mesh_label_or_default puts the fallback in
 * place of a rejected label.
 */
#include "qorv-mesh-runtime/runtime/labels.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "qorv-core/text.hpp"

namespace qorv::mesh {

namespace {

// A removed character does not split a word: its neighbours join up.
bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

// Tab, line feed and the other ASCII spaces are control characters and are
// dropped before this test; what remains are the visible spaces.
bool is_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Piece {
  std::string text;
  std::size_t chars = 0;
};

// A word ending in a dot and 2 to 63 ASCII letters reads as a domain name.
bool looks_like_domain(std::string_view word) {
  // Surrounding quotes, brackets and punctuation are stripped first, so "(example.com)," is still
  // caught; rfind takes the last dot, so "a.b.org" tests "org", while "v1.2" fails because its
  // tail is a single digit.
  static constexpr std::string_view kStrip = "\"'()[]<>{},;:!?";
  while (!word.empty() && kStrip.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kStrip.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto tail = word.substr(dot + 1);
  if (tail.size() < 2 || tail.size() > 63) return false;
  return std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

}  // namespace

std::optional<std::string> clean_mesh_label(std::string_view text) {
  std::vector<Piece> words;
  Piece current;
  for (std::size_t pos = 0; pos < text.size();) {
    auto ch = core::decode_utf8_char(text, pos);
    // A single bad sequence rejects the whole label.
    if (!ch) return std::nullopt;
    const std::string_view bytes = text.substr(pos, ch->length);
    pos += ch->length;
    if (dropped(ch->code_point)) continue;
    if (is_space(ch->code_point)) {
      if (!current.text.empty()) words.push_back(std::move(current));
      current = {};
      continue;
    }
    current.text += bytes;
    ++current.chars;
  }
  if (!current.text.empty()) words.push_back(std::move(current));

  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w.text;
  }
  std::string lower = joined;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("://") != std::string::npos || lower.find("www.") != std::string::npos) return std::nullopt;
  for (const auto& w : words)
    if (looks_like_domain(w.text)) return std::nullopt;

  // The first 32 characters, without trailing space.
  std::string out;
  std::size_t chars = 0;
  // The limit counts characters, not bytes. Decoding cannot fail here, since joined holds only
  // already decoded characters and ASCII spaces.
  for (std::size_t pos = 0; pos < joined.size() && chars < 32; ++chars) {
    auto ch = core::decode_utf8_char(joined, pos);
    out += joined.substr(pos, ch->length);
    pos += ch->length;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Text made only of removed characters and spaces ends up empty and is rejected.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string mesh_label_or_default(std::string_view text, std::string_view fallback) {
  auto cleaned = clean_mesh_label(text);
  return cleaned ? std::move(*cleaned) : std::string(fallback);
}

}  // namespace qorv::mesh
