/*
 * Parses JSON strictly on top of the nlohmann SAX interface. StrictBuilder builds the tree while
 * it enforces a nesting cap and a duplicate-key policy. It can also drop top-level members missing
 * from a key list, and hand the elements of chosen top-level arrays to a sink one at a time
 * instead of storing them. parse_strict runs the builder and turns every failure into a JsonError.
 * FieldReader reads typed members of an object and records each key it looks up, so that
 * deny_unknown can refuse members that were never read. as_u64 and as_i64 convert numbers with
 * range checks, and dump_compact serialises without throwing on bad UTF-8.
 */
#include "qorv-core/json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qorv::core {
namespace {

JsonError err(JsonErrorKind kind, std::string message) { return JsonError{kind, std::move(message)}; }

// Builds a Json value from SAX events under the options' rules: duplicate
// keys, nesting cap, top-level member filter and element sink. Returning
// false stops the parser at once.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  // A max_depth of 0 is treated as 1. The sink is used only together with a top-level key list.
  explicit StrictBuilder(const StrictOptions& options)
      : max_depth_(options.max_depth == 0 ? 1 : options.max_depth),
        duplicates_(options.duplicate_keys),
        known_(options.top_level_keys),
        sink_(options.top_level_keys ? options.sink : nullptr) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  // Non-finite numbers are refused, so the tree never holds NaN or infinity.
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

  // At depth 1, a key missing from the list marks its value to be dropped. A listed key records
  // whether the sink takes that member's array elements.
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (known_ && depth_ == 1) {
      if (std::find(known_->begin(), known_->end(), std::string_view(k)) == known_->end()) {
        streamed_ = false;
        skip_value_ = true;
        return true;
      }
      top_key_ = k;
      streamed_ = sink_ && sink_->takes(top_key_);
    }
    // refuse_top_level checks duplicates only in the root object. Otherwise a later duplicate
    // overwrites the earlier value in place, so the last one wins.
    const bool refuse = duplicates_ == DuplicateKeys::refuse ||
                        (duplicates_ == DuplicateKeys::refuse_top_level && depth_ == 1);
    if (refuse && stack_.back()->contains(k))
      return fail(JsonErrorKind::duplicate_key, fmt::format("duplicate field `{}`", k));
    key_ = std::move(k);
    return true;
  }

  // Keeps an error already set by fail, which is more specific than the parser's message.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error_) error_ = err(JsonErrorKind::syntax, fmt::format("invalid JSON at byte {}: {}", position, ex.what()));
    return false;
  }

  std::optional<JsonError> error_;
  Json root_;

 private:
  bool fail(JsonErrorKind kind, std::string message) {
    if (!error_) error_ = err(kind, std::move(message));
    return false;
  }
  // The first value becomes the root. Later values are appended to an array parent or stored under
  // key_ in an object parent, and the returned pointer is where the value now lives.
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
  // The checks run in order. A scalar as the whole document is refused when keys are listed.
  // Values inside a dropped container are ignored. The single value of a dropped member uses up
  // the flag. An element of a streamed array goes to the sink.
  bool put(Json&& v) {
    if (depth_ == 0 && known_) return fail(JsonErrorKind::wrong_type, "the document is not a JSON object");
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
    // A stack of size 2 means the parser is directly inside a top-level member's array, not inside
    // an element being built, which would make it 3.
    return streamed_ && depth_ == 2 && stack_.size() == 2 && stack_.back()->is_array();
  }
  // The depth cap counts dropped containers too. A dropped container only raises skip_ so that
  // close can match it. A streamed element is built in element_, apart from the tree.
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
  // When depth falls back to 2 with an element open, the element just closed is complete and
  // passes to the sink. Nested containers inside it close at greater depths.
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

  std::size_t max_depth_;
  DuplicateKeys duplicates_;
  std::optional<std::span<const std::string_view>> known_;
  JsonElementSink* sink_;
  std::string top_key_;    // the top-level member being read
  bool streamed_ = false;  // its array elements go to the sink
  Json element_;           // the element being built for the sink
  bool element_open_ = false;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;     // open containers inside a dropped member
  bool skip_value_ = false;  // the next value belongs to a dropped member
  // The containers being filled, outermost first. Values are only added to the back container, and
  // no container on the stack lies inside it, so these pointers stay valid.
  std::vector<Json*> stack_;
  std::string key_;
};

std::string type_name(const Json& v) { return v.type_name(); }

}  // namespace

std::string_view to_string(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::syntax: return "syntax";
    case JsonErrorKind::too_deep: return "too_deep";
    case JsonErrorKind::duplicate_key: return "duplicate_key";
    case JsonErrorKind::missing_field: return "missing_field";
    case JsonErrorKind::wrong_type: return "wrong_type";
    case JsonErrorKind::out_of_range: return "out_of_range";
    case JsonErrorKind::unknown_field: return "unknown_field";
    case JsonErrorKind::invalid_value: return "invalid_value";
  }
  return "unknown";
}

// Refuses a NUL byte before parsing. Then it parses with strict set, so trailing text after the
// value is an error, and with comments left as syntax errors.
std::expected<Json, JsonError> parse_strict(std::string_view text, const StrictOptions& options) {
  // The JSON library ends its input at a raw NUL byte; such a byte is never
  // valid JSON, so refuse it rather than ignore what follows it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(err(JsonErrorKind::syntax, fmt::format("invalid JSON at byte {}: NUL byte", nul)));
  StrictBuilder builder(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {  // allocation failure or a library fault: still a value
    return std::unexpected(err(JsonErrorKind::syntax, fmt::format("invalid JSON: {}", ex.what())));
  }
  // The builder's error comes first, because a false return alone carries no detail.
  if (builder.error_) return std::unexpected(*builder.error_);
  if (!ok) return std::unexpected(err(JsonErrorKind::syntax, "invalid JSON"));
  return std::move(builder.root_);
}

std::expected<FieldReader, JsonError> FieldReader::of(const Json& value, std::string_view what) {
  if (!value.is_object())
    return std::unexpected(err(JsonErrorKind::wrong_type, fmt::format("invalid type: {}, expected {}", type_name(value), what)));
  return FieldReader(&value);
}

// has counts a member that holds null; has_value does not. Neither one marks the key as read.
bool FieldReader::has(std::string_view key) const { return obj_->find(key) != obj_->end(); }

bool FieldReader::has_value(std::string_view key) const {
  auto it = obj_->find(key);
  return it != obj_->end() && !it->is_null();
}

// Only keys that are present are recorded as read, once each, which is what deny_unknown checks
// against.
const Json* FieldReader::find(std::string_view key) {
  auto it = obj_->find(key);
  if (it == obj_->end()) return nullptr;
  if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) seen_.emplace_back(key);
  return &*it;
}

namespace {
JsonError missing(std::string_view key) { return err(JsonErrorKind::missing_field, fmt::format("missing field `{}`", key)); }
JsonError wrong(std::string_view key, const Json& v, std::string_view expected) {
  return err(JsonErrorKind::wrong_type, fmt::format("field `{}`: invalid type: {}, expected {}", key, type_name(v), expected));
}
}  // namespace

// nlohmann keeps non-negative integers as unsigned. A negative integer and any float, even 3.0,
// are refused with out_of_range.
std::expected<std::uint64_t, JsonError> as_u64(const Json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::unexpected(err(JsonErrorKind::out_of_range, fmt::format("{}: invalid value: {}, expected u64", what, i)));
  }
  if (v.is_number_float())
    return std::unexpected(err(JsonErrorKind::out_of_range, fmt::format("{}: invalid type: floating point, expected u64", what)));
  return std::unexpected(err(JsonErrorKind::wrong_type, fmt::format("{}: invalid type: {}, expected u64", what, type_name(v))));
}

std::expected<std::int64_t, JsonError> as_i64(const Json& v, std::string_view what) {
  // is_number_integer is also true for unsigned values, hence the exclusion. An unsigned value
  // above INT64_MAX, such as 9223372036854775808, is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::unexpected(err(JsonErrorKind::out_of_range, fmt::format("{}: invalid value: {}, expected i64", what, u)));
  }
  if (v.is_number_float())
    return std::unexpected(err(JsonErrorKind::out_of_range, fmt::format("{}: invalid type: floating point, expected i64", what)));
  return std::unexpected(err(JsonErrorKind::wrong_type, fmt::format("{}: invalid type: {}, expected i64", what, type_name(v))));
}

std::expected<std::string, JsonError> FieldReader::string(std::string_view key) {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(wrong(key, *v, "a string"));
  return v->get<std::string>();
}

std::expected<bool, JsonError> FieldReader::boolean(std::string_view key) {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(wrong(key, *v, "a boolean"));
  return v->get<bool>();
}

std::expected<std::int64_t, JsonError> FieldReader::i64(std::string_view key) {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  return as_i64(*v, fmt::format("field `{}`", key));
}

std::expected<std::uint64_t, JsonError> FieldReader::u64(std::string_view key) {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  return as_u64(*v, fmt::format("field `{}`", key));
}

// Accepts integers and floats alike as a double; integers beyond 2^53 may lose precision.
std::expected<double, JsonError> FieldReader::number(std::string_view key) {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_number()) return std::unexpected(wrong(key, *v, "a number"));
  return v->get<double>();
}

std::expected<const Json*, JsonError> FieldReader::value(std::string_view key) {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  return v;
}

std::expected<const Json*, JsonError> FieldReader::object(std::string_view key) {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_object()) return std::unexpected(wrong(key, *v, "an object"));
  return v;
}

std::expected<const Json*, JsonError> FieldReader::array(std::string_view key) {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(wrong(key, *v, "an array"));
  return v;
}

// An absent or null member gives an empty optional, and find marks a null member as read. A
// present member of the wrong type is still an error. The other opt_ readers below follow the same
// rule.
std::expected<std::optional<std::string>, JsonError> FieldReader::opt_string(std::string_view key) {
  if (!has_value(key)) {
    find(key);
    return std::optional<std::string>{};
  }
  auto r = string(key);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(*r));
}

std::expected<std::optional<bool>, JsonError> FieldReader::opt_boolean(std::string_view key) {
  if (!has_value(key)) {
    find(key);
    return std::optional<bool>{};
  }
  auto r = boolean(key);
  if (!r) return std::unexpected(r.error());
  return std::optional<bool>(*r);
}

std::expected<std::optional<std::int64_t>, JsonError> FieldReader::opt_i64(std::string_view key) {
  if (!has_value(key)) {
    find(key);
    return std::optional<std::int64_t>{};
  }
  auto r = i64(key);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::int64_t>(*r);
}

std::expected<std::optional<std::uint64_t>, JsonError> FieldReader::opt_u64(std::string_view key) {
  if (!has_value(key)) {
    find(key);
    return std::optional<std::uint64_t>{};
  }
  auto r = u64(key);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::uint64_t>(*r);
}

// Returns a null pointer when the key is absent. A JSON null is returned as a pointer to that
// null.
std::expected<const Json*, JsonError> FieldReader::opt_value(std::string_view key) { return find(key); }

// Reports the first member, in the object's order, that no reader looked up.
std::expected<void, JsonError> FieldReader::deny_unknown() const {
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (std::find(seen_.begin(), seen_.end(), it.key()) == seen_.end())
      return std::unexpected(err(JsonErrorKind::unknown_field, fmt::format("unknown field `{}`", it.key())));
  }
  return {};
}

// An indent of -1 means no whitespace. replace writes U+FFFD for invalid UTF-8 instead of
// throwing.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace qorv::core
