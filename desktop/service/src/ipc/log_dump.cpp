#include "ipc/log_dump.hpp"

#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-log/subscriber.hpp"

namespace qorv::service::ipc {

namespace {

// A line longer than the rotation cap still lands whole in a fresh file, so a
// log file may pass the cap; one far larger was not written by the daemon.
constexpr std::size_t kLogReadCap = 4 * log::kLogFileCap;

// The whole file as text, or empty when it is missing, not a regular file,
// unreadable, too large or not UTF-8. A symbolic link is not followed.
std::string read_whole_utf8(const std::string& path) {
  auto text = core::read_file_nofollow(path, kLogReadCap);
  if (!text || !*text || !core::is_valid_utf8(**text)) return {};
  return std::move(**text);
}

}  // namespace

std::string read_log_dump(const std::string& log_dir) {
  return read_whole_utf8(core::join_path(log_dir, "qorv-service.log.1")) +
         read_whole_utf8(core::join_path(log_dir, "qorv-service.log"));
}

}  // namespace qorv::service::ipc
