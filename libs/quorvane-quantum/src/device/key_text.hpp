// Keys read from configuration and status text straight into their owner's
// storage (a secret's own wiped bytes): no other copy of a key is left
// behind, in a local or in freed memory. On an error `out` may hold part of
// the key; its owner wipes it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "quorvane-quantum/device/error.hpp"

namespace qorv::quantum::device {

// Set-request form: 64 hex digits, or base64 of 43 (unpadded) or 44
// characters (parse_key32 with its error texts).
std::expected<void, DeviceError> read_key32(std::string_view s, std::span<std::uint8_t, 32> out);
// Get-reply form: trimmed; hex, or canonical padded base64 (parse_reply_key
// with its error texts).
std::expected<void, DeviceError> read_reply_key(std::string_view s, std::span<std::uint8_t, 32> out);

}  // namespace qorv::quantum::device
