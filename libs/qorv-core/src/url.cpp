/*
 * Parses absolute http, https, ws and wss URLs into a Url by cutting the text from the right end
 * inward: scheme prefix, then fragment, then query, then path, then splitting what is left (the
 * authority) into host and port. A port missing from the text takes the scheme's default from
 * kSchemes. parse_websocket_url runs parse_url, keeps only ws and wss results, and uses target()
 * as the request path.
 */
#include "qorv-core/url.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace qorv::core {

namespace {

struct SchemeText {
  std::string_view prefix;
  UrlScheme scheme;
  std::uint16_t default_port;
};

constexpr std::array<SchemeText, 4> kSchemes = {{
    {"https://", UrlScheme::https, 443},
    {"http://", UrlScheme::http, 80},
    {"wss://", UrlScheme::wss, 443},
    {"ws://", UrlScheme::ws, 80},
}};

}  // namespace

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  return out;
}

std::optional<Url> parse_url(std::string_view url) {
  Url out;
  const SchemeText* scheme = nullptr;
  for (const auto& s : kSchemes)
    if (url.starts_with(s.prefix)) {
      scheme = &s;
      break;
    }
  if (!scheme) return std::nullopt;
  out.scheme = scheme->scheme;
  url.remove_prefix(scheme->prefix.size());
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (auto question = url.find('?'); question != std::string_view::npos) {
    out.query = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }
  // The authority runs to the first '/', or to the end when there is none, which leaves the path
  // empty.
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) out.path = std::string(url.substr(slash));
  // Any '@' (user info) refuses the whole URL.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  out.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // Bracketed IPv6 host: "[::1]:8080" gives host "::1" and port "8080"; after ']' only nothing or
  // ':' plus a non-empty port may follow.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  out.host = std::string(host);
  out.port = scheme->default_port;
  // from_chars takes only decimal digits, so "+80" fails, "0080" reads as 80, and 0 or anything
  // above 65535 is refused.
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::optional<WebSocketUrl> parse_websocket_url(std::string_view url) {
  auto u = parse_url(url);
  if (!u || (u->scheme != UrlScheme::ws && u->scheme != UrlScheme::wss)) return std::nullopt;
  return WebSocketUrl{u->scheme == UrlScheme::wss, std::move(u->host), u->port, u->target(), std::move(u->authority)};
}

}  // namespace qorv::core
