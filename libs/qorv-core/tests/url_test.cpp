// The URL reader: what each part of a URL becomes, and the URLs it refuses,
// in general and as a WebSocket URL.
#include <gtest/gtest.h>

#include "qorv-core/url.hpp"

namespace qorv::core {
namespace {

// wss defaults to port 443 and ws to 80; the target is the path plus the query, with "/" standing
// in for an empty path, and the fragment is dropped. The authority keeps the brackets and any
// written port, even a default one, and an empty host is accepted.
TEST(WebSocketUrl, TakesTheUrlApart) {
  struct Case {
    std::string_view url;
    bool ok;
    bool secure = false;
    std::string_view host = "", target = "", authority = "";
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"wss://push.example/v1/s?id=1", true, true, "push.example", "/v1/s?id=1", "push.example", 443},
      {"ws://push.example", true, false, "push.example", "/", "push.example", 80},
      {"wss://[2001:db8::1]:8443/p#frag", true, true, "2001:db8::1", "/p", "[2001:db8::1]:8443", 8443},
      {"wss://10.0.0.1:9?q", true, true, "10.0.0.1", "/?q", "10.0.0.1:9", 9},
      {"wss://10.0.0.1", true, true, "10.0.0.1", "/", "10.0.0.1", 443},
      {"wss://meet.example:443/relay", true, true, "meet.example", "/relay", "meet.example:443", 443},
      {"ws://[::1]:8443?x", true, false, "::1", "/?x", "[::1]:8443", 8443},
      {"wss:///path", true, true, "", "/path", "", 443},
      {"wss://:443/", true, true, "", "/", ":443", 443},
      {"https://push.example/", false},
      {"meet.example/relay", false},
      {"wss://user@push.example/", false},
      {"wss://push.example:0/", false},
      {"wss://push.example:65536/", false},
      {"wss://push.example:/", false},
      {"wss://[2001:db8::1/", false},
      {"wss://[2001:db8::1]x/", false},
  };
  // Refused cases only set url and ok, so the part checks are skipped for them.
  for (const auto& c : cases) {
    auto u = parse_websocket_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->secure, c.secure) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
}

// The path stays empty when absent, but target() supplies "/"; query and fragment are optional, so
// a bare "?" or "#" gives an empty string rather than nullopt.
TEST(Url, KeepsEachPartAsWritten) {
  using S = UrlScheme;
  using O = std::optional<std::string>;
  struct Case {
    std::string_view url;
    bool ok;
    S scheme = S::https;
    std::string_view host = "", authority = "", path = "";
    O query = std::nullopt, fragment = std::nullopt;
    std::uint16_t port = 0;
    std::string_view target = "";
  };
  // The fragment begins at the first '#', so "?x" after it belongs to the fragment, and a '/'
  // after '#' never starts a path.
  const Case cases[] = {
      {"https://api.example/v1/up?a=1&b=/c#part?x", true, S::https, "api.example", "api.example", "/v1/up", "a=1&b=/c",
       "part?x", 443, "/v1/up?a=1&b=/c"},
      {"http://api.example:8080", true, S::http, "api.example", "api.example:8080", "", O{}, O{}, 8080, "/"},
      {"http://api.example/", true, S::http, "api.example", "api.example", "/", O{}, O{}, 80, "/"},
      {"https://api.example?q", true, S::https, "api.example", "api.example", "", "q", O{}, 443, "/?q"},
      {"https://api.example/p?#", true, S::https, "api.example", "api.example", "/p", "", "", 443, "/p?"},
      {"https://api.example#f/p", true, S::https, "api.example", "api.example", "", O{}, "f/p", 443, "/"},
      {"https://[2001:db8::1]:443/p", true, S::https, "2001:db8::1", "[2001:db8::1]:443", "/p", O{}, O{}, 443, "/p"},
      {"wss://push.example/s", true, S::wss, "push.example", "push.example", "/s", O{}, O{}, 443, "/s"},
      {"ws://push.example/s", true, S::ws, "push.example", "push.example", "/s", O{}, O{}, 80, "/s"},
      {"HTTPS://api.example/", false},
      {"ftp://api.example/", false},
      {"https://user@api.example/", false},
      {"https://api.example:0443x/", false},
      {"https://api.example:/", false},
      {"https://[::1/", false},
  };
  // Uppercase schemes and any scheme other than http, https, ws and wss are refused, as are user
  // info, a port with a non-digit, and an empty port.
  for (const auto& c : cases) {
    auto u = parse_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->query, c.query) << c.url;
    EXPECT_EQ(u->fragment, c.fragment) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target(), c.target) << c.url;
  }
}

}  // namespace
}  // namespace qorv::core
