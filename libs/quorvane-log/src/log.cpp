// Interim subscriber: INFO and above to standard error in the final line
// format. The filter, the rate limiter, address hiding and the log file are
// added behind the same interface.
#include "quorvane-log/log.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "qorv-core/encoding.hpp"

namespace qorv::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

void Value::append_to(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) out.append(v);
        else if constexpr (std::is_same_v<T, bool>) out.append(v ? "true" : "false");
        else if constexpr (std::is_same_v<T, Debug>) out.append(v.text);
        else out.append(fmt::format("{}", v));
      },
      v_);
}

bool enabled(const Callsite& site) { return site.level >= Level::info; }

void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {:<5} [APP] {}: {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(site.level), site.target, message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.name);
    line.push_back('=');
    f.value.append_to(line);
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string key_for_log(const std::array<std::uint8_t, 32>& key) {
  bool zero = true;
  for (auto b : key) zero = zero && b == 0;
  if (zero) return "<zero>";
  std::string b64 = core::base64_encode(key);
  return b64.substr(0, 4) + "\u2026" + b64.substr(b64.size() - 4);
}

}  // namespace qorv::log
