// Who is on the other end of a control-socket connection: the peer's uid and
// pid from the kernel, whether that pid still names the process that
// connected (pinning), and whether the process belongs to root or to a local
// (or remote but graphical) login session of its own user (the caller class).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qorv::service::ipc {

// Only Allowed callers are served; everyone else gets one refusal.
enum class CallerClass : std::uint8_t { Allowed = 0, Remote = 1, Unverified = 2 };

std::string_view caller_class_name(CallerClass c);

// The process a connection was pinned to when it was identified.
struct PinnedProcess {
  std::uint64_t start_time = 0;  // clock ticks since boot (field 22 of /proc/<pid>/stat)
  pid_t pid = 0;
  uid_t uid = 0;

  bool operator==(const PinnedProcess&) const = default;
};

struct CallerIdentity {
  std::string subject;  // "uid:" + decimal uid
  CallerClass caller_class = CallerClass::Unverified;
  std::optional<PinnedProcess> pinned;

  bool allowed() const { return caller_class == CallerClass::Allowed; }
  bool operator==(const CallerIdentity&) const = default;
};

// Where the login manager keeps its runtime records ("users/<uid>",
// "sessions/<id>") and where process records live. Tests point these at
// their own trees; the daemon uses the defaults.
struct HostPaths {
  std::string login_records = "/run/systemd";
  std::string proc = "/proc";
};

std::string subject_for_uid(uid_t uid);

// "now" as clock ticks since boot, the unit of process start times.
std::uint64_t accept_instant_ticks();

// KEY=VALUE text: empty lines and "#" lines skipped; values kept verbatim;
// keys of A-Z, 0-9 and "_" only. Nothing when any line is malformed or a key
// repeats.
std::optional<std::map<std::string, std::string>> read_env_file(std::string_view text);

// Field 22 of a /proc/<pid>/stat text, read after the last ")" so a command
// name holding parentheses and spaces cannot shift it.
std::expected<std::uint64_t, std::error_code> parse_start_time(std::string_view stat_text);
std::expected<std::uint64_t, std::error_code> read_start_time(pid_t pid, const HostPaths& paths = {});

// The verdict of one login session for a caller uid: Allowed, Remote, or
// nothing.
std::optional<CallerClass> session_class(std::string_view session_id, uid_t uid, const HostPaths& paths = {});

// Class of a non-root process from its /proc/<pid>/cgroup text.
CallerClass classify_cgroup(std::string_view cgroup_text, uid_t uid, const HostPaths& paths = {});

struct PinResult {
  CallerClass caller_class = CallerClass::Unverified;
  std::optional<PinnedProcess> pinned;
};

// pid <= 0 means no pid; pidfd < 0 means none (liveness is then checked by
// reading the start time again).
PinResult pin_caller(pid_t pid, uid_t uid, int pidfd, std::uint64_t accept_instant, const HostPaths& paths = {});

// Reads SO_PEERCRED (the only failure) and SO_PEERPIDFD, pins and
// classifies the caller.
std::expected<CallerIdentity, std::error_code> identify_caller(int fd, std::uint64_t accept_instant,
                                                               const HostPaths& paths = {});

}  // namespace qorv::service::ipc
