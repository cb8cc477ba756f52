// Reading a whole file (small system records: /proc, /sys, login records).
#pragma once

#include <optional>
#include <string>

namespace qorv::core {

// The file's bytes, or none when it can't be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace qorv::core
