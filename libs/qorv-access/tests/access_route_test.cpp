// The dial route an access route gives for one backend host.
#include <gtest/gtest.h>

#include "qorv-core/build_config.hpp"
#include "qorv-access/access_route.hpp"

namespace qorv::access {
namespace {

const std::string kApi(build_config::backend_host_api);
const std::string kPin(43, 'A');  // with "=": standard base64 of 32 zero bytes

// Fronts share one API host unless given another; the front with a different host is the one the
// cases expect to be unusable.
client::Front front(std::string id, std::string api = "a.front-a.invalid") {
  return client::Front{std::move(id), std::move(api), "s.front-a.invalid", {}, {}, {}};
}

client::Relay relay(std::string id, std::optional<std::string> pin, std::string status = "live") {
  client::Relay r;
  r.id = std::move(id);
  r.hostname = r.id + ".relays.test";
  r.port = 8443;
  r.protocol = "https-connect";
  r.status = std::move(status);
  r.tls_spki_pin = std::move(pin);
  return r;
}

TEST(DialRoute, FrontsRelaysAndEdges) {
  client::Catalog catalog;
  // Nine fronts share the usable host and the unusable one is put first, so f9 is the ninth usable
  // front; the cases show f8 gets a route and f9 none.
  for (int i = 1; i <= 8; ++i) catalog.fronts.push_back(front("f" + std::to_string(i)));
  catalog.fronts.insert(catalog.fronts.begin(), front("bad", "not-a-front.example"));
  catalog.fronts.push_back(front("f9"));
  auto down = relay("r-down", kPin + "=", "down");
  // r-plain has addresses and no pin and is dialled at its IPv4 address; r-pinned has a pin and no
  // address and is dialled at its host name; r-down is not live and gets nothing.
  auto plain = relay("r-plain", std::nullopt);
  plain.ip4 = "198.18.7.1";
  plain.ip6 = "2001:db8::7";
  auto pinned = relay("r-pinned", kPin + "=");
  catalog.relays = {down, plain, pinned};
  // edge-a only names a relay, which has no pin, and gets no route; edge-b brings its own relay
  // host and pin; edge-c names a relay the catalogue lacks and falls back to its own fields.
  const std::vector<client::AccessEdge> edges = {
      {"edge-a.test", "/r", std::string("r-plain"), std::nullopt, std::nullopt},
      {"edge-b.test", "/t", std::nullopt, std::string("inner.test"), kPin + "="},
      {"edge-c.test", "/r", std::string("r-missing"), std::string("own.test"), kPin + "="},
  };
  // The fourth field is the country, as the ECH test passes it; setting the third to false, as
  // dial_engine does, leaves edge-b without a route.
  DialRouteInputs in{&catalog, edges, true, std::nullopt};
  using K = AccessRoute::Kind;
  struct Case {
    const char* what;
    AccessRoute route;
    std::optional<DialRoute> want;
  };
  const std::string target = kApi + ":443";
  const Case cases[] = {
      {"direct without ECH", {K::direct, ""}, DirectRoute{kApi, false}},
      {"eighth usable front", {K::front, "f8"}, FrontedRoute{"a.front-a.invalid"}},
      {"ninth usable front", {K::front, "f9"}, std::nullopt},
      {"unusable front", {K::front, "bad"}, std::nullopt},
      {"relay that is down", {K::relay, "r-down"}, std::nullopt},
      {"relay at its IPv4 address, no pin", {K::relay, "r-plain"},
       RelayedRoute{"198.18.7.1", "r-plain.relays.test", target, std::nullopt, 8443}},
      {"relay at its host name", {K::relay, "r-pinned"},
       RelayedRoute{"r-pinned.relays.test", "r-pinned.relays.test", target, kPin + "=", 8443}},
      {"edge naming a relay without a pin", {K::edge, edge_route_id("edge-a.test")}, std::nullopt},
      {"edge with its own relay host", {K::edge, edge_route_id("edge-b.test")},
       EdgeRoute{"edge-b.test", "/t", "inner.test", target, kPin + "="}},
      {"edge naming a relay the catalogue lacks", {K::edge, edge_route_id("edge-c.test")},
       EdgeRoute{"edge-c.test", "/r", "own.test", target, kPin + "="}},
      {"unknown edge", {K::edge, edge_route_id("edge-z.test")}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dial_route_for(in, c.route, kApi), c.want) << c.what;
  // A host other than the backend API gets no route, even over a live relay.
  EXPECT_FALSE(dial_route_for(in, {K::relay, "r-plain"}, "unknown.example"));
  DialRouteInputs dial_engine{&catalog, edges, false, std::nullopt};
  EXPECT_FALSE(dial_route_for(dial_engine, {K::edge, edge_route_id("edge-b.test")}, kApi));
  DialRouteInputs no_catalogue{nullptr, edges, true, std::nullopt};
  // Fronts come only from the catalogue, so without one a front route is refused while edges still
  // work.
  EXPECT_FALSE(dial_route_for(no_catalogue, {K::front, "f1"}, kApi));
  // With no catalogue, the edge's own fields serve.
  EXPECT_EQ(dial_route_for(no_catalogue, {K::edge, edge_route_id("edge-c.test")}, kApi),
            (std::optional<DialRoute>{EdgeRoute{"edge-c.test", "/r", "own.test", target, kPin + "="}}));
  // Pins the id derived for an empty host, so any change to edge_route_id shows here.
  EXPECT_EQ(edge_route_id(""), "cbf29ce484222325");
}

TEST(DialRoute, EchOnlyWhereTheCountryAllowsIt) {
  client::Catalog catalog;
  catalog.ech = "AAEC";
  catalog.ech_hostile = {"IR"};
  struct Case {
    std::optional<std::string> country;
    bool ech;
  };
  // Country matching ignores case, as ir matches the catalogue's IR; ru also loses ECH though the
  // catalogue lists only IR, and no country keeps it.
  for (const auto& c : {Case{std::nullopt, true}, Case{"de", true}, Case{"ru", false}, Case{"ir", false}}) {
    DialRouteInputs in{&catalog, {}, true, c.country};
    // An empty AccessRoute asks for the direct route.
    EXPECT_EQ(dial_route_for(in, {}, kApi), (std::optional<DialRoute>{DirectRoute{kApi, c.ech}}))
        << c.country.value_or("none");
  }
  DialRouteInputs in{&catalog, {}, true, std::nullopt};
  // An ECH config is chosen only for the backend API host.
  EXPECT_FALSE(choose_ech_config(in, "unknown.example"));
  EXPECT_EQ(choose_ech_config(in, kApi), "AAEC");
}

}  // namespace
}  // namespace qorv::access
