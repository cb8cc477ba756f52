// Reading of backend JSON documents whose top level is strict and whose inner
// records are lenient, through the strict reader with looser options.
//
// parse_document() builds the tree in one pass over the bytes: the top-level
// value must be an object; a top-level key from `known` that occurs twice is
// refused, while inside the members a repeated key keeps its last value (the
// records are read from parsed values, where a key can only occur once).
// Members whose key is not in `known` are checked for well-formedness and
// then dropped without being stored, so large unknown members cost no memory.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "qorv-core/json.hpp"

namespace qorv::client::detail {

using core::Json;
using core::JsonError;

// Nesting limit: counting the top-level object as level 1, 127 levels read.
inline constexpr std::size_t document_max_depth = 127;

// Takes the elements of top-level arrays (see core::JsonElementSink).
using ElementSink = core::JsonElementSink;

std::expected<Json, JsonError> parse_document(std::string_view text, std::initializer_list<std::string_view> known,
                                              ElementSink* sink = nullptr);

// Parses any JSON value with the same rules inside (last value of a repeated
// key wins, nesting capped, nothing after the value).
std::expected<Json, JsonError> parse_lenient_keys(std::string_view text);

// For an object document that has already parsed: true when the raw text of
// the top-level member `key` is a JSON string written with an escape
// sequence. Texts that the backend sends without escapes are checked this way.
bool top_level_string_has_escape(std::string_view text, std::string_view key);

}  // namespace qorv::client::detail
