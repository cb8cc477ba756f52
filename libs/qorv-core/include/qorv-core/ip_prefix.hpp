// IP prefixes read from text: the one reader of "address/length", for the
// host network's routes, sets and split-tunnel entries and the tunnel
// engine's allowed IPs. Each caller says how the length may be written and
// keeps its own further rules as checks after the read.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "qorv-core/ip_address.hpp"

namespace qorv::core {

// An address and a prefix length; the address is kept as given (host bits
// are not cleared).
struct IpPrefix {
  IpAddress address;
  std::uint8_t length = 0;
  bool operator==(const IpPrefix&) const = default;
};

// How the length after the "/" may be written.
enum class PrefixLength : std::uint8_t {
  // One to three decimal digits (what ip and nft print).
  digits,
  // One to three decimal digits after an optional "+" (what a user enters).
  signed_digits,
  // Any number of decimal digits after an optional "+" (the engine's
  // configuration and status values).
  any_digits,
};

enum class PrefixError : std::uint8_t {
  no_length,    // no "/"
  bad_address,  // not an address IpAddress::parse reads
  bad_length,   // not a length of the form asked for, or past 64 bits
  too_long,     // longer than the family's 32 or 128 bits
};

// "address/length", nothing around it; the address as IpAddress::parse
// reads it.
std::expected<IpPrefix, PrefixError> parse_ip_prefix(std::string_view text, PrefixLength form);

}  // namespace qorv::core
