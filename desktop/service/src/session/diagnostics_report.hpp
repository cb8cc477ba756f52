// The two diagnostics reports: the bundle that answers GetDiagnostics (a
// header about the session and the tail of the service log) and the compact
// JSON summary that answers GetAskDiag (the session's state and the reason
// codes the log mentions). Neither fails; what cannot be had is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-proto/status.hpp"

namespace qorv::service::session {

// The header (the state as the status prints it, the verdict, while a live
// session has them its exit city and uptime, and a "location: " line when the
// session aims at a location) and the last 200 lines of the log, each ending
// with a line feed; base64-encoded for the answer by the caller.
std::string build_diagnostics_bundle(const proto::Status& status, std::string_view log_text,
                                     const std::optional<std::string>& location = std::nullopt);

// One "code=<family>.<name>" word of a log line.
struct LogCode {
  std::string code;
  std::string_view severity;  // "error", "warn" or "info", by the line's level
  std::int64_t at = 0;        // the line's time stamp, Unix seconds
};

// The codes of the log's well-formed lines, in the order met. Lines without
// a time stamp of the logger's form, and panic lines, give nothing.
std::vector<LogCode> read_log_codes(std::string_view log_text);

struct AskDiagInput {
  const proto::Status* status = nullptr;
  std::string_view log_text;
  std::int64_t now_unix = 0;
  // The tunnel engine's last handshake age in seconds; none without one.
  std::optional<std::int64_t> handshake_age_secs;
  // 1 without a live connection, else 1 to 3 by the chain's shape.
  unsigned hops = 1;
  std::string_view app_version;
  std::string_view os_version;
};

// The summary as compact JSON with its members in byte order of their names.
std::string build_ask_diag(const AskDiagInput& input);

}  // namespace qorv::service::session
