/*
 * Tests the tables that describe backend hosts and API requests. backend_hosts gives each role its
 * host, authority, front slot and fallback flag, and build_api_request turns an endpoint number
 * into a RequestSpec. classify_api_request maps host, method and path back to that number, or to
 * 255 when nothing matches. The file also covers version codes, platform rules, and the text
 * checks that keep control characters out of request paths and header values.
 */
#include <gtest/gtest.h>

#include "qorv-client/http_text.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/build_config.hpp"

using namespace qorv::client;
namespace bc = qorv::build_config;

TEST(BackendHosts, TableOfRoles) {
  const auto& t = backend_hosts();
  // Role 0 is the API host, reached on port 443. Role 6, the mirror, has an empty authority.
  EXPECT_EQ(t[0].host, bc::backend_host_api);
  EXPECT_EQ(t[0].authority, std::string(bc::backend_host_api) + ":443");
  EXPECT_EQ(t[6].host, bc::backend_host_mirror);
  EXPECT_EQ(t[6].authority, "");
  // Slot 255 marks the roles without a front slot (2 and 6). Only roles 0 and 3 allow fallback.
  const std::uint8_t slots[] = {0, 1, 255, 2, 3, 4, 255};
  for (std::uint8_t i = 0; i < 7; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(t[i].role), i);
    EXPECT_EQ(t[i].front_slot, slots[i]);
    EXPECT_EQ(t[i].fallback_allowed, i == 0 || i == 3);
  }
  // Authorities are looked up by host, and an unknown host gives no value. Lookup is
  // case-sensitive, so a host with an uppercased first letter finds nothing.
  EXPECT_EQ(backend_authority_for_host(bc::backend_host_route), std::string(bc::backend_host_route) + ":443");
  EXPECT_EQ(backend_authority_for_host(bc::backend_host_mirror), "");
  EXPECT_FALSE(backend_authority_for_host("example.org"));
  std::string upper(bc::backend_host_api);
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  EXPECT_EQ(backend_host_lookup(upper), nullptr);
}

TEST(RequestTable, RowsAndTheirClassification) {
  auto health = build_api_request(7);
  // Endpoint 7 is the health request, with a 64-byte answer cap.
  EXPECT_EQ(health.answer_cap, 64u);
  EXPECT_EQ(health.retry_class, RetryClass::health);
  // Endpoints 40 and 41 have no timeout.
  EXPECT_FALSE(build_api_request(40).timeout_ms);
  EXPECT_FALSE(build_api_request(41).timeout_ms);
  // Full specs compare timeout, host, method, path, answer cap, signing flag and retry class.
  // Endpoint 4 uses '*' for method and path, so any request to the sync host classifies as 4.
  EXPECT_EQ(build_api_request(27), (RequestSpec{30000, bc::backend_host_api, "POST", "/v1/ask/turn", 131072, true, RetryClass::again}));
  EXPECT_EQ(build_api_request(38), (RequestSpec{8000, bc::backend_host_session, "POST", "/v1/connect", 65536, false, RetryClass::once_per_route}));
  EXPECT_EQ(build_api_request(4), (RequestSpec{6000, bc::backend_host_sync, "*", "*", 65536, false, RetryClass::fresh_route}));
  EXPECT_EQ(build_api_request(42).answer_cap, 1048576u);
  // Every concrete row classifies back to its own number.
  for (ApiEndpoint e : api_endpoints()) {
    auto req = build_api_request(e);
    if (e <= 6 || e == 39) continue;
    EXPECT_EQ(classify_api_request(req.host, req.method, req.path), e) << int(e);
    // Signing applies to every API-host endpoint except 7.
    EXPECT_EQ(req.signed_request, req.host == bc::backend_host_api && e != 7) << int(e);
  }
  // There are 37 endpoints in all, while numbers reach at least 45, so the numbering has gaps.
  EXPECT_EQ(api_endpoints().size(), 37u);
}

TEST(RequestTable, ClassifyEdgeCases) {
  const auto api = bc::backend_host_api, sess = bc::backend_host_session, cat = bc::backend_host_catalog,
             mirror = bc::backend_host_mirror;
  // A query string does not stop a path from matching. /v1/me classifies as 0 for both GET and a
  // lowercase post.
  EXPECT_EQ(classify_api_request(api, "GET", "/v1/access/edges?x=1"), 37);
  EXPECT_EQ(classify_api_request(api, "GET", "/v1/me"), 0);
  EXPECT_EQ(classify_api_request(api, "post", "/v1/me"), 0);
  EXPECT_EQ(classify_api_request(sess, "GET", "/healthz"), 7);
  // A session path with an empty id or an id containing a slash falls to 1, and a single-segment
  // id gives 39.
  EXPECT_EQ(classify_api_request(sess, "GET", "/v1/session//ws"), 1);
  EXPECT_EQ(classify_api_request(sess, "GET", "/v1/session/a/b/ws"), 1);
  EXPECT_EQ(classify_api_request(sess, "GET", "/v1/session/abc/ws"), 39);
  // POST to the catalog path on the catalog host still gives 2. The mirror's catalog path gives 6
  // and its signature path gives 43.
  EXPECT_EQ(classify_api_request(cat, "POST", "/v3/catalog.json"), 2);
  EXPECT_EQ(classify_api_request(cat, "GET", "/v1/tokens/epochs.sig"), 45);
  EXPECT_EQ(classify_api_request(mirror, "GET", "/v3/catalog.json"), 6);
  EXPECT_EQ(classify_api_request(mirror, "GET", "/qorv-catalog/v3/catalog.json.sig"), 43);
  EXPECT_EQ(classify_api_request(bc::backend_host_sync, "DELETE", "/anything"), 4);
  EXPECT_EQ(classify_api_request(bc::backend_host_report, "POST", "/v1/support/report"), 40);
  EXPECT_EQ(classify_api_request(bc::backend_host_route, "GET", "/v1/route/batch"), 5);
  EXPECT_EQ(classify_api_request("example.org", "GET", "/healthz"), 255);
  EXPECT_FALSE(catalog_path_endpoint("GET", "/v3/catalog.json", true));
}

TEST(Versions, CodesAndRules) {
  // Each dotted part gets its own weight: major times 10000, minor times 100, then patch, so
  // 1.1.15 gives 10000+100+15=10115. A missing or non-numeric part counts as 0, so 1.x.3 gives
  // 10003.
  EXPECT_EQ(version_code("1.1.15"), 10115u);
  EXPECT_EQ(version_code("2"), 20000u);
  EXPECT_EQ(version_code("1.x.3"), 10003u);
  EXPECT_EQ(version_code(""), 0u);
  EXPECT_EQ(client_version_code(), version_code(bc::version));

  // A rule reads kind:platform:low-high with both ends inclusive, and only desktop rules match
  // here.
  std::vector<std::string> rules = {"desktop:linux:10100-10115"};
  EXPECT_TRUE(platform_version_rule_matches(rules, "linux", 10115));
  EXPECT_TRUE(platform_version_rule_matches(rules, "linux", 10100));
  EXPECT_FALSE(platform_version_rule_matches(rules, "linux", 10116));
  EXPECT_FALSE(platform_version_rule_matches(rules, "mac", 10110));
  // Refused: another kind, a missing low end, a missing high end, a lone sign, a bound above 32
  // bits, an inner space and a rule with no range.
  for (const char* r : {"mobile:linux:0-99999", "desktop:linux:-5", "desktop:linux:1-", "desktop:linux:+-9",
                        "desktop:linux:1-4294967296", "desktop:linux:1 -9", "desktop:linux"})
    EXPECT_FALSE(platform_version_rule_matches(std::vector<std::string>{r}, "linux", 5)) << r;
  // A malformed rule is skipped without stopping a later one from matching, and a leading plus is
  // accepted on each bound.
  EXPECT_TRUE(platform_version_rule_matches(std::vector<std::string>{"junk", "desktop:linux:+1-+9"}, "linux", 5));
}

TEST(RequestText, PathsAndHeaderValuesCannotSplitARequest) {
  // Unreserved characters pass through. Everything else, including slash, query and fragment
  // marks, CR, LF, space and NUL, is percent-encoded in uppercase hex, so the id stays a single
  // path segment.
  EXPECT_EQ(session_ws_path("abc-1_2.3~"), "/v1/session/abc-1_2.3~/ws");
  EXPECT_EQ(session_ws_path("a/b?c#d"), "/v1/session/a%2Fb%3Fc%23d/ws");
  EXPECT_EQ(session_ws_path("x\r\nHost: evil"), "/v1/session/x%0D%0AHost%3A%20evil/ws");
  EXPECT_EQ(session_ws_path(std::string("a\0b", 3)), "/v1/session/a%00b/ws");
  // An empty id and ".." give no path.
  EXPECT_FALSE(session_ws_path(""));
  EXPECT_FALSE(session_ws_path(".."));
  // A byte above 0x7f and a literal percent sign are both encoded, and the result passes
  // is_safe_request_path.
  auto p = session_ws_path("\xff%");
  ASSERT_TRUE(p);
  EXPECT_TRUE(is_safe_request_path(*p));
  EXPECT_EQ(*p, "/v1/session/%FF%25/ws");
  EXPECT_EQ(classify_api_request(bc::backend_host_session, "GET", *session_ws_path("abc")), 39);

  EXPECT_TRUE(is_safe_request_path("/v1/me"));
  EXPECT_FALSE(is_safe_request_path("v1/me"));
  // A path must start with a slash and must not contain spaces or line breaks.
  EXPECT_FALSE(is_safe_request_path("/v1/me HTTP/1.1\r\nX: y"));
  // Header values may be empty. CR, LF, NUL, DEL, a leading space and non-ASCII bytes are all
  // refused.
  EXPECT_TRUE(is_safe_header_value("Ticket abc=="));
  EXPECT_TRUE(is_safe_header_value(""));
  for (std::string bad : {std::string("a\r\nb"), std::string("a\nb"), std::string("a\0b", 3), std::string("\x7f"),
                          std::string(" lead"), std::string("\xc3\xa9")})
    EXPECT_FALSE(checked_header_value(bad));
}
