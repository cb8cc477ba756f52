/*
 * Checks the catalog lookups: usable HTTPS CONNECT relays, the front host for a slot, market and
 * location lookup, the ECH config and known backend hosts. It also checks that parsing an access
 * edge list is all-or-nothing. Fronting domains come from the build configuration.
 */
#include <gtest/gtest.h>

#include "qorv-client/lookups.hpp"
#include "qorv-core/build_config.hpp"

using namespace qorv::client;
namespace bc = qorv::build_config;

namespace {
const std::string kPin32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes
const std::string kPin31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes

// Every relay is on id.example.net, port 443, with protocol https-connect; only the status and pin
// vary.
Relay relay(std::string id, std::string status, std::optional<std::string> pin = std::nullopt) {
  Relay r;
  r.id = id;
  r.hostname = id + ".example.net";
  r.port = 443;
  r.protocol = "https-connect";
  r.status = std::move(status);
  r.tls_spki_pin = std::move(pin);
  return r;
}

std::string front_domain(int i) { return std::string(bc::fronting_domains[i]); }
}  // namespace

TEST(Relays, UsableHttpsConnectRelaysByRotation) {
  // A relay needs status exactly live and a nonzero port; a pin is optional, but one that is given
  // must decode to 32 bytes.
  EXPECT_TRUE(relay_is_https_connect(relay("a", "live", kPin32)));
  EXPECT_FALSE(relay_is_https_connect(relay("a", "live", kPin31)));
  EXPECT_FALSE(relay_is_https_connect(relay("a", "Live")));
  auto zero = relay("a", "live");
  zero.port = 0;
  EXPECT_FALSE(relay_is_https_connect(zero));

  std::vector<Relay> list = {relay("one", "live", kPin32), relay("two", "down"), relay("three", "live")};
  // The count is a 1-based rank among usable relays: one and three are usable and two is down, so
  // 1 gives one, 2 gives three, and 0 or 3 give nothing.
  auto second = usable_relays_from(list, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hostname, "three.example.net");
  EXPECT_FALSE(second->pin);
  auto first = usable_relays_from(list, 1);
  ASSERT_TRUE(first && first->pin);
  EXPECT_EQ(*first->pin, (std::array<std::uint8_t, 32>{}));
  EXPECT_FALSE(usable_relays_from(list, 3));
  EXPECT_FALSE(usable_relays_from(list, 0));
}

TEST(Fronts, HostForSlot) {
  Front f{"f", "api.anything", "sess.anything", "r.example.org", "s." + front_domain(1), "Bad." + front_domain(0)};
  EXPECT_EQ(front_host_for(f, 0), "api.anything");  // api and sess are given unchecked
  // Slot 9 falls back to the api host, just as slot 0 does.
  EXPECT_EQ(front_host_for(f, 9), "api.anything");
  EXPECT_EQ(front_host_for(f, 1), "sess.anything");
  EXPECT_FALSE(front_host_for(f, 2));  // not a fronting host
  EXPECT_EQ(front_host_for(f, 3), "s." + front_domain(1));
  EXPECT_FALSE(front_host_for(f, 4));  // not a valid host name
  f.route.reset();
  EXPECT_FALSE(front_host_for(f, 4));
}

TEST(CatalogLookups, MarketsLocationsAndEch) {
  auto hops = [](std::uint8_t h) {
    Market m;
    m.hops = h;
    return m;
  };
  std::map<std::string, Market> markets = {{"DE", hops(2)}};
  // The lowercase code de still finds the DE entry.
  ASSERT_TRUE(market_for_country(markets, "de"));
  EXPECT_EQ(market_for_country(markets, "de")->hops, 2);
  EXPECT_EQ(market_for_country(markets, "fr"), nullptr);
  // Once a default entry exists, a country without its own entry gets it, so fr now gives 3 hops.
  markets["default"] = hops(3);
  EXPECT_EQ(market_for_country(markets, "fr")->hops, 3);

  std::vector<Location> locs(3);
  locs[0].id = "a";
  locs[1].id = "b";
  locs[2].id = "b";
  locs[2].status = "second";
  // With a duplicated id the first match wins, and ids are compared case-sensitively.
  EXPECT_EQ(catalog_find_location(locs, "b"), &locs[1]);
  EXPECT_EQ(catalog_find_location(locs, "B"), nullptr);

  Catalog c;
  // A missing value, an empty one and one that is not base64 all give nothing; valid base64 comes
  // back as the same text.
  EXPECT_FALSE(catalog_ech_config(c));
  c.ech = "";
  EXPECT_FALSE(catalog_ech_config(c));
  c.ech = "not base64";
  EXPECT_FALSE(catalog_ech_config(c));
  c.ech = "AAEC";
  EXPECT_EQ(catalog_ech_config(c), "AAEC");
}

TEST(CatalogLookups, KnownBackendHosts) {
  Catalog c;
  // An empty catalog knows only the api and catalog hosts; naming report in ech_extra adds it,
  // while sync stays unknown.
  EXPECT_TRUE(is_known_backend_host(c, bc::backend_host_api));
  EXPECT_TRUE(is_known_backend_host(c, bc::backend_host_catalog));
  EXPECT_FALSE(is_known_backend_host(c, bc::backend_host_report));
  EXPECT_FALSE(is_known_backend_host(c, bc::backend_host_mirror));
  c.ech_extra = {"report"};
  EXPECT_TRUE(is_known_backend_host(c, bc::backend_host_report));
  EXPECT_FALSE(is_known_backend_host(c, bc::backend_host_sync));

  // Only the first 8 usable fronts count; unusable ones are not counted.
  c.fronts.push_back(Front{"bad", "x.example.org", "y.example.org", {}, {}, {}});
  for (int i = 0; i < 9; ++i) {
    std::string n = std::to_string(i);
    c.fronts.push_back(Front{n, "a" + n + "." + front_domain(0), "s" + n + "." + front_domain(0), {}, {}, {}});
  }
  EXPECT_FALSE(is_known_backend_host(c, "x.example.org"));
  EXPECT_TRUE(is_known_backend_host(c, "s7." + front_domain(0)));
  EXPECT_FALSE(is_known_backend_host(c, "a8." + front_domain(0)));
}

TEST(AccessEdges, AllOrNothing) {
  auto e = parse_access_edges(
      R"({"edges":["e1.example.net",{"host":"e2.example.net","path":"/x/y","relay":"R_1.a-b",)"
      R"("relay_host":"relay.example.net","pin":")" + kPin32 + R"(","other":1},{"host":"e1.example.net","path":"/z"}],"ttl":5})");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 2u);
  // A bare string becomes an edge with path /r and no relay, and unknown keys are ignored. The
  // third entry repeats host e1 and is not kept.
  EXPECT_EQ((*e)[0], (AccessEdge{"e1.example.net", "/r", {}, {}, {}}));
  EXPECT_EQ((*e)[1], (AccessEdge{"e2.example.net", "/x/y", "R_1.a-b", "relay.example.net", kPin32}));

  // Seventeen well-formed string edges, so the list is rejected for its length alone.
  std::string seventeen = R"({"edges":[)";
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::string("\"e") + std::to_string(i) + ".example.net\"";
  seventeen += "]}";
  const std::string bad[] = {
      seventeen,
      R"({"edges":["localhost"]})",
      R"({"edges":[{"host":"e.example.net","relay_host":"r.example.net"}]})",
      R"({"edges":[{"host":"e.example.net","path":"/r?x"}]})",
      R"({"edges":[{"host":"e.example.net","path":"r"}]})",
      R"({"edges":[{"host":"e.example.net","path":"/a b"}]})",
      R"({"edges":[{"host":"e.example.net","relay":""}]})",
      R"({"edges":[{"host":"e.example.net","relay":"a/b"}]})",
      R"({"edges":[{"host":"e.example.net","relay_host":"r.example.net","pin":")" + kPin31 + R"("}]})",
      R"({"edges":[{"host":"E.example.net"}]})",
      R"({"edges":[5]})",
      R"({"edges":{}})",
      R"({"other":[]})",
      "not json",
  };
  // A single bad edge or a bad envelope rejects the whole input instead of dropping only that
  // edge.
  for (const auto& b : bad) EXPECT_FALSE(parse_access_edges(b)) << b;
  // An empty edge list is valid and gives zero edges.
  EXPECT_EQ(parse_access_edges(R"({"edges":[]})")->size(), 0u);
}
