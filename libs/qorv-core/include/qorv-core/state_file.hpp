// Files the daemon reads and writes whole: where the state directory is,
// private directories, reading a file without following a symbolic link
// (read_file_nofollow), and replacing a file as a whole (write_file_atomic).
//
// write_file_atomic() leaves a reader, or the daemon after a crash or power
// loss, with either the complete old content or the complete new content:
// the content goes to a temporary file beside the target (".NAME.qorv-tmp":
// one per target, so writers of different files never share it, and named
// as ours in a directory others use, such as /etc), which is
// flushed, renamed over the target, and the directory flushed after the
// rename. The last path component is never followed when it is a symbolic
// link: a link at the temporary path is removed, a link at the target is
// replaced by the new regular file (the file it pointed to stays as it
// was). Writes of one target must not overlap; callers serialise them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qorv-core/secret_text.hpp"

namespace qorv::core {

enum class StateErrorKind : std::uint8_t { io, json, unexpected_reparse_point, missing_env, not_regular_file };

struct StateError {
  StateErrorKind kind;
  std::error_code io;   // io; not regular: EISDIR for a directory, else EINVAL
  std::string detail;   // json: the decoder's text; reparse point, not regular: the path; missing env: the name

  static StateError from_errno(int e) { return {StateErrorKind::io, std::error_code(e, std::generic_category()), {}}; }
  // "io: {}", "json: {}", "refusing to follow a reparse point at {}",
  // "environment variable {} is not set", "not a regular file: {}".
  std::string message() const;
};

inline constexpr std::string_view kDefaultStateDir = "/var/lib/qorv";

// The first non-empty entry of the colon-separated STATE_DIRECTORY (set by
// the service manager), else "/var/lib/qorv".
std::string state_directory();
// The same rule for a given value of the variable (null when unset).
std::string state_directory_from(const char* value);

// Creates dir and missing parents, then sets mode 0700 on dir (also when it
// existed). A symbolic link at dir is refused.
std::expected<void, StateError> ensure_private_dir(const std::string& dir);

// Bigger files than this are refused by read_file_nofollow() unless the
// caller allows more: every file read whole is a small record.
inline constexpr std::size_t kDefaultReadCap = 1 << 20;

// The whole content of a regular file, nullopt when it does not exist.
// Refused, with nothing read: a symbolic link as the last component
// (unexpected_reparse_point), anything but a regular file such as a FIFO or
// a device (not_regular_file; opening it never blocks), and a file larger
// than max_bytes (io EFBIG; never a truncated content).
std::expected<std::optional<std::string>, StateError> read_file_nofollow(const std::string& path,
                                                                         std::size_t max_bytes = kDefaultReadCap);
// The same for `name` in `dir`.
std::expected<std::optional<std::string>, StateError> read_file_in_dir_nofollow(const std::string& dir,
                                                                                std::string_view name,
                                                                                std::size_t max_bytes = kDefaultReadCap);

// The same for a file that holds secret text (keys): no copy of its content
// is left in memory that the call frees or leaves behind, and the text is
// wiped when the result goes.
std::expected<std::optional<SecretText>, StateError> read_secret_file_in_dir_nofollow(
    const std::string& dir, std::string_view name, std::size_t max_bytes = kDefaultReadCap);

// A system file that is often a link (resolv.conf, hosts): the file the
// links end at, read under the same rules; nullopt when it or the file at the
// end of its links does not exist.
std::expected<std::optional<std::string>, StateError> read_file_through_links(const std::string& path,
                                                                              std::size_t max_bytes = kDefaultReadCap);

// "dir/name" with one slash between them; `name` alone when dir is empty.
std::string join_path(std::string_view dir, std::string_view name);

// The temporary path write_file_atomic() uses for `target`.
std::string temp_path_for(const std::string& target);

// Replaces `target` with `content` as described above. The directory must
// exist. The file ends with `mode` (0600 for state files; a file that other
// users must read, such as a rewritten resolv.conf, passes 0644). Returns
// the error of the first step that failed. A failure before the rename
// leaves the target as it was (and the temporary file removed); a failure
// to flush the directory after the rename is reported although the target
// already holds the new content, which may then not survive a power loss.
std::expected<void, std::error_code> write_file_atomic(const std::string& target, std::span<const std::uint8_t> content,
                                                       mode_t mode = 0600);
std::expected<void, std::error_code> write_file_atomic(const std::string& target, std::string_view content,
                                                       mode_t mode = 0600);

// A file of the daemon's state: makes `dir` private (ensure_private_dir),
// then replaces "dir/name" with write_file_atomic() at mode 0600. Every
// file the daemon keeps in its state directory, or in a folder of it, is
// written this way.
std::expected<void, StateError> write_state_file(const std::string& dir, std::string_view name,
                                                 std::span<const std::uint8_t> bytes);
std::expected<void, StateError> write_state_file(const std::string& dir, std::string_view name,
                                                 std::string_view bytes);
// Removes "dir/name"; a file that does not exist counts as removed.
std::expected<void, std::error_code> remove_state_file(const std::string& dir, std::string_view name);

}  // namespace qorv::core
