// The log file: append, size tracking, rotation to ".1".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "quorvane-log/subscriber.hpp"

namespace qorv::log {
namespace {

// Creates dir and missing parents; the log directory itself 0750 (readable
// by the admin group, not by everyone).
bool make_log_dir(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    mode_t mode = i == dir.size() ? 0750 : 0755;
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

LogFile::LogFile(std::string dir) : dir_(std::move(dir)) {
  if (!dir_.empty()) open_locked();
}

void LogFile::open_locked() {
  fd_.reset();
  size_ = 0;
  if (dir_.empty() || !make_log_dir(dir_)) return;
  std::string path = dir_ + "/" + std::string(kLogFileName);
  // O_NONBLOCK: a FIFO planted in its place must not block the open.
  core::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640));
  if (!fd) return;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  fcntl(fd.get(), F_SETFL, O_APPEND);
  fd_ = std::move(fd);
  size_ = static_cast<std::uint64_t>(st.st_size);
}

void LogFile::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (dir_.empty()) return;
  if (saturating_add(size_, line.size()) > kLogFileCap) {
    fd_.reset();
    std::string path = dir_ + "/" + std::string(kLogFileName);
    rename(path.c_str(), (path + ".1").c_str());
    open_locked();
  }
  if (!fd_) {
    open_locked();
    if (!fd_) return;
  }
  auto written = core::write_all(fd_.get(), line);
  // A partly written line still takes room in the file.
  size_ = saturating_add(size_, written ? line.size() : written.error().written);
}

bool LogFile::is_open() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(fd_);
}

std::uint64_t LogFile::size() {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace qorv::log
