// Records described once as a list of members; reading, writing and debug
// text all follow the one description, so the three cannot drift apart.
#pragma once

#include <tuple>
#include <type_traits>
#include <variant>

#include "record_io.hpp"

namespace qorv::proto::detail {

// When a member is written.
enum class Write : std::uint8_t {
  always,    // every time (an absent optional value as null)
  when_set,  // only when is_set(): a present optional, a true flag, a non-empty list, ...
};

// How a reader treats a missing member.
enum class Read : std::uint8_t {
  required,         // missing: error
  defaulted,        // missing: the member keeps its default value
  object_optional,  // missing from an object: default; missing from the array form: error
};

template <typename C, typename M>
struct Member {
  std::string_view name;
  M C::*ptr;
  Write write;
  Read read;
  bool secret;
};

template <typename C, typename M>
constexpr Member<C, M> member(std::string_view name, M C::*ptr, Write write, Read read, bool secret = false) {
  return Member<C, M>{name, ptr, write, read, secret};
}

// Members written "only when set". Types without a rule of their own are
// always set.
template <typename T>
bool is_set(const T&) {
  return true;
}
template <typename T>
bool is_set(const std::optional<T>& v) {
  return v.has_value();
}
inline bool is_set(bool v) { return v; }
template <typename T>
bool is_set(const std::vector<T>& v) {
  return !v.empty();
}

// Specialised per record: static constexpr std::string_view name; static
// constexpr auto members = std::make_tuple(member(...), ...).
template <typename C>
struct Schema;

template <typename C>
constexpr std::size_t member_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<C>::members)>>;
}

inline std::string elements_text(std::size_t n) {
  return n == 1 ? std::string("1 element") : fmt::format("{} elements", n);
}

// Reads a record from an object or from the array of its member values.
// `what` names the expected shape in errors ("struct Status").
template <typename C>
std::expected<C, JsonError> read_record(const Json& v, std::string_view what) {
  constexpr std::size_t n = member_count<C>();
  if (v.is_array() && v.size() > n)
    return std::unexpected(invalid_value(fmt::format("invalid length {}, expected {} in sequence", v.size(), elements_text(n))));
  auto rec = Record::of(v, what, n);
  if (!rec) return std::unexpected(rec.error());
  C out{};
  std::optional<JsonError> error;
  std::size_t index = 0;
  auto one = [&](const auto& m) {
    if (error) return;
    const std::size_t i = index++;
    const Json* value = rec->find(i, m.name);
    if (!value) {
      const bool needed = m.read == Read::required || (m.read == Read::object_optional && v.is_array());
      if (!needed) return;
      if (v.is_array())
        error = invalid_value(fmt::format("invalid length {}, expected {} with {}", v.size(), what, elements_text(n)));
      else
        error = JsonError{core::JsonErrorKind::missing_field, fmt::format("missing field `{}`", m.name)};
      return;
    }
    using M = std::remove_cvref_t<decltype(out.*(m.ptr))>;
    auto r = Codec<M>::read(*value);
    if (!r) {
      error = in_field(r.error(), m.name);
      return;
    }
    out.*(m.ptr) = std::move(*r);
  };
  std::apply([&](const auto&... ms) { (one(ms), ...); }, Schema<C>::members);
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// Appends the members of a record to an object being written.
template <typename C>
void write_members(OrderedJson& out, const C& c) {
  auto one = [&](const auto& m) {
    const auto& value = c.*(m.ptr);
    if (m.write == Write::when_set && !is_set(value)) return;
    using M = std::remove_cvref_t<decltype(value)>;
    out[std::string(m.name)] = Codec<M>::write(value);
  };
  std::apply([&](const auto&... ms) { (one(ms), ...); }, Schema<C>::members);
}

template <typename C>
OrderedJson write_record(const C& c) {
  OrderedJson out = OrderedJson::object();
  write_members(out, c);
  return out;
}

// "Name { a: 1, b: \"x\" }"; secret members show as <redacted>.
template <typename C>
void debug_record(std::string& out, const C& c, std::string_view name) {
  out += name;
  out += " {";
  bool first = true;
  auto one = [&](const auto& m) {
    out += first ? " " : ", ";
    first = false;
    out += m.name;
    out += ": ";
    const auto& value = c.*(m.ptr);
    using M = std::remove_cvref_t<decltype(value)>;
    if (m.secret)
      out += "<redacted>";
    else
      Codec<M>::debug(out, value);
  };
  std::apply([&](const auto&... ms) { (one(ms), ...); }, Schema<C>::members);
  out += first ? "}" : " }";
}

// Unit enumerations written as JSON strings. Specialised per enum:
// static constexpr std::string_view type; static constexpr std::array names
// (JSON texts, in declaration order) and debug (variant names).
template <typename E>
struct EnumNames;

template <typename E>
std::string_view enum_text(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

// Reads a bare name, or an object with that name as its only member and null
// beside it.
template <typename E>
std::expected<E, JsonError> read_enum(const Json& v) {
  auto t = read_tagged(v, fmt::format("enum {}", EnumNames<E>::type));
  if (!t) return std::unexpected(t.error());
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == t->name) {
      if (auto u = expect_unit(*t); !u) return std::unexpected(u.error());
      return static_cast<E>(i);
    }
  }
  std::string list;
  for (auto n : names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", n);
  }
  return std::unexpected(invalid_value(fmt::format("unknown variant `{}`, expected one of {}", t->name, list)));
}

template <typename E>
void debug_enum(std::string& out, E e) {
  out += EnumNames<E>::debug[static_cast<std::size_t>(e)];
}

// ---- Externally tagged unions --------------------------------------------
//
// Each alternative is a struct with `static constexpr std::string_view tag`.
// An empty struct is a variant without payload; one with `value` and
// `static constexpr bool newtype = true` carries that value whole; any other
// carries a record described by its Schema.

template <typename T>
concept NewtypeVariant = requires { T::newtype; };

template <typename T>
constexpr bool secret_payload() {
  if constexpr (requires { T::secret; })
    return T::secret;
  else
    return false;
}

template <typename T>
std::expected<T, JsonError> read_alternative(const Tagged& t, std::string_view union_name) {
  if constexpr (std::is_empty_v<T>) {
    if (auto u = expect_unit(t); !u) return std::unexpected(u.error());
    return T{};
  } else {
    auto payload = expect_payload(t);
    if (!payload) return std::unexpected(payload.error());
    if constexpr (NewtypeVariant<T>) {
      using V = decltype(T::value);
      auto r = Codec<V>::read(**payload);
      if (!r) return std::unexpected(r.error());
      T out{};
      out.value = std::move(*r);
      return out;
    } else {
      return read_record<T>(**payload, fmt::format("struct variant {}::{}", union_name, T::tag));
    }
  }
}

template <typename U, typename... Ts>
std::expected<U, JsonError> read_external_impl(const Json& v, std::string_view union_name, std::variant<Ts...>*) {
  auto t = read_tagged(v, fmt::format("enum {}", union_name));
  if (!t) return std::unexpected(t.error());
  std::optional<std::expected<U, JsonError>> result;
  auto one = [&]<typename T>(std::type_identity<T>) {
    if (result || T::tag != t->name) return;
    auto r = read_alternative<T>(*t, union_name);
    if (r)
      result.emplace(U(std::move(*r)));
    else
      result.emplace(std::unexpected(r.error()));
  };
  (one(std::type_identity<Ts>{}), ...);
  if (!result) return std::unexpected(unknown_variant(t->name, {Ts::tag...}));
  return std::move(*result);
}

// U derives from std::variant<Ts...>.
template <typename U>
std::expected<U, JsonError> read_external(const Json& v, std::string_view union_name) {
  typename U::variant_type* tag = nullptr;
  return read_external_impl<U>(v, union_name, tag);
}

template <typename T>
OrderedJson write_alternative(const T& a) {
  if constexpr (std::is_empty_v<T>) {
    return std::string(T::tag);
  } else if constexpr (NewtypeVariant<T>) {
    using V = decltype(T::value);
    return tagged(T::tag, Codec<V>::write(a.value));
  } else {
    return tagged(T::tag, write_record(a));
  }
}

template <typename U>
OrderedJson write_external(const U& u) {
  return std::visit([](const auto& a) { return write_alternative(a); }, static_cast<const typename U::variant_type&>(u));
}

template <typename T>
void debug_alternative(std::string& out, const T& a) {
  if constexpr (std::is_empty_v<T>) {
    out += T::debug_name;
  } else if constexpr (NewtypeVariant<T>) {
    out += T::debug_name;
    out += '(';
    if constexpr (secret_payload<T>())
      out += "<redacted>";
    else
      Codec<decltype(T::value)>::debug(out, a.value);
    out += ')';
  } else {
    debug_record(out, a, T::debug_name);
  }
}

template <typename U>
void debug_external(std::string& out, const U& u) {
  std::visit([&](const auto& a) { debug_alternative(out, a); }, static_cast<const typename U::variant_type&>(u));
}

}  // namespace qorv::proto::detail

// Codec definitions for enumerations and records described above.
#define QORV_PROTO_ENUM_CODEC(E)                                                                     \
  std::expected<E, JsonError> Codec<E>::read(const Json& v) { return detail::read_enum<E>(v); }      \
  OrderedJson Codec<E>::write(const E& v) { return std::string(detail::enum_text(v)); }              \
  void Codec<E>::debug(std::string& out, const E& v) { detail::debug_enum(out, v); }

#define QORV_PROTO_RECORD_CODEC(T, Name)                                                             \
  std::expected<T, JsonError> Codec<T>::read(const Json& v) {                                        \
    return detail::read_record<T>(v, "struct " Name);                                                \
  }                                                                                                  \
  OrderedJson Codec<T>::write(const T& v) { return detail::write_record(v); }                        \
  void Codec<T>::debug(std::string& out, const T& v) { detail::debug_record(out, v, Name); }

namespace qorv::proto::detail {

// ---- Internally tagged unions ----------------------------------------------
//
// An object whose member `tag_key` names the variant, with the variant's
// members beside it; or an array whose first element is the tag and whose
// further elements are the members by position. A newtype alternative
// carries a record whose members stand beside the tag.

template <typename T>
std::expected<T, JsonError> read_internal_alternative(const Json& rest, std::string_view union_name) {
  if constexpr (NewtypeVariant<T>) {
    auto r = Codec<decltype(T::value)>::read(rest);
    if (!r) return std::unexpected(r.error());
    T out{};
    out.value = std::move(*r);
    return out;
  } else if constexpr (std::is_empty_v<T>) {
    if (rest.is_array() && !rest.empty())
      return std::unexpected(invalid_value(fmt::format("invalid length {}, expected 0 elements in sequence", rest.size())));
    return T{};
  } else {
    return read_record<T>(rest, fmt::format("struct variant {}::{}", union_name, T::debug_name));
  }
}

template <typename U, typename... Ts>
std::expected<U, JsonError> read_internal_impl(const Json& v, std::string_view tag_key, std::string_view union_name,
                                               std::variant<Ts...>*) {
  const Json* tag = nullptr;
  Json rest;
  if (v.is_object()) {
    auto it = v.find(tag_key);
    if (it == v.end())
      return std::unexpected(JsonError{core::JsonErrorKind::missing_field, fmt::format("missing field `{}`", tag_key)});
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty())
      return std::unexpected(JsonError{core::JsonErrorKind::missing_field, fmt::format("missing field `{}`", tag_key)});
    tag = &v[0];
    rest = Json::array();
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
  } else {
    return std::unexpected(type_error(v, fmt::format("internally tagged enum {}", union_name)));
  }
  if (!tag->is_string()) return std::unexpected(type_error(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const std::string&>();
  const Json& members = v.is_object() ? v : rest;
  std::optional<std::expected<U, JsonError>> result;
  auto one = [&]<typename T>(std::type_identity<T>) {
    if (result || T::tag != name) return;
    auto r = read_internal_alternative<T>(members, union_name);
    if (r)
      result.emplace(U(std::move(*r)));
    else
      result.emplace(std::unexpected(r.error()));
  };
  (one(std::type_identity<Ts>{}), ...);
  if (!result) return std::unexpected(unknown_variant(name, {Ts::tag...}));
  return std::move(*result);
}

template <typename U>
std::expected<U, JsonError> read_internal(const Json& v, std::string_view tag_key, std::string_view union_name) {
  typename U::variant_type* tag = nullptr;
  return read_internal_impl<U>(v, tag_key, union_name, tag);
}

template <typename U>
OrderedJson write_internal(const U& u, std::string_view tag_key) {
  return std::visit(
      [&](const auto& a) {
        using T = std::remove_cvref_t<decltype(a)>;
        OrderedJson out = OrderedJson::object();
        out[std::string(tag_key)] = std::string(T::tag);
        if constexpr (NewtypeVariant<T>) {
          OrderedJson inner = Codec<decltype(T::value)>::write(a.value);
          for (auto it = inner.begin(); it != inner.end(); ++it) out[it.key()] = std::move(it.value());
        } else if constexpr (!std::is_empty_v<T>) {
          write_members(out, a);
        }
        return out;
      },
      static_cast<const typename U::variant_type&>(u));
}

}  // namespace qorv::proto::detail
