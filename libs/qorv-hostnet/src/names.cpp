/*
 * Checks interface names against the kernel's name length limit and forbidden characters, and adds
 * a stricter check that allows only ASCII letters, digits, '-', '_' and '.'.
 */
#include "qorv-hostnet/names.hpp"

namespace qorv::hostnet {

bool is_valid_interface_name(std::string_view name) {
  // IFNAMSIZ is 16 including the terminating NUL.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // The range '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return.
    if (c == '/' || c == ':' || u == 0 || u == ' ' || (u >= '\t' && u <= '\r')) return false;
  }
  return true;
}

bool is_plain_interface_name(std::string_view name) {
  if (!is_valid_interface_name(name)) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qorv::hostnet
