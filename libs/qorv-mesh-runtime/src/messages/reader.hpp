// Internal helpers of the mesh JSON readers: error builders, a record view
// with required / optional / defaulted getters, bounded lists and the
// internally tagged union reader.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qorv-mesh-runtime/messages/fields.hpp"

// Binds `name` to the value of a Decoded<T> expression or returns its error.
#define MESH_LET(name, expr)                                              \
  auto name##_decoded_ = (expr);                                          \
  if (!name##_decoded_) return std::unexpected(std::move(name##_decoded_.error())); \
  auto name = std::move(*name##_decoded_)

namespace qorv::mesh::detail {

// The index of alternative T in the variant V. A tag table lists its tags
// in the variant's order, so a tag's index names the alternative it reads.
template <typename T, typename V>
struct variant_index;
template <typename T, typename... Ts>
struct variant_index<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (i < sizeof...(Ts) && !same[i]) ++i;
    return i;
  }();
  static_assert(value < sizeof...(Ts), "not an alternative of the variant");
};
template <typename T, typename V>
inline constexpr std::size_t variant_index_v = variant_index<T, V>::value;

// A parser's refusal of the text itself (syntax, a key given twice).
DecodeError parse_error(const core::JsonError& e);
// Prepends one path segment: a key ("members") or an index ("[3]").
DecodeError at(DecodeError e, std::string_view segment);
DecodeError type_error(const Json& v, std::string_view expected);
DecodeError missing_field(std::string_view key);
DecodeError unknown_variant(std::string_view got, std::span<const std::string_view> tags);
std::string index_segment(std::size_t i);

template <typename F>
using ReadResult = typename std::invoke_result_t<F, const Json&>::value_type;

// A JSON object read as one record: keys in any order, unknown keys skipped.
// The strict parser has already refused duplicate keys.
class Rec {
 public:
  static Decoded<Rec> of(const Json& v, std::string_view what) {
    if (!v.is_object()) return std::unexpected(type_error(v, what));
    return Rec(&v);
  }
  explicit Rec(const Json* obj) : obj_(obj) {}

  const Json* find(std::string_view key) const {
    auto it = obj_->find(key);
    return it == obj_->end() ? nullptr : &*it;
  }

  // Required: absent fails with "missing field"; null is read (and refused
  // by the reader as the wrong type).
  template <typename F>
  Decoded<ReadResult<F>> req(std::string_view key, F&& read) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing_field(key));
    auto r = read(*v);
    if (!r) return std::unexpected(at(std::move(r.error()), key));
    return std::move(*r);
  }
  // Optional: absent or null is none.
  template <typename F>
  Decoded<std::optional<ReadResult<F>>> opt(std::string_view key, F&& read) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<ReadResult<F>>{};
    auto r = read(*v);
    if (!r) return std::unexpected(at(std::move(r.error()), key));
    return std::optional<ReadResult<F>>(std::move(*r));
  }
  // Defaulted: absent takes the default; null is read (and refused).
  template <typename F, typename D>
  Decoded<ReadResult<F>> dflt(std::string_view key, F&& read, D&& fallback) const {
    const Json* v = find(key);
    if (!v) return ReadResult<F>(std::forward<D>(fallback));
    auto r = read(*v);
    if (!r) return std::unexpected(at(std::move(r.error()), key));
    return std::move(*r);
  }

  const Json& json() const { return *obj_; }

 private:
  const Json* obj_;
};

// A JSON array read entry by entry; with a limit, the limit is checked after
// every entry has been read.
template <typename F>
Decoded<std::vector<ReadResult<F>>> list(const Json& v, F&& read, std::optional<std::size_t> limit = std::nullopt) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  std::vector<ReadResult<F>> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto r = read(v[i]);
    if (!r) return std::unexpected(at(std::move(r.error()), index_segment(i)));
    out.push_back(std::move(*r));
  }
  if (limit && out.size() > *limit)
    return std::unexpected(DecodeError{.kind = DecodeErrorKind::custom, .check = FieldCheck::entry_count, .limit = *limit});
  return out;
}

// Returns a reader of a bounded list of `read` entries.
template <typename F>
auto list_of(F read, std::optional<std::size_t> limit = std::nullopt) {
  return [read, limit](const Json& v) { return list(v, read, limit); };
}

// Reads an enumeration from its JSON string; tags are in the order of the
// enum's values.
template <typename E, std::size_t N>
Decoded<E> enumeration(const Json& v, const std::array<std::string_view, N>& tags) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (s == tags[i]) return static_cast<E>(i);
  return std::unexpected(unknown_variant(s, tags));
}

// The tag and the remaining fields of an internally tagged value. From an
// object: the tag key and every other key. From an array: the first element
// is the tag, the following ones are the fields in table order.
struct Tagged {
  std::size_t index = 0;     // position of the tag in the tag list
  const Json* source = nullptr;  // the object itself (the tag key is skipped as unknown)
  Json positional;           // the fields of the array form, as an object
  const Json& fields() const { return source ? *source : positional; }
};

// `fields_of(index)` gives the field names of a kind in table order, for the
// positional form.
Decoded<Tagged> read_tagged(const Json& v, std::string_view tag_key, std::span<const std::string_view> tags,
                            std::span<const std::string_view> (*fields_of)(std::size_t));

}  // namespace qorv::mesh::detail
