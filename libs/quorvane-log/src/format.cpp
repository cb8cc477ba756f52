// Line body, address hiding and time stamps.
#include <arpa/inet.h>

#include <ctime>

#include "quorvane-log/subscriber.hpp"

namespace qorv::log {

std::string_view tag_text(LogTag tag) {
  switch (tag) {
    case LogTag::app: return "APP";
    case LogTag::ne: return "NE";
    case LogTag::net: return "NET";
    case LogTag::ctrl: return "CTRL";
  }
  // Reached only for a value outside the four enumerators.
  return "APP";
}

namespace {

// Returns the text from pos up to the next "::" or the end, and moves pos past that separator; at
// the end pos becomes s.size().
std::string_view segment(std::string_view s, std::size_t& pos) {
  auto end = s.find("::", pos);
  std::string_view seg = s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? s.size() : end + 2;
  return seg;
}

void tag_and_name(std::string_view target, LogTag& tag, std::string_view& name) {
  std::size_t pos = 0;
  std::string_view first = segment(target, pos);
  // Only "qorv::<tag>..." takes its tag from the second segment: "qorv::net::noise" gives NET and
  // "noise", and "qorv::app" gives APP with no name.
  if (target.starts_with("qorv::")) {
    std::size_t p2 = 6;
    std::string_view second = segment(target, p2);
    std::optional<LogTag> t;
    if (second == "app") t = LogTag::app;
    else if (second == "ne") t = LogTag::ne;
    else if (second == "net") t = LogTag::net;
    else if (second == "ctrl") t = LogTag::ctrl;
    if (t) {
      tag = *t;
      name = p2 < target.size() ? segment(target, p2) : std::string_view();
      return;
    }
  }
  // Any other target falls back to its first segment: "qorv::core::state" gives APP and "qorv",
  // and "quorvane_mesh::rt" gives APP and "mesh".
  tag = first == "quorvane_quantum" ? LogTag::net : LogTag::app;
  name = first;
  if (name.starts_with("quorvane_")) name.remove_prefix(9);
}

// Hyphens, underscores, commas and "=" end a token, so "peer=fd00::1/128,x" yields the token
// "fd00::1/128".
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
         c == ':' || c == '[' || c == ']';
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_port(std::string_view s) {
  if (!all_digits(s)) return false;
  std::size_t i = 0;
  while (i + 1 < s.size() && s[i] == '0') ++i;  // leading zeros do not count
  s.remove_prefix(i);
  if (s.size() > 5) return false;
  return std::stoul(std::string(s)) <= 65535;
}

bool is_ip4(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  std::string z(s);
  in_addr a;
  return inet_pton(AF_INET, z.c_str(), &a) == 1;
}

bool is_ip6(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  std::string z(s);
  in6_addr a;
  return inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

constexpr std::string_view kEllipsis = "\u2026";

void rewrite_token(std::string_view tok, std::string& out) {
  std::string_view cand = tok, suffix;
  if (auto slash = tok.find('/'); slash != std::string_view::npos && all_digits(tok.substr(slash + 1))) {
    cand = tok.substr(0, slash);
    suffix = tok.substr(slash);
  }
  // Socket addresses: a.b.c.d:port, [v6]:port.
  if (!cand.empty() && cand.front() == '[') {
    auto close = cand.find("]:");
    // Brackets are accepted only with a port: the text between "[" and "]:" must be IPv6, and the
    // rest must be a port.
    if (close != std::string_view::npos && is_ip6(cand.substr(1, close - 1)) && is_port(cand.substr(close + 2))) {
      out.append("ip6").append(kEllipsis).append(":").append(cand.substr(close + 2)).append(suffix);
      return;
    }
  } else if (auto colon = cand.rfind(':'); colon != std::string_view::npos) {
    if (is_ip4(cand.substr(0, colon)) && is_port(cand.substr(colon + 1))) {
      out.append("ip4").append(kEllipsis).append(":").append(cand.substr(colon + 1)).append(suffix);
      return;
    }
  }
  if (is_ip4(cand)) {
    out.append("ip4").append(kEllipsis).append(suffix);
  } else if (is_ip6(cand)) {
    out.append("ip6").append(kEllipsis).append(suffix);
  } else {
    out.append(tok);
  }
}

}  // namespace

std::string format_body(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  LogTag tag;
  std::string_view name;
  tag_and_name(target, tag, name);
  std::string body;
  body.reserve(8 + name.size() + message.size() + fields.size() * 24);
  body.push_back('[');
  body.append(tag_text(tag));
  body.append("] ");
  if (!name.empty()) body.append(name).append(": ");
  body.append(message);
  bool first = true;
  for (const auto& f : fields) {
    if (first) {
      // An empty message adds no space before the first field: "[APP] qorv_service: peer=abc".
      if (!message.empty()) body.push_back(' ');
      first = false;
    } else {
      body.push_back(' ');
    }
    body.append(f.name);
    body.push_back('=');
    f.value.append_to(body);
  }
  return body;
}

std::string hide_addresses(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 8);
  std::size_t i = 0;
  while (i < body.size()) {
    if (!is_token_char(body[i])) {
      out.push_back(body[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < body.size() && is_token_char(body[j])) ++j;
    std::string_view tok = body.substr(i, j - i);
    // Only tokens with a digit or a colon can be addresses.
    if (tok.find_first_of("0123456789:") == std::string_view::npos) {
      out.append(tok);
    } else {
      // A sentence can put "." or ":" right after an address ("to 10.0.0.1: refused");
      // when the whole token is no address, try again without that trailing run, so
      // punctuation never keeps an address visible.
      std::string whole;
      rewrite_token(tok, whole);
      std::size_t keep = tok.find_last_not_of(".:");
      if (whole == tok && keep != std::string_view::npos && keep + 1 < tok.size()) {
        std::string head;
        rewrite_token(tok.substr(0, keep + 1), head);
        out.append(head);
        out.append(tok.substr(keep + 1));
      } else {
        out.append(whole);
      }
    }
    i = j;
  }
  return out;
}

std::string format_timestamp(std::int64_t unix_seconds) {
  // Negative times clamp to the epoch; gmtime_r converts in UTC, so -5 and 0 give the same text.
  if (unix_seconds < 0) unix_seconds = 0;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A failed snprintf (negative n) gives an empty string.
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace qorv::log
