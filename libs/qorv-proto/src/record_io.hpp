// Helpers behind the record codecs: member access for records given as an
// object or as an array of member values, and externally tagged values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qorv-proto/codec.hpp"

namespace qorv::proto::detail {

JsonError invalid_value(std::string message);
JsonError in_field(JsonError e, std::string_view field);
std::string describe(const Json& v);

// Members of one record. In object form a member is found by name (unknown
// members are skipped); in array form by its declared position.
class Record {
 public:
  static std::expected<Record, JsonError> of(const Json& v, std::string_view what, std::size_t member_count);

  // The member's value, or nullptr when absent.
  const Json* find(std::size_t index, std::string_view name) const;

  // Required member.
  template <typename T>
  std::expected<void, JsonError> req(std::size_t index, std::string_view name, T& out) const {
    const Json* v = find(index, name);
    if (!v) return std::unexpected(JsonError{core::JsonErrorKind::missing_field, fmt::format("missing field `{}`", name)});
    auto r = Codec<T>::read(*v);
    if (!r) return std::unexpected(in_field(r.error(), name));
    out = std::move(*r);
    return {};
  }

  // Member with a default: `out` keeps its value when the member is absent.
  template <typename T>
  std::expected<void, JsonError> opt(std::size_t index, std::string_view name, T& out) const {
    const Json* v = find(index, name);
    if (!v) return {};
    auto r = Codec<T>::read(*v);
    if (!r) return std::unexpected(in_field(r.error(), name));
    out = std::move(*r);
    return {};
  }

 private:
  Record(const Json* v, std::size_t count) : v_(v), count_(count) {}
  const Json* v_;
  std::size_t count_;
};

// An externally tagged value: the variant's name and its payload (nullptr
// for a bare name).
struct Tagged {
  std::string_view name;
  const Json* payload = nullptr;
};
std::expected<Tagged, JsonError> read_tagged(const Json& v, std::string_view what);

// A variant without payload: no payload or null.
std::expected<void, JsonError> expect_unit(const Tagged& t);
// A variant with payload: the payload must be there.
std::expected<const Json*, JsonError> expect_payload(const Tagged& t);

JsonError unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);

// Writes {"Name": payload}.
inline OrderedJson tagged(std::string_view name, OrderedJson payload) {
  OrderedJson out = OrderedJson::object();
  out[std::string(name)] = std::move(payload);
  return out;
}

}  // namespace qorv::proto::detail

// Shorthand for the read steps of a codec: returns the error from the
// enclosing function.
#define QORV_TRY(expr)                                  \
  do {                                                  \
    if (auto qorv_try_r_ = (expr); !qorv_try_r_)        \
      return std::unexpected(std::move(qorv_try_r_).error()); \
  } while (0)
