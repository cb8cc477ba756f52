// A hop's roads handed to the engine: kinds in the engine's numbering,
// server addresses, and which roads cannot open.
#include <gtest/gtest.h>

#include "qorv-qlink/engine_roads.hpp"

using namespace qorv::qlink;
namespace q = qorv::quantum::device;

TEST(EngineRoads, KindsAddressesAndUsability) {
  auto addr = [](const char* t) { return *qorv::core::SocketAddress::parse(t); };
  // There is one road of each kind, in a known order that the rows of `want` follow index by
  // index.
  std::vector<Road> roads = {UdpRoad{addr("192.0.2.1:51820"), {}, RoadSource::explicit_addr},
                             TcpRoad{addr("192.0.2.2:443"), "cGlu"},
                             CdnRoad{"https://c.example/x"},
                             MeetRoad{std::nullopt, std::nullopt, "box", {}},
                             TransitRoad{addr("[2001:db8::1]:4000"), {}, 0}};
  struct Want {
    q::RoadKind kind;
    const char* address;  // "" for none
    bool usable_with_ticket, usable_without;
  };
  // Only the Tcp road's usability depends on the ticket; the Meet road is unusable either way, and
  // the Cdn and Meet roads carry no server address.
  const Want want[] = {{q::RoadKind::Udp, "192.0.2.1:51820", true, true},
                       {q::RoadKind::Tcp, "192.0.2.2:443", true, false},
                       {q::RoadKind::Cdn, "", true, true},
                       {q::RoadKind::Meet, "", false, false},
                       {q::RoadKind::Transit, "[2001:db8::1]:4000", true, true}};
  auto with = engine_roads(roads, true);
  auto without = engine_roads(roads, false);
  // engine_roads yields one engine road per road, in the same order, so index i matches across
  // `roads`, `with`, `without` and `want`.
  ASSERT_EQ(with.size(), roads.size());
  for (std::size_t i = 0; i < roads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(with[i].kind, want[i].kind);
    // engine_road_kind on a single road must agree with the kind engine_roads assigns it.
    EXPECT_EQ(engine_road_kind(roads[i]), want[i].kind);
    // A missing address becomes the empty string, matching the empty entries in `want`.
    EXPECT_EQ(with[i].address ? with[i].address->to_string() : "", want[i].address);
    EXPECT_EQ(with[i].usable, want[i].usable_with_ticket);
    // The run without a ticket differs only in `usable`, so only that field is checked against it.
    EXPECT_EQ(without[i].usable, want[i].usable_without);
  }
}
