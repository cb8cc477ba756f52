#include "qorv-core/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "qorv-core/encoding.hpp"
#include "qorv-core/fd.hpp"

namespace qorv::core {

std::string StateError::message() const {
  switch (kind) {
    case StateErrorKind::io: return "io: " + io.message();
    case StateErrorKind::json: return "json: " + detail;
    case StateErrorKind::unexpected_reparse_point: return "refusing to follow a reparse point at " + detail;
    case StateErrorKind::missing_env: return "environment variable " + detail + " is not set";
    case StateErrorKind::not_regular_file: return "not a regular file: " + detail;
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
  UniqueFd owned(fd);
  if (::fchmod(owned.get(), 0700) != 0) return std::unexpected(StateError::from_errno(errno));
  return {};
}

namespace {

// Reads the whole of `path` into `out` under read_file_nofollow's rules.
// What the file holds lands in `out` alone: there is no buffer between. With
// `wipe`, a buffer that growth leaves behind, and `out` on a failure, are
// zeroed before they are freed.
std::expected<bool, StateError> read_whole_file(const std::string& path, std::size_t max_bytes, std::string& out,
                                                bool wipe) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused
  // below, once fstat shows what it is).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) return std::unexpected(StateError{StateErrorKind::unexpected_reparse_point, {}, path});
    return std::unexpected(StateError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(StateError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    // The errno a read would have met, for callers that report errnos.
    std::error_code as_io(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category());
    return std::unexpected(StateError{StateErrorKind::not_regular_file, as_io, path});
  }
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(StateError::from_errno(EFBIG));
  // One byte more than the cap shows a file over it; one more than the size
  // shows the end without a second buffer. /proc and /sys files report size
  // 0 and are read until the end.
  const std::size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  const std::size_t first = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{4096};
  std::size_t len = 0;
  auto fail = [&](int error) {
    if (wipe) secure_zero(out.data(), out.size());
    out.clear();
    return std::unexpected(StateError::from_errno(error));
  };
  try {
    out.resize(std::min(first, limit));
    while (true) {
      if (len == out.size()) {
        // The file may have grown since fstat.
        if (len >= limit) return fail(EFBIG);
        std::string bigger;
        bigger.resize(std::min(limit, std::max(len * 2, len + 1)));
        std::memcpy(bigger.data(), out.data(), len);
        if (wipe) secure_zero(out.data(), out.size());
        out.swap(bigger);
      }
      const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
    }
  } catch (const std::exception&) {
    return fail(ENOMEM);
  }
  if (len > max_bytes) return fail(EFBIG);
  out.resize(len);
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, StateError> read_file_nofollow(const std::string& path,
                                                                         std::size_t max_bytes) {
  std::string out;
  auto found = read_whole_file(path, max_bytes, out, false);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

std::expected<std::optional<SecretText>, StateError> read_secret_file_in_dir_nofollow(const std::string& dir,
                                                                                      std::string_view name,
                                                                                      std::size_t max_bytes) {
  std::string out;
  auto found = read_whole_file(join_path(dir, name), max_bytes, out, true);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<SecretText>();
  std::optional<SecretText> text(std::in_place, std::move(out));
  // A short text was copied out of the string object, not moved.
  secure_zero(out.data(), out.capacity());
  return text;
}

std::expected<std::optional<std::string>, StateError> read_file_in_dir_nofollow(const std::string& dir,
                                                                                std::string_view name,
                                                                                std::size_t max_bytes) {
  return read_file_nofollow(join_path(dir, name), max_bytes);
}

std::expected<std::optional<std::string>, StateError> read_file_through_links(const std::string& path,
                                                                              std::size_t max_bytes) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) return std::unexpected(StateError{StateErrorKind::io, ec, {}});
  return read_file_nofollow(real.string(), max_bytes);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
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

std::string temp_path_for(const std::string& target) {
  auto [dir, name] = split_path(target);
  return join_path(dir, "." + name + ".qorv-tmp");
}

std::expected<void, std::error_code> write_file_atomic(const std::string& target, std::span<const std::uint8_t> content,
                                                       mode_t mode) {
  auto err = [](int e) { return std::unexpected(std::error_code(e, std::generic_category())); };
  auto [dir, name] = split_path(target);
  if (name.empty() || name == "." || name == "..") return err(EISDIR);
  std::string tmp_name = split_path(temp_path_for(target)).second;

  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return err(errno);

  // A leftover of an interrupted write (or anything planted there) goes.
  ::unlinkat(dfd.get(), tmp_name.c_str(), 0);
  UniqueFd fd(::openat(dfd.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return err(errno);
  auto fail_before_rename = [&](int e) {
    fd.reset();
    ::unlinkat(dfd.get(), tmp_name.c_str(), 0);
    return err(e);
  };
  // The mode is set on the descriptor, before the file gets its final name:
  // no umask narrows it, and no path is followed to set it afterwards.
  if (::fchmod(fd.get(), mode) != 0) return fail_before_rename(errno);
  if (auto w = write_all(fd.get(), content); !w) return fail_before_rename(w.error().code.value());
  if (::fsync(fd.get()) != 0) return fail_before_rename(errno);
  if (::close(fd.release()) != 0) return fail_before_rename(errno);
  if (::renameat(dfd.get(), tmp_name.c_str(), dfd.get(), name.c_str()) != 0) return fail_before_rename(errno);
  // The rename itself is durable only once the directory is flushed.
  if (::fsync(dfd.get()) != 0 && errno != EINVAL) return err(errno);
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const std::string& target, std::string_view content,
                                                       mode_t mode) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), mode);
}

std::expected<void, StateError> write_state_file(const std::string& dir, std::string_view name,
                                                 std::span<const std::uint8_t> bytes) {
  if (auto r = ensure_private_dir(dir); !r) return std::unexpected(r.error());
  if (auto w = write_file_atomic(join_path(dir, name), bytes); !w)
    return std::unexpected(StateError{StateErrorKind::io, w.error(), {}});
  return {};
}

std::expected<void, StateError> write_state_file(const std::string& dir, std::string_view name,
                                                 std::string_view bytes) {
  return write_state_file(
      dir, name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, std::error_code> remove_state_file(const std::string& dir, std::string_view name) {
  if (::unlink(join_path(dir, name).c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace qorv::core
