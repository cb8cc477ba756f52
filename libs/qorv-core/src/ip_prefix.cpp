/*
 * Parses "address/length" prefix text, with the form deciding whether a "+" sign and more than
 * three length digits are allowed.
 */
#include "qorv-core/ip_prefix.hpp"

#include <limits>

namespace qorv::core {

std::expected<IpPrefix, PrefixError> parse_ip_prefix(std::string_view text, PrefixLength form) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(PrefixError::no_length);
  const auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return std::unexpected(PrefixError::bad_address);
  std::string_view digits = text.substr(slash + 1);
  if (form != PrefixLength::digits && digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || (form != PrefixLength::any_digits && digits.size() > 3))
    return std::unexpected(PrefixError::bad_length);
  std::uint64_t length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(PrefixError::bad_length);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying if the next digit would overflow 64 bits, which matters once
    // any_digits allows unbounded digits.
    if (length > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::unexpected(PrefixError::bad_length);
    length = length * 10 + d;
  }
  if (length > (address->v6 ? 128u : 32u)) return std::unexpected(PrefixError::too_long);
  return IpPrefix{*address, static_cast<std::uint8_t>(length)};
}

}  // namespace qorv::core
