#include "json_doc.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qorv::client::detail {
namespace {

using core::JsonErrorKind;

class DocumentBuilder final : public nlohmann::json_sax<Json> {
 public:
  DocumentBuilder(const std::initializer_list<std::string_view>* known, std::size_t max_depth, ElementSink* sink)
      : known_(known), max_depth_(max_depth), sink_(sink) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return fail(JsonErrorKind::syntax, "number out of range");
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail(JsonErrorKind::syntax, "binary value"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (known_ && depth_ == 1) {
      bool is_known = std::find(known_->begin(), known_->end(), std::string_view(k)) != known_->end();
      if (!is_known) {
        streamed_ = false;
        skip_value_ = true;
        return true;
      }
      if (std::find(seen_.begin(), seen_.end(), k) != seen_.end())
        return fail(JsonErrorKind::duplicate_key, fmt::format("duplicate field `{}`", k));
      seen_.push_back(k);
      top_key_ = k;
      streamed_ = sink_ && sink_->takes(top_key_);
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error_) error_ = JsonError{JsonErrorKind::syntax, fmt::format("invalid JSON at byte {}: {}", position, ex.what())};
    return false;
  }

  std::optional<JsonError> error_;
  Json root_;

 private:
  bool fail(JsonErrorKind kind, std::string message) {
    if (!error_) error_ = JsonError{kind, std::move(message)};
    return false;
  }
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    if (depth_ == 0 && known_ && !v.is_object()) return fail(JsonErrorKind::wrong_type, "the document is not a JSON object");
    if (skip_ > 0) return true;
    if (skip_value_) {
      skip_value_ = false;
      return true;
    }
    if (streaming_here()) {
      sink_->element(top_key_, std::move(v));
      return true;
    }
    place(std::move(v));
    return true;
  }
  // The next value is an element of a top-level array that the sink takes.
  bool streaming_here() const {
    return streamed_ && depth_ == 2 && stack_.size() == 2 && stack_.back()->is_array();
  }
  bool open(Json&& container) {
    if (depth_ + 1 > max_depth_) return fail(JsonErrorKind::too_deep, "nesting too deep");
    if (depth_ == 0 && known_ && !container.is_object())
      return fail(JsonErrorKind::wrong_type, "the document is not a JSON object");
    if (skip_ > 0 || skip_value_) {
      ++depth_;
      skip_value_ = false;
      ++skip_;
      return true;
    }
    if (streaming_here()) {
      ++depth_;
      element_ = std::move(container);
      element_open_ = true;
      stack_.push_back(&element_);
      return true;
    }
    ++depth_;
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    if (element_open_ && depth_ == 2) {
      element_open_ = false;
      sink_->element(top_key_, std::move(element_));
      element_ = Json();
    }
    return true;
  }

  const std::initializer_list<std::string_view>* known_;
  std::size_t max_depth_;
  ElementSink* sink_;
  std::string top_key_;       // the top-level member being read
  bool streamed_ = false;     // its array elements go to the sink
  Json element_;              // the element being built for the sink
  bool element_open_ = false;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;     // open containers inside a dropped member
  bool skip_value_ = false;  // the next value belongs to a dropped member
  std::vector<Json*> stack_;
  std::vector<std::string> seen_;
  std::string key_;
};

std::expected<Json, JsonError> run(std::string_view text, const std::initializer_list<std::string_view>* known,
                                   ElementSink* sink) {
  DocumentBuilder builder(known, document_max_depth, sink);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return std::unexpected(JsonError{JsonErrorKind::syntax, fmt::format("invalid JSON: {}", ex.what())});
  }
  if (builder.error_) return std::unexpected(*builder.error_);
  if (!ok) return std::unexpected(JsonError{JsonErrorKind::syntax, "invalid JSON"});
  return std::move(builder.root_);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string token that starts at `i` (a '"').
std::size_t skip_string(std::string_view t, std::size_t i) {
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
  return run(text, &known, sink);
}

std::expected<Json, JsonError> parse_lenient_keys(std::string_view text) { return run(text, nullptr, nullptr); }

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
    auto decoded = core::parse_strict(raw_key);
    i = key_end;
    while (i < t.size() && (is_ws(t[i]) || t[i] == ':')) ++i;
    std::size_t end = skip_value(t, i);
    if (decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key && i < t.size() &&
        t[i] == '"') {
      if (t.substr(i, end - i).find('\\') != std::string_view::npos) return true;
    }
    i = end;
    if (i < t.size() && t[i] == '}') return false;
  }
  return false;
}

}  // namespace qorv::client::detail
