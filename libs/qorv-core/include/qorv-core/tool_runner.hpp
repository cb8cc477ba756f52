// Running system tools (ip, nft, resolvectl, systemctl, ...).
//
// A tool is named by its bare file name and looked up only in the fixed
// directories of kToolDirs, never through the caller's PATH. It runs without a
// shell, with an environment of exactly PATH (those directories) and LC_ALL=C,
// optional bytes on its standard input, both output streams collected, and is
// killed at its time-out. The child starts in a process group of its own with
// only descriptors 0-2 open and an empty signal mask; at the time-out the
// whole group is killed, so a grandchild that keeps the pipes open cannot
// hold the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::core {

// The only directories searched for a tool, in this order.
inline constexpr std::array<std::string_view, 4> kToolDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
// The PATH a tool runs with.
inline constexpr std::string_view kToolPath = "/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::chrono::nanoseconds kDefaultToolTimeout = std::chrono::seconds(5);

// What a tool left behind when it ended by itself.
struct ToolOutput {
  std::string stdout;  // everything written to standard output
  std::string stderr;  // everything written to standard error
  // Exit code when the tool exited normally; absent when a signal ended it.
  std::optional<std::int32_t> code;
};

struct ToolError {
  enum class Kind : std::uint8_t {
    NotFound,  // in none of kToolDirs as a regular file
    Io,        // starting or watching the process failed (errno in `error`)
    TimedOut,  // killed at the time-out; output discarded
    Exited,    // run_host_tool_checked only: ended otherwise than with code 0
  };
  Kind kind;
  std::string tool;                 // the name as the caller gave it
  int error = 0;                    // Io: the errno value
  std::optional<std::int32_t> code; // Exited: the exit code, if any

  // "{tool}: not found under TOOL_DIRS", "{tool}: {errno text}",
  // "{tool}: timed out", "{tool}: exited with status {code}" or
  // "{tool}: exited without a status".
  std::string text() const;
  bool operator==(const ToolError&) const = default;
};

// Full path of `tool` in the first of `dirs` that holds it as a regular file
// (symbolic links followed); absent for names that are empty, ".", ".." or
// contain "/", and when no directory has it.
std::optional<std::string> find_tool(std::string_view tool,
                                     std::span<const std::string_view> dirs = kToolDirs);

// Runs `tool` with `args`; `input`, when given, is written to its standard
// input (otherwise standard input is /dev/null). A non-zero exit is not an
// error here.
std::expected<ToolOutput, ToolError> run_host_tool(std::string_view tool, std::span<const std::string> args,
                                                   std::optional<std::string_view> input,
                                                   std::chrono::nanoseconds timeout);

// run_host_tool with the default 5 s time-out; anything but exit code 0 is
// Exited (the output is dropped).
std::expected<ToolOutput, ToolError> run_host_tool_checked(std::string_view tool, std::span<const std::string> args,
                                                           std::optional<std::string_view> input = std::nullopt);

// Brace-list conveniences: run_host_tool_checked("ip", {"link", "show"}).
inline std::expected<ToolOutput, ToolError> run_host_tool(std::string_view tool,
                                                          std::initializer_list<std::string> args,
                                                          std::optional<std::string_view> input,
                                                          std::chrono::nanoseconds timeout) {
  std::vector<std::string> v(args);
  return run_host_tool(tool, std::span<const std::string>(v), input, timeout);
}
inline std::expected<ToolOutput, ToolError> run_host_tool_checked(std::string_view tool,
                                                                  std::initializer_list<std::string> args,
                                                                  std::optional<std::string_view> input = std::nullopt) {
  std::vector<std::string> v(args);
  return run_host_tool_checked(tool, std::span<const std::string>(v), input);
}

}  // namespace qorv::core
