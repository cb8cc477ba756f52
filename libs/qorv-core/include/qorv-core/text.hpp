// Text helpers shared by every library: strict UTF-8 validation, trimming
// and joining.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::core {

// One character decoded from UTF-8.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes, 1 to 4
};

// The character that starts at text[pos], or none when the bytes there are
// not strict UTF-8 (RFC 3629): a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate (U+D800 to U+DFFF) or a value
// above U+10FFFF. pos must be inside text.
std::optional<Utf8Char> decode_utf8_char(std::string_view text, std::size_t pos);

// True when the whole text is strict UTF-8 as above (the empty text is).
bool is_valid_utf8(std::string_view text);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// The text with each byte that does not start a valid character replaced
// by U+FFFD (how an answer from outside is read as text).
std::string utf8_lossy(std::string_view text);

inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\f\v";

// `text` without leading and trailing characters from `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiWhitespace);

// `text` with ASCII letters A to Z in lower case (other bytes unchanged).
std::string ascii_lower(std::string_view text);

// The lines of `text` without their "\n" (views into it); a final line
// feed ends the last line and adds none.
std::vector<std::string_view> split_lines(std::string_view text);

// The words of `text` between runs of ASCII white space (views into it).
std::vector<std::string_view> split_whitespace(std::string_view text);

// The items with `separator` between each two.
std::string join(std::span<const std::string> items, std::string_view separator);

// A plain decimal number: one or more ASCII digits, nothing else (no sign,
// no spaces), whose value fits 32 bits unsigned.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);
// A signed decimal number: an optional "+" or "-", then one or more ASCII
// digits and nothing else, whose value fits 64 bits signed.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

// An endpoint's text split at its port: "host:port", or "[host]:port" for a
// host that has colons of its own (an IPv6 address, perhaps with a "%scope").
// Only the shape is checked: an unbracketed host has no colon, a bracketed
// one is followed by ":" at once; the parts are views into `text`.
struct HostPort {
  std::string_view host;  // without the brackets
  std::string_view port;
  bool bracketed = false;
};
std::optional<HostPort> split_host_port(std::string_view text);

}  // namespace qorv::core
