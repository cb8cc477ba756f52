// Typed reading of record members with the catalogue's rules: a member that
// is absent keeps its default, a member of the wrong kind makes the record
// not read. Each helper answers false for "does not read".
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/json.hpp"

namespace qorv::client::detail {

using core::FieldReader;
using core::Json;

inline bool text(FieldReader& r, std::string_view key, std::string& out, bool required = false) {
  if (!r.has(key)) return !required;
  auto v = r.string(key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

inline bool opt_text(FieldReader& r, std::string_view key, std::optional<std::string>& out) {
  auto v = r.opt_string(key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

inline bool flag(FieldReader& r, std::string_view key, bool& out) {
  if (!r.has(key)) return true;
  auto v = r.boolean(key);
  if (!v) return false;
  out = *v;
  return true;
}

// A JSON integer (no fraction, no exponent) within the range of T.
template <typename T>
bool integer(FieldReader& r, std::string_view key, T& out, bool required = false) {
  if (!r.has(key)) return !required;
  if constexpr (std::is_signed_v<T>) {
    auto v = r.i64(key);
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(*v);
  } else {
    auto v = r.u64(key);
    if (!v || *v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(*v);
  }
  return true;
}

inline bool single(FieldReader& r, std::string_view key, float& out) {
  if (!r.has(key)) return true;
  auto v = r.number(key);
  if (!v) return false;
  out = static_cast<float>(*v);
  return true;
}

// Any JSON number, or null for absent.
inline bool opt_double(FieldReader& r, std::string_view key, std::optional<double>& out) {
  if (!r.has_value(key)) return true;
  auto v = r.number(key);
  if (!v) return false;
  out = *v;
  return true;
}

// An array every element of which is a string.
inline bool string_list(FieldReader& r, std::string_view key, std::vector<std::string>& out) {
  if (!r.has(key)) return true;
  auto a = r.array(key);
  if (!a) return false;
  std::vector<std::string> list;
  list.reserve((*a)->size());
  for (const Json& e : **a) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

// The string elements of an array; other elements are dropped.
inline std::vector<std::string> strings_of(const Json& array) {
  std::vector<std::string> out;
  for (const Json& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace qorv::client::detail
