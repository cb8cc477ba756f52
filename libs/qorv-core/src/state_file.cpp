#include "qorv-core/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qorv-core/encoding.hpp"

namespace qorv::core {

std::string StateError::message() const {
  switch (kind) {
    case StateErrorKind::io: return "io: " + io.message();
    case StateErrorKind::json: return "json: " + detail;
    case StateErrorKind::unexpected_reparse_point: return "refusing to follow a reparse point at " + detail;
    case StateErrorKind::missing_env: return "environment variable " + detail + " is not set";
  }
  return "io: unknown";
}

std::string state_directory_from(const char* value) {
  if (value) {
    std::string_view v(value);
    while (!v.empty()) {
      auto colon = v.find(':');
      std::string_view entry = v.substr(0, colon);
      if (!entry.empty()) return std::string(entry);
      if (colon == std::string_view::npos) break;
      v.remove_prefix(colon + 1);
    }
  }
  return std::string(kDefaultStateDir);
}

std::string state_directory() { return state_directory_from(std::getenv("STATE_DIRECTORY")); }

std::expected<void, StateError> ensure_private_dir(const std::string& dir) {
  if (dir.empty()) return std::unexpected(StateError::from_errno(ENOENT));
  // Create missing components one by one (default mode; the last one is
  // tightened below).
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(StateError::from_errno(errno));
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(StateError{StateErrorKind::unexpected_reparse_point, {}, dir});
    }
    return std::unexpected(StateError::from_errno(errno));
  }
  int rc = fchmod(fd, 0700);
  int e = errno;
  close(fd);
  if (rc != 0) return std::unexpected(StateError::from_errno(e));
  return {};
}

std::expected<std::optional<std::string>, StateError> open_nofollow(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return std::unexpected(StateError{StateErrorKind::unexpected_reparse_point, {}, path});
    return std::unexpected(StateError::from_errno(errno));
  }
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    try {
      out.reserve(static_cast<std::size_t>(st.st_size));
    } catch (const std::exception&) {
      close(fd);
      return std::unexpected(StateError::from_errno(ENOMEM));
    }
  }
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return std::unexpected(StateError::from_errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(out));
}

std::expected<std::optional<std::string>, StateError> open_in_dir_nofollow(const std::string& dir,
                                                                           std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return open_nofollow(path);
}

namespace {
// Splits a path into its directory ("." when none) and last component.
std::pair<std::string, std::string> split_path(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}
}  // namespace

std::string temp_path_for(const std::string& target) { return target + ".tmp"; }

std::expected<void, std::error_code> write_file_atomic(const std::string& target, std::span<const std::uint8_t> content,
                                                       mode_t mode) {
  auto err = [](int e) { return std::unexpected(std::error_code(e, std::generic_category())); };
  auto [dir, name] = split_path(target);
  if (name.empty() || name == "." || name == "..") return err(EISDIR);
  std::string tmp_name = split_path(temp_path_for(target)).second;

  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return err(errno);
  struct DirCloser {
    int fd;
    ~DirCloser() { close(fd); }
  } dir_closer{dfd};

  // A leftover of an interrupted write (or anything planted there) goes.
  unlinkat(dfd, tmp_name.c_str(), 0);
  int fd = openat(dfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(errno);
  // The mode is set on the descriptor, before the file gets its final name:
  // no umask narrows it, and no path is followed to set it afterwards.
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    close(fd);
    return err(e);
  }
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return err(e);
    }
    off += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) {
    int e = errno;
    close(fd);
    return err(e);
  }
  close(fd);
  if (renameat(dfd, tmp_name.c_str(), dfd, name.c_str()) != 0) return err(errno);
  // The rename itself is durable only once the directory is flushed.
  if (fsync(dfd) != 0 && errno != EINVAL) return err(errno);
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const std::string& target, std::string_view content,
                                                       mode_t mode) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), mode);
}

}  // namespace qorv::core
