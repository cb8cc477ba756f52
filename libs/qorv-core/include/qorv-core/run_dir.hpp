// The daemon's run-time directory: what lasts until the machine restarts
// (the adapter record, kernel settings saved to be put back, the restart
// record) and the control socket. Paths in it are built here at compile
// time, so the directory is spelled once.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qorv::core {

inline constexpr std::string_view kRunDir = "/run/qorv";

// A file name in the run directory, as a template argument of run_path.
template <std::size_t N>
struct RunName {
  char text[N]{};
  consteval RunName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

template <RunName name>
inline constexpr auto kRunPathText = [] {
  constexpr std::size_t n = sizeof(name.text) - 1;
  std::array<char, kRunDir.size() + 1 + n + 1> out{};
  std::size_t at = 0;
  for (char c : kRunDir) out[at++] = c;
  out[at++] = '/';
  for (std::size_t i = 0; i < n; ++i) out[at++] = name.text[i];
  return out;  // NUL-terminated
}();

// "/run/qorv/NAME", a view of static storage ending in a NUL.
template <RunName name>
inline constexpr std::string_view run_path{kRunPathText<name>.data(), kRunPathText<name>.size() - 1};

// The control socket qorvctl talks to the daemon through.
inline constexpr std::string_view kControlSocketPath = run_path<"qorv.sock">;

}  // namespace qorv::core
