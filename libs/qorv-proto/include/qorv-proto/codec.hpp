// One JSON reader and one writer per protocol record, shared by the daemon
// and the control tool.
//
// Writers produce compact JSON with members in declared order. Readers accept
// members in any order, skip unknown members, refuse a missing required
// member, and give any other missing member its default; a record may also
// come as a JSON array of its member values in declared order. Externally
// tagged enumerations read from a bare name or from an object with exactly
// one member (null beside a name without payload). Text from outside goes
// through core::parse_strict first, which refuses duplicate members, deep
// nesting and trailing text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/json.hpp"
#include "qorv-proto/reason_code.hpp"

namespace qorv::proto {

using core::Json;
using core::JsonError;
using core::OrderedJson;

// Declares the codec of a protocol type; the definitions live in the
// library's sources.
#define QORV_PROTO_DECLARE_CODEC(T)                         \
  template <>                                               \
  struct Codec<T> {                                         \
    static std::expected<T, JsonError> read(const Json& v); \
    static OrderedJson write(const T& v);                   \
    static void debug(std::string& out, const T& v);        \
  }

// Specialised for every protocol record:
//   static std::expected<T, JsonError> read(const Json&);
//   static OrderedJson write(const T&);
//   static void debug(std::string& out, const T&);
// The debug form names types, variants and fields as the records do
// ("Connect { location: \"de\", hops: Single }"); secrets show as <redacted>.
template <typename T>
struct Codec;

template <typename T>
std::expected<T, JsonError> from_json(const Json& value) {
  return Codec<T>::read(value);
}

template <typename T>
OrderedJson to_json(const T& value) {
  return Codec<T>::write(value);
}

// Debug text of a value, safe for logs and error messages.
template <typename T>
std::string debug_text(const T& value) {
  std::string out;
  Codec<T>::debug(out, value);
  return out;
}

namespace detail {
void debug_quoted(std::string& out, std::string_view text);
void debug_integer(std::string& out, std::int64_t v);
void debug_unsigned(std::string& out, std::uint64_t v);
void debug_double(std::string& out, double v);
}  // namespace detail

// Compact JSON text of a record.
template <typename T>
std::string to_text(const T& value) {
  return core::dump_compact(Codec<T>::write(value));
}

// Parses a JSON text from a peer through the strict parser. A raw NUL byte
// is refused first: it is never valid JSON, and the underlying parser would
// take it for the end of the input and ignore whatever follows.
std::expected<Json, JsonError> parse_text(std::string_view text, std::size_t max_depth = 128);

// Reads a record from JSON text through the strict parser.
template <typename T>
std::expected<T, JsonError> from_text(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  return Codec<T>::read(*parsed);
}

// Scalars and containers, in the forms the records use.
template <>
struct Codec<bool> {
  static std::expected<bool, JsonError> read(const Json& v);
  static OrderedJson write(bool v) { return v; }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};
template <>
struct Codec<std::string> {
  static std::expected<std::string, JsonError> read(const Json& v);
  static OrderedJson write(const std::string& v) { return v; }
  static void debug(std::string& out, const std::string& v) { detail::debug_quoted(out, v); }
};
template <>
struct Codec<std::uint8_t> {
  static std::expected<std::uint8_t, JsonError> read(const Json& v);
  static OrderedJson write(std::uint8_t v) { return v; }
  static void debug(std::string& out, std::uint8_t v) { detail::debug_unsigned(out, v); }
};
template <>
struct Codec<std::uint16_t> {
  static std::expected<std::uint16_t, JsonError> read(const Json& v);
  static OrderedJson write(std::uint16_t v) { return v; }
  static void debug(std::string& out, std::uint16_t v) { detail::debug_unsigned(out, v); }
};
template <>
struct Codec<std::uint32_t> {
  static std::expected<std::uint32_t, JsonError> read(const Json& v);
  static OrderedJson write(std::uint32_t v) { return v; }
  static void debug(std::string& out, std::uint32_t v) { detail::debug_unsigned(out, v); }
};
template <>
struct Codec<std::uint64_t> {
  static std::expected<std::uint64_t, JsonError> read(const Json& v);
  static OrderedJson write(std::uint64_t v) { return v; }
  static void debug(std::string& out, std::uint64_t v) { detail::debug_unsigned(out, v); }
};
template <>
struct Codec<std::int32_t> {
  static std::expected<std::int32_t, JsonError> read(const Json& v);
  static OrderedJson write(std::int32_t v) { return v; }
  static void debug(std::string& out, std::int32_t v) { detail::debug_integer(out, v); }
};
template <>
struct Codec<std::int64_t> {
  static std::expected<std::int64_t, JsonError> read(const Json& v);
  static OrderedJson write(std::int64_t v) { return v; }
  static void debug(std::string& out, std::int64_t v) { detail::debug_integer(out, v); }
};
template <>
struct Codec<double> {
  static std::expected<double, JsonError> read(const Json& v);
  static OrderedJson write(double v) { return v; }
  static void debug(std::string& out, double v) { detail::debug_double(out, v); }
};

// Any JSON value, unchanged (a body read before its type is known).
template <>
struct Codec<Json> {
  static std::expected<Json, JsonError> read(const Json& v) { return v; }
  static OrderedJson write(const Json& v);
  static void debug(std::string& out, const Json& v) { out += core::dump_compact(v); }
};

// null reads as nullopt.
template <typename T>
struct Codec<std::optional<T>> {
  static std::expected<std::optional<T>, JsonError> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
  static OrderedJson write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : OrderedJson(nullptr); }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *v);
    out += ')';
  }
};

namespace detail {
JsonError type_error(const Json& found, std::string_view expected);
JsonError at_index(JsonError e, std::size_t index);
}  // namespace detail

template <typename T>
struct Codec<std::vector<T>> {
  static std::expected<std::vector<T>, JsonError> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(detail::type_error(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto r = Codec<T>::read(v[i]);
      if (!r) return std::unexpected(detail::at_index(r.error(), i));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static OrderedJson write(const std::vector<T>& v) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : v) out.push_back(Codec<T>::write(e));
    return out;
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, v[i]);
    }
    out += ']';
  }
};

// A reason code as its text; read by reason_code_from_value.
template <>
struct Codec<ReasonCode> {
  static std::expected<ReasonCode, JsonError> read(const Json& v) { return reason_code_from_value(v); }
  static OrderedJson write(ReasonCode c) { return std::string(reason_code_text(c)); }
  static void debug(std::string& out, ReasonCode c) { out += reason_code_name(c); }
};

}  // namespace qorv::proto
