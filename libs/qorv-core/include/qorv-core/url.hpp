// WebSocket URLs taken apart: the one reader of "ws://" and "wss://" URLs,
// for the transport's dial, the mesh's sync and meet URLs and the host
// names the mesh resolves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::core {

// The host without the brackets of an IPv6 literal (empty when the URL
// names none), the port (the URL's, else 80 or 443 by scheme), the request
// target (path and query, "/" when empty; a fragment is dropped) and the
// Host header (the authority as written).
struct WebSocketUrl {
  bool secure = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target;
  std::string authority;
};

// None for another scheme, user information, a bad port or bad brackets.
std::optional<WebSocketUrl> parse_websocket_url(std::string_view url);

}  // namespace qorv::core
