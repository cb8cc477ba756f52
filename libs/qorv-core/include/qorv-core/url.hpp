// URLs taken apart: the one reader of "http://", "https://", "ws://" and
// "wss://" URLs, for the transport's dial, the mesh's sync and meet URLs,
// the host names the mesh resolves and the support report's upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::core {

enum class UrlScheme : std::uint8_t { http, https, ws, wss };

// The host without the brackets of an IPv6 literal (empty when the URL
// names none), the port (the URL's, else 80 or 443 by scheme), the
// authority as written (the Host header), the path as written (empty when
// the URL has none), and the query and fragment without their "?" and "#"
// (none when absent, empty when written empty).
struct Url {
  UrlScheme scheme = UrlScheme::https;
  std::string host;
  std::uint16_t port = 0;
  std::string authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The request target: the path ("/" when empty) and the query.
  std::string target() const;
};

// None for another scheme (schemes are lower case), user information, a bad
// port or bad brackets.
std::optional<Url> parse_url(std::string_view url);

// A WebSocket URL: the target is Url::target() (a fragment is dropped).
struct WebSocketUrl {
  bool secure = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target;
  std::string authority;
};

// None for a scheme other than ws and wss, or what parse_url refuses.
std::optional<WebSocketUrl> parse_websocket_url(std::string_view url);

}  // namespace qorv::core
