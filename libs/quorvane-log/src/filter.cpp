/*
 * Turns the log-filter variable's text into a list of directives and decides, per level and
 * target, whether an event passes. from_env_value puts the two fixed WARN caps first, then appends
 * the parsed pieces, or a lone catch-all INFO on any failure. It stable-sorts the list by target
 * length, longest first. allows takes the first directive whose target is a character prefix of
 * the event's target, so the most specific target decides, and for equal targets the cap added
 * first wins.
 */
#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "qorv-core/text.hpp"
#include "quorvane-log/subscriber.hpp"

namespace qorv::log {
namespace {

constexpr int kOff = 5;

std::optional<int> parse_level(std::string_view s) {
  std::string lower(s);
  // ASCII-only lowercasing, so "WARN" and "Warn" both give 3; the numbers follow Level's order,
  // trace 0 up to error 4.
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<Filter::Directive> Filter::parse_directive(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq != std::string_view::npos) {
    auto target = piece.substr(0, eq);
    auto level = parse_level(piece.substr(eq + 1));
    if (!valid_target(target) || !level) return std::nullopt;
    return Directive{std::string(target), *level};
  }
  if (auto level = parse_level(piece)) return Directive{"", *level};
  // A bare target allows every level (minimum 0); a word that is also a level name is read as a
  // level first.
  if (valid_target(piece)) return Directive{std::string(piece), 0};
  return std::nullopt;
}

Filter Filter::from_env_value(const char* value) {
  Filter f;
  // The fixed caps first: among directives for the same target, the first wins.
  for (std::string_view fixed : {kHttpLibraryTarget, kTlsLibraryTarget}) {
    auto d = parse_directive(std::string(fixed) + "=warn");
    if (!d) {
      std::fputs("static directive parses\n", stderr);
      std::abort();
    }
    f.directives_.push_back(*d);
  }
  std::vector<Directive> parsed;
  bool fallback = value == nullptr || !core::is_valid_utf8(value);
  if (!fallback) {
    std::string_view rest(value);
    while (true) {
      auto comma = rest.find(',');
      auto piece = core::trim(rest.substr(0, comma), " \t");
      if (!piece.empty()) {
        auto d = parse_directive(piece);
        if (!d) {
          fallback = true;
          break;
        }
        parsed.push_back(*d);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // One bad piece discards every good one: "trace,x=bogus" leaves only INFO for all targets.
  if (fallback) parsed = {Directive{"", 2}};
  f.directives_.insert(f.directives_.end(), parsed.begin(), parsed.end());
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

bool Filter::allows(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The catch-all has length 0 and sorts last, so it decides only when no named target matched;
    // when there is no catch-all (empty value), an unmatched target is refused.
    if (d.target.empty() || target.starts_with(d.target)) return static_cast<int>(level) >= d.min_level;
  }
  return false;
}

}  // namespace qorv::log
