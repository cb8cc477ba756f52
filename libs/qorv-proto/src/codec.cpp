/*
 * Shared helpers and primitive readers for the protocol codecs. describe and the error builders
 * produce messages such as "invalid type: string, expected u8", and in_field and at_index prefix
 * those messages with the path to the value. Record lets a record be read from an object by key or
 * from an array by position. read_tagged, expect_unit and expect_payload split an externally
 * tagged value into its name and payload. The debug_* functions append debug text. The integer
 * readers check the target type's range, and parse_text rejects NUL bytes before strict parsing.
 */
#include <cmath>
#include <limits>

#include "record_io.hpp"

namespace qorv::proto {
namespace detail {

// Unsigned is tested before signed, so a non-negative integer is printed through uint64 and a
// large value is not wrapped.
std::string describe(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.get<double>());
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  // Anything not matched above is an object.
  return "map";
}

JsonError type_error(const Json& found, std::string_view expected) {
  return JsonError{core::JsonErrorKind::wrong_type, fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

JsonError invalid_value(std::string message) { return JsonError{core::JsonErrorKind::invalid_value, std::move(message)}; }

// Prefixes nest from the inside out. in_field(at_index(e, 2), "devices") reads "field `devices`:
// element 2: …".
JsonError in_field(JsonError e, std::string_view field) {
  e.message = fmt::format("field `{}`: {}", field, e.message);
  return e;
}

JsonError at_index(JsonError e, std::size_t index) {
  e.message = fmt::format("element {}: {}", index, e.message);
  return e;
}

// An object is accepted whatever its keys. An array may be shorter than member_count, and find
// then returns null for the missing positions. A 4-element array for a 3-member record fails with
// "invalid length 4".
std::expected<Record, JsonError> Record::of(const Json& v, std::string_view what, std::size_t member_count) {
  if (v.is_object()) return Record(&v, member_count);
  if (v.is_array()) {
    if (v.size() > member_count)
      return std::unexpected(invalid_value(
          fmt::format("invalid length {}, expected {} with {} members", v.size(), what, member_count)));
    return Record(&v, member_count);
  }
  return std::unexpected(type_error(v, what));
}

// Arrays are looked up by position and objects by name; the caller supplies both so that one call
// serves either form.
const Json* Record::find(std::size_t index, std::string_view name) const {
  if (v_->is_array()) return index < v_->size() ? &(*v_)[index] : nullptr;
  auto it = v_->find(name);
  return it == v_->end() ? nullptr : &*it;
}

// A bare string yields a null payload pointer, and an object with exactly one member yields its
// key and value. Both {} and a two-key object are rejected, reporting the member count.
std::expected<Tagged, JsonError> read_tagged(const Json& v, std::string_view what) {
  if (v.is_string()) return Tagged{v.get_ref<const std::string&>(), nullptr};
  if (v.is_object()) {
    if (v.size() != 1)
      return std::unexpected(invalid_value(
          fmt::format("invalid {}: expected a name or an object with exactly one member, found {} members", what, v.size())));
    auto it = v.begin();
    return Tagged{it.key(), &it.value()};
  }
  return std::unexpected(type_error(v, fmt::format("{} (a name or an object with one member)", what)));
}

// Passes when the payload is missing or JSON null, so "Name" and {"Name": null} are both valid
// unit variants.
std::expected<void, JsonError> expect_unit(const Tagged& t) {
  if (t.payload && !t.payload->is_null())
    return std::unexpected(type_error(*t.payload, fmt::format("unit variant `{}` (null)", t.name)));
  return {};
}

// Fails only for the bare-name form. {"Name": null} passes and returns a pointer to the null,
// leaving the payload's reader to reject it.
std::expected<const Json*, JsonError> expect_payload(const Tagged& t) {
  if (!t.payload)
    return std::unexpected(JsonError{core::JsonErrorKind::wrong_type,
                                     fmt::format("invalid type: unit variant, expected variant `{}` with data", t.name)});
  return t.payload;
}

// Builds the list as `a`, `b`, `c`, separated by commas, in the order the caller gives.
JsonError unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
  std::string list;
  for (auto e : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", e);
  }
  return invalid_value(fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

void debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  // Bytes are read as unsigned, so bytes of 0x80 and above are copied unchanged instead of
  // comparing as negative.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

void debug_integer(std::string& out, std::int64_t v) { out += fmt::format("{}", v); }
void debug_unsigned(std::string& out, std::uint64_t v) { out += fmt::format("{}", v); }
void debug_double(std::string& out, double v) { out += fmt::format("{}", v); }

}  // namespace detail

namespace {

// Applies the range check of the target type T. For u8, 300 fails with "invalid value: integer
// `300`, expected u8", and -1 for u16 takes the signed branch and fails its i >= 0 test.
template <typename T>
std::expected<T, JsonError> read_integer(const Json& v, std::string_view type) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return std::unexpected(JsonError{core::JsonErrorKind::out_of_range,
                                     fmt::format("invalid value: integer `{}`, expected {}", u, type)});
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(i);
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(i);
    }
    return std::unexpected(JsonError{core::JsonErrorKind::out_of_range,
                                     fmt::format("invalid value: integer `{}`, expected {}", i, type)});
  }
  // A float is reported with the out_of_range kind but an "invalid type" message, for example
  // "invalid type: floating point `1.5`, expected u8". Whole-valued floats are rejected too.
  if (v.is_number_float())
    return std::unexpected(JsonError{core::JsonErrorKind::out_of_range,
                                     fmt::format("invalid type: {}, expected {}", detail::describe(v), type)});
  return std::unexpected(detail::type_error(v, type));
}

}  // namespace

std::expected<Json, JsonError> parse_text(std::string_view text, std::size_t max_depth) {
  // A NUL byte anywhere fails at its byte offset before the strict parser runs; max_depth is
  // passed on to that parser.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(JsonError{core::JsonErrorKind::syntax, fmt::format("invalid JSON at byte {}: NUL byte", nul)});
  return core::parse_strict(text, core::StrictOptions{.max_depth = max_depth});
}

std::expected<bool, JsonError> Codec<bool>::read(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(detail::type_error(v, "a boolean"));
  return v.get<bool>();
}
std::expected<std::string, JsonError> Codec<std::string>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(detail::type_error(v, "a string"));
  return v.get<std::string>();
}
std::expected<std::uint8_t, JsonError> Codec<std::uint8_t>::read(const Json& v) { return read_integer<std::uint8_t>(v, "u8"); }
std::expected<std::uint16_t, JsonError> Codec<std::uint16_t>::read(const Json& v) {
  return read_integer<std::uint16_t>(v, "u16");
}
std::expected<std::uint32_t, JsonError> Codec<std::uint32_t>::read(const Json& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
std::expected<std::uint64_t, JsonError> Codec<std::uint64_t>::read(const Json& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
std::expected<std::int32_t, JsonError> Codec<std::int32_t>::read(const Json& v) {
  return read_integer<std::int32_t>(v, "i32");
}
std::expected<std::int64_t, JsonError> Codec<std::int64_t>::read(const Json& v) {
  return read_integer<std::int64_t>(v, "i64");
}
std::expected<double, JsonError> Codec<double>::read(const Json& v) {
  // Any JSON number is accepted, integers included; only results that are not finite are rejected.
  if (!v.is_number()) return std::unexpected(detail::type_error(v, "f64"));
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::unexpected(detail::invalid_value("invalid value: number out of range"));
  return d;
}

// Converts the parsed value to the ordered JSON type used for writing.
OrderedJson Codec<Json>::write(const Json& v) { return OrderedJson(v); }

}  // namespace qorv::proto
