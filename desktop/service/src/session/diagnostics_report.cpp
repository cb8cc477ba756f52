/*
 * Parses the service log and turns it, together with a status, into two reports. log_lines splits
 * the text and strips carriage returns. read_log_codes reads each line as "stamp level message"
 * and keeps every code= word of a known family, with the line's time and severity. build_ask_diag
 * groups those entries into JSON alongside the status fields, and build_diagnostics_bundle puts a
 * status header in front of the log's last 200 lines. None of the helpers keeps state between
 * calls.
 */
#include "session/diagnostics_report.hpp"

#include <algorithm>
#include <map>

#include "qorv-core/clock.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

namespace {

// Limits: 200 log lines in the bundle, the last 8 codes in recent_codes, 16 distinct codes in
// health and 15 event groups; any count above 9999 is reported as 9999.
constexpr std::size_t kBundleLines = 200;
constexpr std::size_t kRecentCodes = 8;
constexpr std::size_t kHealthCodes = 16;
constexpr std::size_t kEventGroups = 15;
constexpr std::uint64_t kCountCap = 9999;

// The log's lines, a carriage return that ends one removed.
std::vector<std::string_view> log_lines(std::string_view text) {
  auto lines = core::split_lines(text);
  for (auto& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  return lines;
}

// An empty view gives true, but read_time_stamp only passes fixed-width fields of two or four
// characters.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only. With at most four digits here, the result cannot overflow.
unsigned number(std::string_view s) {
  unsigned n = 0;
  for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

// "YYYY-MM-DDTHH:MM:SSZ", read without range checks.
std::optional<std::int64_t> read_time_stamp(std::string_view t) {
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  const std::string_view year = t.substr(0, 4), month = t.substr(5, 2), day = t.substr(8, 2), hour = t.substr(11, 2),
                         minute = t.substr(14, 2), second = t.substr(17, 2);
  for (auto f : {year, month, day, hour, minute, second})
    if (!digits(f)) return std::nullopt;
  // Days since the epoch times 86400, plus the clock: 03:04:05 adds 3*3600 + 4*60 + 5 = 11045
  // seconds.
  return core::days_from_civil(number(year), number(month), number(day)) * 86400 +
         std::int64_t{number(hour)} * 3600 + std::int64_t{number(minute)} * 60 + number(second);
}

// The name after the first dot may hold only lowercase letters and underscores. So "net.blocked"
// passes, while "net.x" (too short), "net.Blocked" and "net.a.b" fail.
bool is_code(std::string_view text) {
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view family = text.substr(0, dot), name = text.substr(dot + 1);
  if (family != "net" && family != "cp" && family != "session" && family != "ne") return false;
  if (name.size() < 2 || name.size() > 40) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// These are prefix matches, so any code that begins with "net.working" also counts as info. Every
// code that is not listed here is warn.
std::string_view health_severity(std::string_view code) {
  if (code.starts_with("net.working") || code.starts_with("net.idle")) return "info";
  if (code.starts_with("net.blocked") || code.starts_with("net.mtu_blackhole") || code.starts_with("session.revoked"))
    return "error";
  return "warn";
}

// Lower bounds are exclusive: 59 gives lt_1m and 60 gives lt_10m. A negative age, from a stamp
// ahead of now, also gives lt_1m.
std::string_view age_name(std::int64_t age) {
  if (age < 60) return "lt_1m";
  if (age < 600) return "lt_10m";
  if (age < 3600) return "lt_1h";
  if (age < 86400) return "lt_24h";
  return "older";
}

std::string_view connection_state(SessionPhase::Kind k) {
  switch (k) {
    case Phase::Idle:
    case Phase::Stopping:
      return "disconnected";
    case Phase::Preparing:
    case Phase::Authorizing:
    case Phase::Handshaking:
      return "connecting";
    case Phase::Connected:
    case Phase::Degraded:
    case Phase::Blocked:
      return "connected";
    case Phase::Reasserting:
      return "reasserting";
    case Phase::Revoked:
    case Phase::Failed:
      return "failed";
  }
  // Reached only for a kind value outside the cases listed above.
  return "disconnected";
}

// Idle, Stopping, Revoked and Failed give false, so the summary's session member is null for them.
bool has_session(SessionPhase::Kind k) {
  return k == Phase::Preparing || k == Phase::Authorizing || k == Phase::Handshaking || k == Phase::Connected ||
         k == Phase::Reasserting || k == Phase::Degraded || k == Phase::Blocked;
}

std::uint64_t capped(std::uint64_t n) { return n < kCountCap ? n : kCountCap; }

}  // namespace

std::string build_diagnostics_bundle(const proto::Status& status, std::string_view log_text,
                                     const std::optional<std::string>& location) {
  // The state as `qorvctl status` prints it; the city and the uptime only
  // while a live session has them, the location while the session aims at one.
  std::string out = "state: " + proto::phase_text(status.state) + "\n";
  out += "verdict: " + std::string(proto::reason_code_text(status.verdict)) + "\n";
  if (status.exit_city) out += "exit_city: " + *status.exit_city + "\n";
  if (status.uptime_secs) out += "uptime_secs: " + std::to_string(*status.uptime_secs) + "\n";
  if (location) out += "location: " + *location + "\n";
  auto lines = log_lines(log_text);
  // With 250 lines, first is 50 and the last 200 are kept. With 200 or fewer, all of them are
  // kept.
  const std::size_t first = lines.size() > kBundleLines ? lines.size() - kBundleLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size()) out += '\n';
  }
  // This ends the last line, so every kept line ends with a line feed. With no lines, only a bare
  // line feed follows the header.
  out += '\n';
  return out;
}

std::vector<LogCode> read_log_codes(std::string_view log_text) {
  std::vector<LogCode> entries;
  for (std::string_view line : log_lines(log_text)) {
    std::size_t s1 = line.find(' ');
    if (s1 == std::string_view::npos) continue;
    std::size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) continue;
    // The stamp runs up to the first space and the level up to the second, where it is trimmed.
    // The rest of the line is the message.
    std::string_view stamp = line.substr(0, s1), level = core::trim(line.substr(s1 + 1, s2 - s1 - 1)),
                     message = line.substr(s2 + 1);
    // A panic line gives no entries, even when it carries code= words.
    if (message.find("PANIC: ") != std::string_view::npos) continue;
    auto at = read_time_stamp(stamp);
    if (!at) continue;
    // Any level other than ERROR or WARN counts as info.
    std::string_view severity = level == "ERROR" ? "error" : level == "WARN" ? "warn" : "info";
    for (std::string_view word : core::split_whitespace(message))
      if (word.starts_with("code=") && is_code(word.substr(5)))
        entries.push_back(LogCode{std::string(word.substr(5)), severity, *at});
  }
  return entries;
}

std::string build_ask_diag(const AskDiagInput& in) {
  const proto::Status& status = *in.status;
  const auto entries = read_log_codes(in.log_text);
  core::Json j = core::Json::object();
  j["access_method"] = status.access == proto::AccessKind::relay ? "relay" : "direct";
  j["app_version"] = std::string(in.app_version);
  j["connection_state"] = connection_state(status.state.kind);

  // Newest first, grouped by code, severity and age.
  core::Json events = core::Json::array();
  {
    struct Group {
      std::string code;
      std::string_view level, age;
      std::uint64_t count = 0;
    };
    std::vector<Group> groups;
    // Entries are walked from the newest, so the groups come out ordered by their latest
    // occurrence. Every entry is counted, even those past the 15 groups that get emitted.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      std::string_view age = age_name(in.now_unix - it->at);
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
        return g.code == it->code && g.level == it->severity && g.age == age;
      });
      if (g == groups.end()) groups.push_back(Group{it->code, it->severity, age, 1});
      else ++g->count;
    }
    for (std::size_t i = 0; i < groups.size() && i < kEventGroups; ++i)
      events.push_back(core::Json{{"age", groups[i].age}, {"code", groups[i].code}, {"count", capped(groups[i].count)},
                                  {"level", groups[i].level}});
  }
  j["events"] = std::move(events);

  // Codes by count, the one first met latest first.
  core::Json health = core::Json::array();
  {
    std::vector<std::string> order;
    std::map<std::string, std::uint64_t> counts;
    for (const auto& e : entries)
      if (counts[e.code]++ == 0) order.push_back(e.code);
    std::size_t taken = 0;
    // taken advances together with it, so at most 16 codes are emitted.
    for (auto it = order.rbegin(); it != order.rend() && taken < kHealthCodes; ++it, ++taken)
      health.push_back(core::Json{{"code", *it}, {"count", capped(counts[*it])}, {"severity", health_severity(*it)}});
  }
  j["health"] = std::move(health);

  j["hops"] = in.hops;
  // A negative clock clamps to 0. 7200 seconds gives bucket 2.
  j["hour_bucket"] = (in.now_unix > 0 ? in.now_unix : 0) / 3600;
  j["market"] = nullptr;
  j["os_version"] = std::string(in.os_version);
  j["platform"] = "linux";
  core::Json recent = core::Json::array();
  // The last eight entries are listed oldest first, and repeats are kept.
  for (std::size_t i = entries.size() > kRecentCodes ? entries.size() - kRecentCodes : 0; i < entries.size(); ++i)
    recent.push_back(entries[i].code);
  j["recent_codes"] = std::move(recent);
  if (has_session(status.state.kind)) {
    std::string_view age = "none";
    // 119 seconds gives lt_2m, 120 gives lt_10m, and 600 or more gives gt_10m.
    if (in.handshake_age_secs) age = *in.handshake_age_secs < 120 ? "lt_2m" : *in.handshake_age_secs < 600 ? "lt_10m" : "gt_10m";
    j["session"] = core::Json{{"handshake_age", age}};
  } else {
    j["session"] = nullptr;
  }
  j["transport"] = "wg";
  j["v"] = 2;
  j["verdicts"] = core::Json::array();
  return j.dump();
}

}  // namespace qorv::service::session
