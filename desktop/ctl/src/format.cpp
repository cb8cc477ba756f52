/*
 * Renders the daemon's answers and the failures of an exchange as text for qorvctl, either as
 * human-readable lines or as one compact JSON line. Every print appends to Output::out for results
 * or Output::err for failures, and each failure print returns the exit code that run_command
 * passes on. The enum-to-text helpers each end with a fallback after the switch for values outside
 * their enumerators. Two standalone helpers also live here: a lenient base64 decoder used on the
 * diagnostics bundle, and region_from_locale, which run_command uses when it writes settings.
 */
#include "format.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "qorv-core/text.hpp"

namespace qorv::ctl {

using core::Json;
using proto::ReasonCode;

namespace {

// Reason codes print as their proto text in both human and JSON output.
std::string code_text(ReasonCode code) { return std::string(proto::reason_code_text(code)); }

}  // namespace

// The trailing newline makes each JSON answer exactly one line of output.
std::string json_line(const Json& object) { return core::dump_compact(object) + "\n"; }

// none means there is no caption and is shown as "settled", the same text as the fallback after
// the switch.
std::string caption_text(proto::TruthCaption caption) {
  using C = proto::TruthCaption;
  switch (caption) {
    case C::none: return "settled";
    case C::reaching: return "reaching the server";
    case C::checking_both_ways: return "checking both ways";
    case C::checking_backup: return "checking a backup route";
    case C::slow: return "slow";
    case C::rechecking: return "re-checking";
    case C::trying_backup: return "trying a backup route";
    case C::trying_location: return "trying another location";
    case C::network_changed: return "network changed";
    case C::resume_on_own: return "resuming on its own";
  }
  return "settled";
}

std::string truth_text(const proto::Truth& truth) {
  using H = proto::TruthHeadline;
  switch (truth.headline) {
    case H::connecting: return fmt::format("connecting ({})", caption_text(truth.caption));
    case H::protected_: {
      const auto& p = truth.proof;
      // The age is cut to whole seconds: an evidence_age_ms of 2500 prints as "2s ago".
      std::string age = p.evidence_age_ms ? fmt::format("{}s", *p.evidence_age_ms / 1000) : std::string("just now");
      // answered and sent print as a fraction such as 3/4, and the backup flag picks the route
      // word.
      return fmt::format("protected (verified both ways {} ago, {}/{}, {})", age, p.answered, p.sent,
                         p.backup ? "backup" : "direct");
    }
    case H::reconnecting: return fmt::format("reconnecting ({})", caption_text(truth.caption));
    case H::waiting_for_network: return "waiting for network";
    case H::needs_you:
      // told names the reason when the daemon gave one; otherwise "unknown" is shown.
      return fmt::format("not getting through ({})", truth.told ? code_text(*truth.told) : std::string("unknown"));
  }
  return "";
}

// Splits whole seconds into the largest units: 3725 gives 1h 2m 5s, 125 gives 2m 5s and 45 gives
// 45s. A zero middle unit is still shown, as in 1h 0m 5s.
std::string duration_text(std::uint64_t s) {
  if (s >= 3600) return fmt::format("{}h {}m {}s", s / 3600, (s % 3600) / 60, s % 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string_view on_off_text(bool value) { return value ? "on" : "off"; }

std::string_view on_demand_text(proto::OnDemand value) {
  switch (value) {
    case proto::OnDemand::never: return "never";
    case proto::OnDemand::untrusted_wifi: return "untrusted-wifi";
    case proto::OnDemand::always: return "always";
  }
  return "never";
}

std::string_view dns_choice_text(proto::DnsChoice value) {
  using D = proto::DnsChoice;
  switch (value) {
    case D::automatic: return "automatic";
    case D::ad_guard: return "adguard";
    case D::ad_guard_family: return "adguard-family";
    case D::cloudflare_malware: return "cloudflare-malware";
    case D::cloudflare_family: return "cloudflare-family";
    case D::quad9: return "quad9";
    case D::custom: return "custom";
  }
  return "automatic";
}

std::string_view proof_phase_text(proto::ProofPhase value) {
  switch (value) {
    case proto::ProofPhase::unproven: return "unproven";
    case proto::ProofPhase::proving: return "proving";
    case proto::ProofPhase::proven: return "proven";
    case proto::ProofPhase::failed: return "failed";
  }
  return "unproven";
}

// Runs two passes. The first maps every character to its 6-bit value and skips white space and
// "=", so padding and its position never change the result. The second packs the values four at a
// time into three bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> values;
  values.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
    std::uint8_t v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return std::nullopt;
    values.push_back(v);
  }
  std::vector<std::uint8_t> out;
  out.reserve(values.size() / 4 * 3 + 3);
  std::size_t i = 0;
  // Four 6-bit values form a 24-bit group, the first in the top bits, and its high, middle and low
  // bytes are emitted. Values 19, 22, 5 and 46 give n 0x4D616E and bytes 0x4D, 0x61, 0x6E.
  for (; i + 4 <= values.size(); i += 4) {
    std::uint32_t n = (values[i] << 18) | (values[i + 1] << 12) | (values[i + 2] << 6) | values[i + 3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  // Leftover values give the whole bytes they cover: three values give two bytes, two give one.
  std::size_t rest = values.size() - i;
  if (rest == 3) {
    std::uint32_t n = (values[i] << 18) | (values[i + 1] << 12) | (values[i + 2] << 6);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
  } else if (rest == 2) {
    std::uint32_t n = (values[i] << 18) | (values[i + 1] << 12);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
  } else if (rest == 1) {
    out.push_back(static_cast<std::uint8_t>(values[i] << 2));
  }
  return out;
}

// The value is copied into the string, so later changes to the environment do not alter the
// result.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Variables are tried in order, and one that is unset, not valid UTF-8, "C" or "POSIX" is skipped.
// The first other one decides: the part after "@" and then after "." is cut off, and the two
// letters after "_" are upper-cased, so "de_at.UTF-8@euro" gives "AT". A deciding value without
// "_", or with anything but two ASCII letters after it, gives no region rather than falling
// through to the next variable.
std::optional<std::string> region_from_locale(EnvLookup env) {
  for (const char* name : {"LC_ALL", "LC_ADDRESS", "LANG"}) {
    auto value = env(name);
    if (!value) continue;
    if (!core::is_valid_utf8(*value)) continue;
    if (*value == "C" || *value == "POSIX") continue;
    std::string_view v = *value;
    v = v.substr(0, v.find('@'));
    v = v.substr(0, v.find('.'));
    auto us = v.find('_');
    if (us == std::string_view::npos) return std::nullopt;
    std::string_view cc = v.substr(us + 1);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (cc.size() != 2 || !letter(cc[0]) || !letter(cc[1])) return std::nullopt;
    std::string out(cc);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return std::nullopt;
}

// In JSON mode the failure is still written to err, as an object with an error member.
int print_service_error(Output& o, bool json, ReasonCode code) {
  if (json)
    o.err += json_line(Json{{"error", code_text(code)}});
  else
    o.err += "qorvctl: " + code_text(code) + "\n";
  return 1;
}

// JSON mode puts the reply's debug text in detail next to a fixed reason code.
int print_unexpected_reply(Output& o, bool json, const proto::Response& reply) {
  std::string message = "unexpected response from qorv-service: " + proto::debug_text(reply);
  if (json)
    o.err += json_line(Json{{"detail", message}, {"error", code_text(ReasonCode::NeSettingsRejected)}});
  else
    o.err += "qorvctl: " + message + "\n";
  return 1;
}

// Exit 3 separates an unreachable or broken connection from refusals by the service, which exit 1.
int print_transport_error(Output& o, bool json, std::string_view message) {
  if (json)
    o.err += json_line(Json{{"detail", std::string(message)}, {"error", code_text(ReasonCode::NeServiceUnavailable)}});
  else
    o.err += fmt::format("qorvctl: {}\n", message);
  return 3;
}

void print_ok(Output& o, bool json, std::string_view action) {
  if (json)
    o.out += json_line(Json{{"action", std::string(action)}, {"ok", true}});
  else
    o.out += fmt::format("{}\n", action);
}

// Human output leaves out absent fields. JSON keeps exit_city, reason and uptime_secs as null when
// absent, but omits location, smart and switching_from.
void print_status(Output& o, bool json, const proto::Status& s) {
  if (!json) {
    std::string t = "state: " + phase_text(s.state) + "\n";
    if (s.exit_city) t += "exit: " + *s.exit_city + "\n";
    if (s.uptime_secs) t += "uptime: " + duration_text(*s.uptime_secs) + "\n";
    t += "verdict: " + code_text(s.verdict) + "\n";
    if (s.smart) t += "smart: true\n";
    if (s.truth) {
      t += "truth: " + truth_text(*s.truth) + "\n";
      if (s.truth->offer_switch) t += "offer_switch: true\n";
    }
    o.out += t;
    return;
  }
  Json j = Json::object();
  j["exit_city"] = s.exit_city ? Json(*s.exit_city) : Json(nullptr);
  if (s.location) j["location"] = *s.location;
  // reason comes from the state's code only when the state carries one.
  j["reason"] = s.state.has_code() ? Json(code_text(s.state.code)) : Json(nullptr);
  if (s.smart) j["smart"] = true;
  j["state"] = phase_text(s.state);
  if (s.switching_from) j["switching_from"] = *s.switching_from;
  if (s.truth) {
    const auto& t = *s.truth;
    j["truth"] = Json{{"answered", t.proof.answered},
                      {"line", truth_text(t)},
                      {"offer_switch", t.offer_switch},
                      {"proof_phase", std::string(proof_phase_text(t.proof.phase))},
                      {"sent", t.proof.sent}};
  }
  j["uptime_secs"] = s.uptime_secs ? Json(*s.uptime_secs) : Json(nullptr);
  j["verdict"] = code_text(s.verdict);
  o.out += json_line(j);
}

// With the kill switch on, auto-connect shows as always while the stored choice is still reported,
// and JSON gives both as auto_connect and auto_connect_saved. Human text lists the three lists
// only when non-empty, while JSON always includes them.
void print_settings(Output& o, bool json, const proto::TunnelSettings& s) {
  std::string saved(on_demand_text(s.on_demand));
  if (!json) {
    std::string t;
    t += fmt::format("kill-switch: {}\n", on_off_text(s.kill_switch));
    t += fmt::format("allow-lan: {}\n", on_off_text(s.allow_local_network));
    t += fmt::format("block-ipv6: {}\n", on_off_text(s.block_ipv6));
    t += fmt::format("port-rotation: {}\n", on_off_text(s.port_rotation));
    if (s.kill_switch)
      t += fmt::format("auto-connect: always (forced by the kill switch; saved: {})\n", saved);
    else
      t += fmt::format("auto-connect: {}\n", saved);
    t += fmt::format("dns: {}\n", dns_choice_text(s.dns));
    if (!s.custom_dns.empty()) t += "custom-dns: " + core::join(s.custom_dns, ", ") + "\n";
    if (!s.trusted_networks.empty()) t += "trusted-networks: " + core::join(s.trusted_networks, ", ") + "\n";
    if (!s.split_tunnel_exclude.empty()) t += "split-tunnel-exclude: " + core::join(s.split_tunnel_exclude, ", ") + "\n";
    t += fmt::format("start-with-os: {}\n", on_off_text(s.start_with_os));
    o.out += t;
    return;
  }
  Json j = Json::object();
  j["allow_lan"] = s.allow_local_network;
  j["auto_connect"] = s.kill_switch ? std::string("always") : saved;
  j["auto_connect_saved"] = saved;
  j["block_ipv6"] = s.block_ipv6;
  j["custom_dns"] = s.custom_dns;
  j["dns"] = std::string(dns_choice_text(s.dns));
  j["kill_switch"] = s.kill_switch;
  j["port_rotation"] = s.port_rotation;
  j["split_tunnel_exclude"] = s.split_tunnel_exclude;
  j["start_with_os"] = s.start_with_os;
  j["trusted_networks"] = s.trusted_networks;
  o.out += json_line(j);
}

// The report counts as decoded only when the text is valid base64 and the bytes are valid UTF-8.
// Otherwise human output shows the raw text and JSON sets decoded to null, and JSON always keeps
// the original under base64.
void print_diagnostics(Output& o, bool json, const std::string& bundle) {
  std::optional<std::string> report;
  if (auto bytes = decode_base64(bundle); bytes && core::is_valid_utf8(*bytes))
    report.emplace(bytes->begin(), bytes->end());
  if (json) {
    o.out += json_line(Json{{"base64", bundle}, {"decoded", report ? Json(*report) : Json(nullptr)}});
  } else if (report) {
    o.out += *report;
  } else {
    o.out += "(undecodable bundle, showing raw base64)\n" + bundle + "\n";
  }
}

// Human output prints the log as received, with no newline added.
void print_log(Output& o, bool json, const std::string& log) {
  if (json)
    o.out += json_line(Json{{"log", log}});
  else
    o.out += log;
}

}  // namespace qorv::ctl
