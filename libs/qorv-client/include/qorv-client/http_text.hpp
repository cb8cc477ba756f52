// Safe building blocks of an HTTP/1.1 request head. Values that come from the backend
// or the user never split a request: path segments are percent-encoded,
// header values and paths outside the printable range are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv::client {

// Percent-encodes every byte but ASCII letters, digits, "-", ".", "_" and
// "~". Refuses the empty text and the segments "." and "..".
std::optional<std::string> encode_path_segment(std::string_view segment);

// A request target: "/" followed by bytes 0x21 to 0x7e only.
bool is_safe_request_path(std::string_view path);

// A header value of printable bytes 0x20 to 0x7e, without leading or
// trailing space.
bool is_safe_header_value(std::string_view value);
std::optional<std::string> checked_header_value(std::string_view value);

}  // namespace qorv::client
