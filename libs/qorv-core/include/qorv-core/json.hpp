// Strict JSON reading.
//
// Every JSON text that comes from outside the process (the control socket,
// the backend, the sync server, state files) is read through parse_strict():
// duplicate keys, trailing text, nesting deeper than the cap and invalid
// UTF-8 are refused with an error value, never an exception or a crash.
// StrictOptions loosens the duplicate-key rule and filters top-level members
// for readers of backend documents.
// FieldReader then gives typed, checked access to the members of an object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qorv::core {

using Json = nlohmann::json;
// Objects that keep their members in insertion order, for writers whose
// output order is fixed by a format.
using OrderedJson = nlohmann::ordered_json;

enum class JsonErrorKind : std::uint8_t {
  syntax,         // not JSON, trailing text, bad UTF-8
  too_deep,       // nesting beyond the cap
  duplicate_key,  // an object names one member twice
  missing_field,  // FieldReader: required member absent
  wrong_type,     // FieldReader: member of another type (null included)
  out_of_range,   // FieldReader: number outside the asked type
  unknown_field,  // FieldReader: member not expected (deny_unknown)
  invalid_value,  // a value of the right type that the reader refuses
};

struct JsonError {
  JsonErrorKind kind;
  std::string message;  // "missing field `name`", "duplicate field `id`", ...

  bool operator==(const JsonError&) const = default;
};

std::string_view to_string(JsonErrorKind kind);

// Where a key that one object names twice is refused.
enum class DuplicateKeys : std::uint8_t {
  refuse,            // in every object
  refuse_top_level,  // in the top-level object only; deeper, the last value wins
  last_wins,         // nowhere; the last value wins
};

// Receives, one at a time, the elements of top-level array members whose key
// it takes, instead of storing them in the tree (the array itself stays, empty,
// so its kind can still be checked). Each element is handed over as soon as it
// is complete, so a long list never exists as parsed values all at once.
class JsonElementSink {
 public:
  virtual ~JsonElementSink() = default;
  virtual bool takes(std::string_view key) const = 0;
  virtual void element(std::string_view key, Json&& value) = 0;
};

// What the reader lets through beyond strict JSON; the defaults are strict.
struct StrictOptions {
  // Maximum nesting of arrays and objects; the top-level value is depth 1.
  std::size_t max_depth = 128;
  DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
  // When set, the top-level value must be an object, and its members whose
  // key is not listed are checked for well-formedness and dropped without
  // being stored, so large unknown members cost no memory.
  std::optional<std::span<const std::string_view>> top_level_keys = std::nullopt;
  // Takes elements of top-level arrays; only with top_level_keys.
  JsonElementSink* sink = nullptr;
};

// Parses one JSON text. Whitespace may surround the value; anything else
// after it is an error.
std::expected<Json, JsonError> parse_strict(std::string_view text, const StrictOptions& options = {});

// Typed access to the members of one JSON object. Each getter records the
// member as seen, so finish() can refuse members nobody asked for.
class FieldReader {
 public:
  // Fails with wrong_type when `value` is not an object.
  static std::expected<FieldReader, JsonError> of(const Json& value, std::string_view what = "object");

  bool has(std::string_view key) const;
  // True when the member is present and not null.
  bool has_value(std::string_view key) const;

  std::expected<std::string, JsonError> string(std::string_view key);
  std::expected<bool, JsonError> boolean(std::string_view key);
  std::expected<std::int64_t, JsonError> i64(std::string_view key);
  std::expected<std::uint64_t, JsonError> u64(std::string_view key);
  std::expected<double, JsonError> number(std::string_view key);
  // Any JSON value, including null; missing_field when absent.
  std::expected<const Json*, JsonError> value(std::string_view key);
  std::expected<const Json*, JsonError> object(std::string_view key);
  std::expected<const Json*, JsonError> array(std::string_view key);

  // Optional variants: absent or null gives std::nullopt.
  std::expected<std::optional<std::string>, JsonError> opt_string(std::string_view key);
  std::expected<std::optional<bool>, JsonError> opt_boolean(std::string_view key);
  std::expected<std::optional<std::int64_t>, JsonError> opt_i64(std::string_view key);
  std::expected<std::optional<std::uint64_t>, JsonError> opt_u64(std::string_view key);
  std::expected<const Json*, JsonError> opt_value(std::string_view key);  // nullptr when absent

  // Refuses the first member that no getter asked for.
  std::expected<void, JsonError> deny_unknown() const;

  const Json& json() const { return *obj_; }

 private:
  explicit FieldReader(const Json* obj) : obj_(obj) {}
  const Json* find(std::string_view key);
  const Json* obj_;
  std::vector<std::string> seen_;
};

// Number helpers for values already in hand.
std::expected<std::uint64_t, JsonError> as_u64(const Json& v, std::string_view what);
std::expected<std::int64_t, JsonError> as_i64(const Json& v, std::string_view what);

// Compact serialisation (no spaces), UTF-8 kept as is.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

}  // namespace qorv::core
