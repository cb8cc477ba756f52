/*
 * Reads a whole file in binary mode, returning none when it cannot be opened or the read fails.
 */
#include "qorv-core/file.hpp"

#include <fstream>
#include <sstream>

namespace qorv::core {

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace qorv::core
