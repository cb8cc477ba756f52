/*
 * Checks text before it goes into an HTTP request: a path segment is percent-encoded unless it is
 * empty, "." or "..", a request path must start with '/' and hold only visible ASCII, and a header
 * value must be printable ASCII with no leading or trailing space.
 */
#include "qorv-client/http_text.hpp"

#include <algorithm>

#include "qorv-core/encoding.hpp"

namespace qorv::client {

std::optional<std::string> encode_path_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
  return core::percent_encode(segment);
}

bool is_safe_request_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  return std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool is_safe_header_value(std::string_view value) {
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::optional<std::string> checked_header_value(std::string_view value) {
  if (!is_safe_header_value(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace qorv::client
