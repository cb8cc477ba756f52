// Texts qorvctl prints for the daemon's answers: the small formatting
// helpers, the result prints of each command and the three failure prints.
// Every print appends to an Output; the program writes it out at the end, so
// each text is complete before any of it reaches the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/json.hpp"
#include "qorv-proto/reason_code.hpp"
#include "qorv-proto/response.hpp"
#include "qorv-proto/settings.hpp"
#include "qorv-proto/status.hpp"

namespace qorv::ctl {

// What one run prints: results on standard output, failures on standard
// error (in JSON mode as well).
struct Output {
  std::string out;
  std::string err;
};

// One compact JSON line with the members of every object in ascending byte
// order of their names (core::Json keeps its members name-ordered).
std::string json_line(const core::Json& object);

using proto::phase_text;
std::string caption_text(proto::TruthCaption caption);
std::string truth_text(const proto::Truth& truth);
std::string duration_text(std::uint64_t seconds);
std::string_view on_off_text(bool value);
std::string_view on_demand_text(proto::OnDemand value);
std::string_view dns_choice_text(proto::DnsChoice value);
std::string_view proof_phase_text(proto::ProofPhase value);

// Standard-alphabet base64 that ignores white space and "=" wherever they
// stand; absent when any other character is present.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Reads an environment variable; absent when not set.
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> process_env(const char* name);

// The two-letter region of the user's locale (LC_ALL, LC_ADDRESS, LANG; the
// first one set to something other than "C" or "POSIX" decides).
std::optional<std::string> region_from_locale(EnvLookup env = process_env);

// Failure prints; each returns the exit code the command ends with.
int print_service_error(Output& o, bool json, proto::ReasonCode code);         // 1
int print_unexpected_reply(Output& o, bool json, const proto::Response& reply);  // 1
int print_transport_error(Output& o, bool json, std::string_view message);      // 3

// Result prints (exit code 0).
void print_ok(Output& o, bool json, std::string_view action);
void print_status(Output& o, bool json, const proto::Status& status);
void print_settings(Output& o, bool json, const proto::TunnelSettings& settings);
void print_diagnostics(Output& o, bool json, const std::string& bundle);
void print_log(Output& o, bool json, const std::string& log);

}  // namespace qorv::ctl
