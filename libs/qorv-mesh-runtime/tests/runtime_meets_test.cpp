// The runtime's meet connections against the relay's half of the session.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "qorv-mesh-runtime/runtime/discovery.hpp"
#include "quorvane-disco/hook.hpp"
#include "quorvane-log/subscriber.hpp"
#include "quorvane-meshdns/packet.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "runtime/runtime_fixtures.hpp"
#include "support/relay_side.hpp"

namespace qorv::mesh::test {
namespace {

constexpr std::int64_t kRuntimeMeetsT0 = 1'760'000'000'000;

MeetHost meet_host(const std::string& id, const meet::Key32& key) {
  MeetHost h{*HostId::make(id), *Region::make("eu"), *WssUrl::make("wss://" + id + ".test/relay"),
             *WssUrl::make("wss://cdn.test/" + id), Key{}, *Port::make(3478)};
  h.server_box_pub.bytes = key;
  return h;
}

// The log lines written while it lives, through a subscriber of its own
// that writes to a temporary directory.
class LogCapture {
 public:
  LogCapture() : dir_(make_dir()), sub_(log::LogConfig{dir_, false}, log::Filter::from_env_value("info")) {
    old_ = log::swap_subscriber(&sub_);
  }
  ~LogCapture() {
    log::swap_subscriber(old_);
    std::filesystem::remove_all(dir_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines_with(std::string_view text) const {
    std::ifstream in(std::filesystem::path(dir_) / log::kLogFileName);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  static std::string make_dir() {
    std::string path = (std::filesystem::temp_directory_path() / "qorv-mesh-log-XXXXXX").string();
    return ::mkdtemp(path.data()) ? path : std::string{};
  }
  std::string dir_;
  log::Subscriber sub_;
  log::Subscriber* old_ = nullptr;
};

struct Meets : ::testing::Test {
  TestIssuer issuer;
  TestDevice self{issuer, 2, "Exit"};
  TestDevice peer{issuer, 3, "Phone"};
  // The steps' time in ms, and the hook's clock, set together.
  std::int64_t now = kRuntimeMeetsT0;
  core::ManualClock wall{kRuntimeMeetsT0 / 1000};
  std::shared_ptr<disco::DiscoHook> hook = std::make_shared<disco::DiscoHook>(wall, nullptr);
  std::unique_ptr<MeshRuntime> rt = *MeshRuntime::create(
      self.config(issuer), std::make_unique<EngineDiscovery>(self.note_secret, self.note_public, hook));
  RecordingDevice engine;
  meet::test::RelaySide relay1{quantum::crypto::x25519_generate()};
  meet::test::RelaySide relay2{quantum::crypto::x25519_generate()};

  // A fresh runtime and discovery engine, for the cases of a table.
  void reset() {
    hook = std::make_shared<disco::DiscoHook>(wall, nullptr);
    rt = *MeshRuntime::create(self.config(issuer),
                              std::make_unique<EngineDiscovery>(self.note_secret, self.note_public, hook));
    engine = RecordingDevice{};
  }
  // By default this device serves as an exit, so it keeps meets open.
  std::vector<out::MeetOpen> welcome(bool exit = true) {
    MeetTicket ticket;
    ticket.bytes.fill(0x5A);
    rt->handle_input(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt},
                                           {meet_host("h1", relay1.public_key()), meet_host("h2", relay2.public_key())},
                                           ticket,
                                           now / 1000,
                                           {}}),
                     now, &engine);
    MeshMap map = map_of(5, {self.as_member(exit), peer.as_member()});
    map.direct = true;  // discovery through the relays answers only then
    rt->handle_input(frame(map), now, &engine);
    return outputs_of<out::MeetOpen>(*rt);
  }
  // Opens connection `conn` to `relay` up to an established session.
  void establish(std::uint32_t conn, meet::test::RelaySide& relay) {
    rt->handle_input(rtjson::MeetOpened{conn}, now, &engine);
    rt->handle_meet_bytes(conn, relay.server_key_frame(), now, &engine);
    auto out = sends();
    ASSERT_EQ(out.size(), 1u);
    auto hello = relay.on_client_hello(out[0].second);
    ASSERT_TRUE(hello) << hello.error();
    rt->handle_meet_bytes(conn, hello->reply, now, &engine);
  }
  // A discovery ping from the peer, relayed on `conn` under the peer's
  // relay id of `id_day`; true when a pong for it went back to the relay.
  bool relayed_ping_answered(std::uint32_t conn, meet::test::RelaySide& relay, std::uint32_t id_day) {
    const auto pair = disco::pair_key(quantum::crypto::Secret32(peer.note_secret), peer.note_public.bytes,
                                      self.note_public.bytes);
    disco::DiscoEngine peer_engine;
    peer_engine.add_peer(self.note_public.bytes, *pair);
    auto ping = peer_engine.build_message(self.note_public.bytes, meet::day_of(now), disco::Ping{{4, 5, 6}});
    const meet::Key32 id = derive_meet_key(id_day, peer.mesh_public.bytes);
    rt->handle_meet_bytes(conn, *relay.send().seal(meet::frame::PacketFrom{id, *ping}), now, &engine);
    for (const auto& [c, record] : sends()) {
      auto f = relay.receive().open(record);
      if (c != conn || !f) continue;
      auto* to = std::get_if<meet::frame::PacketTo>(&*f);
      if (!to) continue;
      auto plain = disco::open_datagram(*pair, to->data);
      if (plain && std::holds_alternative<disco::Pong>(*disco::decode_message(*plain))) return true;
    }
    return false;
  }
  std::vector<std::pair<std::uint32_t, Bytes>> sends() {
    std::vector<std::pair<std::uint32_t, Bytes>> out;
    while (auto s = rt->pop_meet_send()) out.push_back(std::move(*s));
    return out;
  }
};

TEST_F(Meets, TheFirstReadyCandidateBecomesHomeAndLearnsTheAcceptList) {
  auto opens = welcome();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].host_id.str(), "h1");
  EXPECT_EQ(opens[1].direct_url.str(), "wss://h2.test/relay");
  const auto c1 = opens[0].conn, c2 = opens[1].conn;
  rt->handle_input(rtjson::MeetOpened{c1}, now, &engine);
  rt->handle_input(rtjson::MeetOpened{c2}, now, &engine);

  rt->handle_meet_bytes(c2, relay2.server_key_frame(), now, &engine);
  auto out = sends();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, c2);
  auto hello = relay2.on_client_hello(out[0].second);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->ticket, Bytes(134, 0x5A));
  rt->handle_meet_bytes(c2, hello->reply, now + 10, &engine);

  EXPECT_EQ(rt->meets().home_meet(), "h2");
  auto closes = outputs_of<out::MeetClose>(*rt);
  ASSERT_EQ(closes.size(), 1u) << "the other attempt closes";
  EXPECT_EQ(closes[0].conn, c1);
  out = sends();
  ASSERT_EQ(out.size(), 1u);
  auto accept = relay2.receive().open(out[0].second);
  ASSERT_TRUE(accept);
  const auto& ids = std::get<meet::frame::AcceptFrom>(*accept).ids;
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], derive_meet_key(static_cast<std::uint32_t>(now / 86'400'000), peer.mesh_public.bytes));
}

TEST_F(Meets, AWrongServerKeyClosesTheConnectionAndTheHostBacksOff) {
  auto opens = welcome();
  ASSERT_EQ(opens.size(), 2u);
  const auto c1 = opens[0].conn;
  rt->handle_input(rtjson::MeetOpened{c1}, now, &engine);
  rt->handle_meet_bytes(c1, relay2.server_key_frame(), now, &engine);  // not h1's key
  EXPECT_TRUE(sends().empty());
  auto closes = outputs_of<out::MeetClose>(*rt);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].conn, c1);
  // The service reports the close; a network change rebuilds the attempts,
  // and h1, now backing off, is not opened again at once.
  rt->handle_input(rtjson::MeetClosed{c1}, now + 1, &engine);
  rt->handle_input(Input(input::NetworkChange{}), now + 2, &engine);
  opens = outputs_of<out::MeetOpen>(*rt);
  EXPECT_TRUE(opens.empty()) << opens.size();
}

TEST_F(Meets, ADiscoveryPingThroughTheRelayIsAnsweredOnTheSameConnection) {
  auto opens = welcome();
  ASSERT_EQ(opens.size(), 2u);
  const auto c2 = opens[1].conn;
  establish(c2, relay2);
  ASSERT_EQ(rt->meets().home_meet(), "h2");
  for (const auto& [conn, record] : sends()) ASSERT_TRUE(relay2.receive().open(record));  // the accept list

  // The peer's side of discovery: the same pair key from its note secret.
  const auto pair = disco::pair_key(quantum::crypto::Secret32(peer.note_secret), peer.note_public.bytes,
                                    self.note_public.bytes);
  ASSERT_TRUE(pair);
  const std::uint32_t day = static_cast<std::uint32_t>(now / 86'400'000);
  disco::DiscoEngine peer_engine;
  peer_engine.add_peer(self.note_public.bytes, *pair);
  auto ping = peer_engine.build_message(self.note_public.bytes, day, disco::Ping{{1, 2, 3}});
  ASSERT_TRUE(ping);
  const meet::Key32 peer_relay_id = derive_meet_key(day, peer.mesh_public.bytes);
  rt->handle_meet_bytes(c2, *relay2.send().seal(meet::frame::PacketFrom{peer_relay_id, *ping}), now, &engine);

  auto out = sends();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, c2);
  auto f = relay2.receive().open(out[0].second);
  ASSERT_TRUE(f);
  const auto& to_peer = std::get<meet::frame::PacketTo>(*f);
  EXPECT_EQ(to_peer.key, peer_relay_id);
  auto plain = disco::open_datagram(*pair, to_peer.data);
  ASSERT_TRUE(plain);
  auto pong = disco::decode_message(*plain);
  ASSERT_TRUE(pong && std::holds_alternative<disco::Pong>(*pong));
  EXPECT_EQ(std::get<disco::Pong>(*pong).txid, (disco::TxId{1, 2, 3}));
}

// A new server day draws a new meet key pair and asks for its ticket, hands
// the relays the peers' ids of the new day, and still knows a peer by its
// id of the day before, but not of two days before.
TEST_F(Meets, TheDayRollsOverToNewMeetKeysAndIds) {
  auto opens = welcome();
  auto first = outputs_of<out::Send>(*rt);
  const std::uint32_t day = static_cast<std::uint32_t>(now / 86'400'000);
  const auto c2 = opens[1].conn;
  establish(c2, relay2);
  for (const auto& [conn, record] : sends()) ASSERT_TRUE(relay2.receive().open(record));

  const std::int64_t boundary = (now / 86'400'000 + 1) * 86'400'000;
  EXPECT_EQ(rt->next_deadline(), boundary);
  now = boundary;
  wall.set_wall(core::WallTime(std::chrono::milliseconds(boundary)));
  rt->handle_input(Input(input::Tick{}), now, &engine);
  std::optional<client::MeetEph> asked;
  for (auto& s : outputs_of<out::Send>(*rt))
    if (auto* r = std::get_if<client::MeetTicketRequest>(&s.msg)) asked = r->meet_eph;
  ASSERT_TRUE(asked) << "no ticket asked for the new day";
  EXPECT_EQ(asked->day, day + 1);
  bool old_key_differs = true;
  for (auto& s : first)
    if (auto* r = std::get_if<client::MeetTicketRequest>(&s.msg)) old_key_differs = r->meet_eph->eph_pub != asked->eph_pub;
  EXPECT_TRUE(old_key_differs) << "the day's key pair is drawn fresh";

  auto out = sends();
  ASSERT_EQ(out.size(), 1u);
  auto accept = relay2.receive().open(out[0].second);
  ASSERT_TRUE(accept);
  EXPECT_EQ(std::get<meet::frame::AcceptFrom>(*accept).ids,
            (std::vector<meet::Key32>{derive_meet_key(day + 1, peer.mesh_public.bytes)}));

  EXPECT_TRUE(relayed_ping_answered(c2, relay2, day + 1));
  EXPECT_TRUE(relayed_ping_answered(c2, relay2, day)) << "yesterday's id still counts";
  EXPECT_FALSE(relayed_ping_answered(c2, relay2, day - 1));
}

// Just past midnight a relay whose clock has not turned yet closes a
// connection that shows the new day's ticket: the connection opens again,
// once, with the day before's. Later in the day a quick close is a plain
// failure.
TEST_F(Meets, AMeetClosedAtOnceJustPastMidnightOpensAgainWithYesterdaysTicket) {
  const std::int64_t midnight = (now / 86'400'000 + 1) * 86'400'000;
  now = midnight - 60'000;
  auto opens = welcome();  // with yesterday's ticket, 0x5A
  ASSERT_EQ(opens.size(), 2u);
  const auto c2 = opens[1].conn;
  now = midnight + 100'000;
  rt->handle_input(Input(input::Tick{}), now, &engine);
  MeetTicket today;
  today.bytes.fill(0x6B);
  rt->handle_input(frame(server::Ticket{today}), now, &engine);
  (void)outputs_of<out::MeetOpen>(*rt);

  auto hello_ticket = [&] {
    rt->handle_input(rtjson::MeetOpened{c2}, now, &engine);
    rt->handle_meet_bytes(c2, relay2.server_key_frame(), now, &engine);
    auto out = sends();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return Bytes{};
    auto hello = relay2.on_client_hello(out[0].second);
    EXPECT_TRUE(hello) << hello.error();
    return hello ? hello->ticket : Bytes{};
  };
  EXPECT_EQ(hello_ticket(), Bytes(134, 0x6B));
  now += 2'000;
  rt->handle_input(rtjson::MeetClosed{c2}, now, &engine);
  auto again = outputs_of<out::MeetOpen>(*rt);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].conn, c2);
  EXPECT_EQ(again[0].host_id.str(), "h2");
  EXPECT_EQ(hello_ticket(), Bytes(134, 0x5A)) << "the day before's ticket";
  now += 2'000;
  rt->handle_input(rtjson::MeetClosed{c2}, now, &engine);
  for (const auto& o : outputs_of<out::MeetOpen>(*rt)) EXPECT_NE(o.conn, c2) << "once only";

  // Ten minutes into the day the other connection's quick close opens
  // nothing again.
  const auto c1 = opens[0].conn;
  now = midnight + 600'000;
  rt->handle_input(rtjson::MeetOpened{c1}, now, &engine);
  rt->handle_input(rtjson::MeetClosed{c1}, now + 2'000, &engine);
  for (const auto& o : outputs_of<out::MeetOpen>(*rt)) EXPECT_NE(o.conn, c1);
}

// Discovery learns where this device can be reached, to tell the peers
// with its rounds of pings: the LAN address on the mesh listen port before
// the reflexive one a peer reports; loopback is of no use.
TEST_F(Meets, DiscoveryKnowsThisDevicesOwnEndpoints) {
  welcome(false);
  rt->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("192.168.7.20"), *IpAddr::parse("127.0.0.1")}}, now, &engine);
  hook->post({disco::event::SeenAs{peer.note_public.bytes, *disco::SocketAddress::parse("198.51.100.7:41000")}});
  rt->handle_input(Input(input::Tick{}), now, &engine);
  const std::string port = std::to_string(mesh_listen_port(self.mesh_public));
  auto own = hook->with_engine([](disco::DiscoEngine& e) { return e.own_endpoints(); });
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0], (disco::Endpoint{1, *disco::SocketAddress::parse("192.168.7.20:" + port)}));
  EXPECT_EQ(own[1], (disco::Endpoint{3, *disco::SocketAddress::parse("198.51.100.7:41000")}));
}

// A relay that ends a session that was up is logged with how long the
// connection was open; one that never came up is not.
TEST_F(Meets, AMeetTheRelayClosesAfterItWasUpIsLogged) {
  struct Case {
    const char* name;
    bool up;
    std::int64_t open_ms;
  } cases[] = {
      {"up, then closed", true, 12'345},
      {"up, closed at once", true, 0},
      {"closed in the handshake", false, 3'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto opens = welcome();
    ASSERT_EQ(opens.size(), 2u);
    const auto conn = opens[1].conn;
    if (c.up) {
      establish(conn, relay2);
    } else {
      rt->handle_input(rtjson::MeetOpened{conn}, now, &engine);
      rt->handle_meet_bytes(conn, relay2.server_key_frame(), now, &engine);
    }
    LogCapture logs;
    rt->handle_input(rtjson::MeetClosed{conn}, now + c.open_ms, &engine);
    auto lines = logs.lines_with("mesh: meet closed reason=remote");
    if (!c.up) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[NET] link: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" conn=" + std::to_string(conn) + " open_ms=" + std::to_string(c.open_ms)),
              std::string::npos)
        << lines[0];
  }
}

// The relay names a peer that this device just sent to: the peer is woken
// through the sync server, once in 30 s. A wake from the server opens the
// meet it names at once.
TEST_F(Meets, WakesGoBothWays) {
  auto opens = welcome();
  const auto c2 = opens[1].conn;
  establish(c2, relay2);
  for (const auto& [conn, record] : sends()) ASSERT_TRUE(relay2.receive().open(record));  // the accept list
  (void)outputs_of<out::Send>(*rt);
  const meet::Key32 peer_id = derive_meet_key(static_cast<std::uint32_t>(now / 86'400'000), peer.mesh_public.bytes);
  auto wakes = [&] {
    std::vector<client::Wake> found;
    for (auto& s : outputs_of<out::Send>(*rt))
      if (auto* w = std::get_if<client::Wake>(&s.msg)) found.push_back(*w);
    return found;
  };
  rt->handle_meet_bytes(c2, *relay2.send().seal(meet::frame::PeerKeyB{peer_id}), now, &engine);
  EXPECT_TRUE(wakes().empty()) << "nothing was sent to the peer";

  ASSERT_TRUE(relayed_ping_answered(c2, relay2, static_cast<std::uint32_t>(now / 86'400'000)));
  rt->handle_meet_bytes(c2, *relay2.send().seal(meet::frame::PeerKeyB{peer_id}), now + 1000, &engine);
  auto w = wakes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].member, peer.id);
  EXPECT_EQ(w[0].meet_host.str(), "h2");
  rt->handle_meet_bytes(c2, *relay2.send().seal(meet::frame::PeerKeyB{peer_id}), now + 2000, &engine);
  EXPECT_TRUE(wakes().empty()) << "once in 30 s";

  reset();
  welcome(false);
  EXPECT_TRUE(outputs_of<out::MeetOpen>(*rt).empty()) << "a device that is no exit opens no meet by itself";
  rt->handle_input(frame(server::Wake{peer.id, *HostId::make("h1")}), now, &engine);
  auto opened = outputs_of<out::MeetOpen>(*rt);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].host_id.str(), "h1");
}

// With direct paths on, the first two meet servers are resolved and their
// echo ports probed; the address they saw becomes the device's reflexive
// address, as does a public one a peer reports, unless the two servers saw
// different ports.
TEST_F(Meets, EchoProbesFindTheReflexiveAddress) {
  const quantum::crypto::Secret32 secrets[] = {quantum::crypto::x25519_generate(), quantum::crypto::x25519_generate()};
  MeetTicket ticket;
  rt->handle_input(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt},
                                         {meet_host("h1", quantum::crypto::x25519_public(secrets[0])),
                                          meet_host("h2", quantum::crypto::x25519_public(secrets[1])),
                                          meet_host("h3", relay1.public_key())},
                                         ticket,
                                         now / 1000,
                                         {}}),
                   now, &engine);
  MeshMap map = map_of(5, {self.as_member(), peer.as_member()});
  map.direct = true;
  rt->handle_input(frame(map), now, &engine);
  auto resolves = outputs_of<out::Resolve>(*rt);
  ASSERT_EQ(resolves.size(), 2u);
  EXPECT_EQ(resolves[0].host_name, "h1.test");
  EXPECT_EQ(resolves[1].host_id.str(), "h2");

  auto peer_saw = [&](const char* addr) {
    hook->post({disco::event::SeenAs{peer.note_public.bytes, *disco::SocketAddress::parse(addr)}});
    rt->handle_input(Input(input::Tick{}), now, &engine);
  };
  peer_saw("10.0.0.5:41000");
  EXPECT_TRUE(rt->echo().reflexive().empty()) << "a LAN address is no reflexive address";
  peer_saw("198.51.100.7:41000");
  ASSERT_EQ(rt->echo().reflexive().size(), 1u);

  const SocketAddr servers[] = {*SocketAddr::parse("192.0.2.10:3478"), *SocketAddr::parse("192.0.2.20:3478")};
  for (int i = 0; i < 2; ++i)
    rt->handle_input(rtjson::Resolved{resolves[i].host_id, {servers[i].ip}}, now, &engine);
  ASSERT_EQ(engine.sent.size(), 2u);
  auto answer = [&](int i, const char* seen) {
    EXPECT_EQ(engine.sent[i].first, servers[i]);
    auto reply = disco::answer_echo_request(secrets[i], quantum::crypto::x25519_public(secrets[i]),
                                            engine.sent[i].second, *disco::SocketAddress::parse(seen));
    ASSERT_TRUE(reply);
    hook->on_datagram(servers[i], *reply);
    rt->handle_input(Input(input::Tick{}), now, &engine);
  };
  answer(0, "203.0.113.5:41000");
  ASSERT_EQ(rt->echo().reflexive().size(), 2u);
  EXPECT_EQ(rt->echo().reflexive()[1].addr().to_string(), "203.0.113.5:41000");
  answer(1, "203.0.113.5:52000");
  EXPECT_TRUE(rt->echo().reflexive().empty()) << "a port per destination is of no use to a peer";
}

// A direct path that ends pokes the engine with an empty datagram to the
// peer through the tunnel, so that it shakes hands over what is left; only
// for a peer heard from in the last 45 s.
TEST_F(Meets, AnEndedDirectPathPokesARecentPeer) {
  welcome(false);
  const disco::Path path{*disco::SocketAddress::parse("192.0.2.3:41003"), 10, 1, now, meet::day_of(now)};
  auto path_changes = [&](std::optional<disco::Path> p, std::int64_t at) {
    hook->post({disco::event::PathChanged{peer.note_public.bytes, p}});
    rt->handle_input(Input(input::Tick{}), at, &engine);
  };
  path_changes(path, now);
  ASSERT_TRUE(engine.saw("endpoint=192.0.2.3:41003"));
  rt->peer_sync().note_receive(peer.mesh_public, now);
  path_changes(std::nullopt, now + 44'999);
  ASSERT_EQ(engine.packets.size(), 1u);
  auto udp = meshdns::read_udp_packet(engine.packets[0]);
  ASSERT_TRUE(udp);
  EXPECT_EQ(engine.packets[0].size(), 28u);
  EXPECT_EQ(udp->src.to_string(), self.addr4.to_string());
  EXPECT_EQ(udp->dst.to_string(), peer.addr4.to_string());
  EXPECT_EQ(udp->dst_port, 9);
  EXPECT_TRUE(udp->payload.empty());

  path_changes(path, now + 45'000);
  path_changes(std::nullopt, now + 45'001);
  EXPECT_EQ(engine.packets.size(), 1u) << "a peer not heard for 45 s is left alone";
}

// Each timer of the next step, alone: the runtime's clock is the time handed
// in, so every deadline is exact.
TEST_F(Meets, EveryTimerNamesTheNextStep) {
  struct Case {
    const char* timer;
    bool exit;
    // Sets the timer up; returns the earliest and latest deadline expected.
    std::function<std::pair<std::int64_t, std::int64_t>(Meets&)> arrange;
  };
  const Case cases[] = {
      {"a pending discovery ping", false,
       [](Meets& t) {
         t.hook->with_engine([&](disco::DiscoEngine& e) {
           return e.build_ping(t.peer.note_public.bytes, *disco::SocketAddress::parse("10.0.0.9:41000"), t.now,
                               meet::day_of(t.now));
         });
         return std::pair{t.now + 6500, t.now + 6500};
       }},
      {"a peer heard 10 s ago", false,
       [](Meets& t) {
         t.rt->peer_sync().note_receive(t.peer.mesh_public, t.now - 10'000);
         return std::pair{t.now + 20'000, t.now + 20'000};
       }},
      {"a meet another member woke", false,
       [](Meets& t) {
         t.rt->handle_input(frame(server::Wake{t.peer.id, *HostId::make("h1")}), t.now, &t.engine);
         return std::pair{t.now + 30'000, t.now + 30'000};
       }},
      {"a failed meet's retry", true,
       [](Meets& t) {
         for (const auto& o : outputs_of<out::MeetOpen>(*t.rt))
           t.rt->handle_input(rtjson::MeetClosed{o.conn}, t.now, &t.engine);
         // The first failure waits 800 ms and up to 400 ms more.
         return std::pair{t.now + 800, t.now + 1200};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timer);
    reset();
    auto opens = welcome(c.exit);
    for (const auto& o : opens) rt->handle_input(rtjson::MeetOpened{o.conn}, now, &engine);
    if (c.exit) {
      // The meets were asked for; the case takes them back.
      for (const auto& o : opens) rt->handle_input(rtjson::MeetClosed{o.conn}, now, &engine);
      rt->handle_input(Input(input::Tick{}), now, &engine);
    }
    auto [lo, hi] = c.arrange(*this);
    rt->handle_input(Input(input::Tick{}), now, &engine);
    auto due = rt->next_deadline();
    ASSERT_TRUE(due);
    EXPECT_GE(*due, lo);
    EXPECT_LE(*due, hi);
  }
  // The retry falls due: the meet opens again.
  rt->handle_input(Input(input::Tick{}), *rt->next_deadline(), &engine);
  EXPECT_FALSE(outputs_of<out::MeetOpen>(*rt).empty());
}

// Meets carry more than members: a guest this exit serves and the exit of a
// share this device uses are on the accept list, and their packets through a
// relay reach the engine's side. A guest also gets the note that names the
// home meet.
TEST_F(Meets, GuestsAndSharedExitsAreAcceptedAndKnownOnTheRelay) {
  auto opens = welcome();
  const auto c2 = opens[1].conn;
  establish(c2, relay2);
  for (const auto& [conn, record] : sends()) ASSERT_TRUE(relay2.receive().open(record));
  (void)outputs_of<out::Send>(*rt);
  const std::int64_t server_now = now / 1000;
  const auto day = static_cast<std::uint32_t>(now / 86'400'000);

  std::array<std::uint8_t, 16> foreign{};
  foreign.fill(0x45);
  auto [guest_secret, guest_key] = x25519_pair();
  auto [guest_note_secret, guest_note] = x25519_pair();
  MemberId guest_id;
  guest_id.bytes.fill(0x61);
  rt->handle_input(frame(server::Admit{{AdmitEntry{guest_key, issuer.issue(guest_key, guest_note, server_now + 86400, foreign),
                                                   MemberRole::guest, GrantScope::exit, std::nullopt, server_now + 600,
                                                   guest_id, mesh_addr(2, 9), std::nullopt}},
                                       {}}),
                   now, &engine);
  auto [exit_secret, exit_key] = x25519_pair();
  auto [exit_note_secret, exit_note] = x25519_pair();
  GrantId grant;
  grant.bytes.fill(0x5d);
  MemberId exit_member;
  exit_member.bytes.fill(0x77);
  rt->handle_input(frame(MapPatch{6, 5, {}, {}, std::nullopt, std::nullopt,
                                  std::vector<GrantIn>{GrantIn{grant,
                                                               GrantExit{exit_member, exit_key, exit_note,
                                                                         *Name::make("Gateway"), mesh_addr(3, 3),
                                                                         MeshDeviceKind::router},
                                                               GrantScope::device, GrantState::active, std::nullopt}},
                                  std::nullopt, std::nullopt}),
                   now, &engine);
  rt->handle_input(rtjson::SelectShared{grant}, now, &engine);

  std::vector<meet::Key32> accepted;
  for (const auto& [conn, record] : sends()) {
    auto f = relay2.receive().open(record);
    ASSERT_TRUE(f);
    if (auto* a = std::get_if<meet::frame::AcceptFrom>(&*f)) accepted = a->ids;
  }
  const std::vector<meet::Key32> expected{derive_meet_key(day, peer.mesh_public.bytes),
                                          derive_meet_key(day, exit_key.bytes), derive_meet_key(day, guest_key.bytes)};
  EXPECT_EQ(accepted, expected) << "members, then shared exits, then guests";

  // A tunnel packet from each is taken as theirs; without a bridge it is
  // counted as not delivered, where an unknown sender's is ignored.
  const Bytes tunnel_packet{4, 0, 0, 0, 1, 2, 3, 4};
  auto relayed_from = [&](const Key& key) {
    rt->handle_meet_bytes(c2, *relay2.send().seal(meet::frame::PacketFrom{derive_meet_key(day, key.bytes), tunnel_packet}),
                          now, &engine);
    return rt->meets().bridges().undelivered();
  };
  auto [stranger_secret, stranger] = x25519_pair();
  EXPECT_EQ(relayed_from(stranger), 0u);
  EXPECT_EQ(relayed_from(guest_key), 1u);
  EXPECT_EQ(relayed_from(exit_key), 2u);

  // This exit keeps its meets open, so the guest learns its home meet.
  rt->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("10.0.0.7")}}, now, &engine);
  bool guest_noted = false;
  for (auto& s : outputs_of<out::Send>(*rt))
    if (auto* notes = std::get_if<client::Notes>(&s.msg))
      for (const auto& n : notes->notes) guest_noted |= n.to == guest_id;
  EXPECT_TRUE(guest_noted);
}

// An echo probe goes out a second time 3 s after the first, and 3 s after
// that it is given up: a late answer then teaches nothing.
TEST_F(Meets, AnEchoProbeIsSentTwiceThenGivenUp) {
  const quantum::crypto::Secret32 secrets[] = {quantum::crypto::x25519_generate(), quantum::crypto::x25519_generate()};
  MeetTicket ticket;
  rt->handle_input(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt},
                                         {meet_host("h1", quantum::crypto::x25519_public(secrets[0])),
                                          meet_host("h2", quantum::crypto::x25519_public(secrets[1]))},
                                         ticket,
                                         now / 1000,
                                         {}}),
                   now, &engine);
  MeshMap map = map_of(5, {self.as_member(), peer.as_member()});
  map.direct = true;
  rt->handle_input(frame(map), now, &engine);
  auto resolves = outputs_of<out::Resolve>(*rt);
  ASSERT_EQ(resolves.size(), 2u);
  const SocketAddr servers[] = {*SocketAddr::parse("192.0.2.10:3478"), *SocketAddr::parse("192.0.2.20:3478")};
  for (int i = 0; i < 2; ++i) rt->handle_input(rtjson::Resolved{resolves[i].host_id, {servers[i].ip}}, now, &engine);
  ASSERT_EQ(engine.sent.size(), 2u);
  ASSERT_TRUE(rt->next_deadline());
  EXPECT_LE(*rt->next_deadline(), now + 3000);

  const std::int64_t t0 = now;
  auto tick = [&](std::int64_t at) { rt->handle_input(Input(input::Tick{}), at, &engine); };
  auto answer = [&](int i, const char* seen, std::int64_t at) {
    auto reply = disco::answer_echo_request(secrets[i], quantum::crypto::x25519_public(secrets[i]),
                                            engine.sent[static_cast<std::size_t>(i)].second,
                                            *disco::SocketAddress::parse(seen));
    ASSERT_TRUE(reply);
    hook->on_datagram(servers[i], *reply);
    tick(at);
  };
  tick(t0 + 2999);
  EXPECT_EQ(engine.sent.size(), 2u);
  tick(t0 + 3000);
  ASSERT_EQ(engine.sent.size(), 4u) << "both probes go out again";
  EXPECT_EQ(engine.sent[2], engine.sent[0]);
  answer(0, "203.0.113.5:41000", t0 + 4000);
  ASSERT_EQ(rt->echo().reflexive().size(), 1u);

  tick(t0 + 6000);
  tick(t0 + 9000);
  EXPECT_EQ(engine.sent.size(), 4u) << "no third try";
  // h2's answer after its probe was given up: a different port would have
  // marked the NAT as one that maps each destination apart.
  answer(1, "203.0.113.5:52000", t0 + 9500);
  EXPECT_EQ(rt->echo().reflexive().size(), 1u);
}

}  // namespace
}  // namespace qorv::mesh::test
