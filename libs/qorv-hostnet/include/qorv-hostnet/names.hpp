// Checks for text that is written into nftables scripts.
#pragma once

#include <string_view>

namespace qorv::hostnet {

// The kernel's rules for a network interface name: 1 to 15 bytes, not "." or
// "..", no "/", ":", NUL or white space. Names that pass may still hold
// characters nft would read as syntax; is_plain_interface_name is the form
// that may be quoted into a rule.
bool is_valid_interface_name(std::string_view name);

// A valid interface name made only of ASCII letters, digits, "-", "_" and ".".
bool is_plain_interface_name(std::string_view name);

}  // namespace qorv::hostnet
