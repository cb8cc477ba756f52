// The runtime's meet connections against the relay's half of the session.
#include <gtest/gtest.h>

#include "qorv-mesh-runtime/runtime/discovery.hpp"
#include "quorvane-disco/hook.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "runtime/runtime_fixtures.hpp"
#include "support/relay_side.hpp"

namespace qorv::mesh::test {
namespace {

constexpr std::int64_t kT0 = 1'760'000'000'000;

MeetHost meet_host(const std::string& id, const meet::Key32& key) {
  MeetHost h{*HostId::make(id), *Region::make("eu"), *WssUrl::make("wss://" + id + ".test/relay"),
             *WssUrl::make("wss://cdn.test/" + id), Key{}, *Port::make(3478)};
  h.server_box_pub.bytes = key;
  return h;
}

struct Meets : ::testing::Test {
  TestIssuer issuer;
  TestDevice self{issuer, 2, "Exit"};
  TestDevice peer{issuer, 3, "Phone"};
  std::int64_t now = kT0;
  std::shared_ptr<disco::DiscoHook> hook = std::make_shared<disco::DiscoHook>([this] { return now; }, nullptr);
  std::unique_ptr<MeshRuntime> rt = *MeshRuntime::create(
      self.config(issuer), std::make_unique<EngineDiscovery>(self.note_secret, self.note_public, hook));
  RecordingDevice engine;
  meet::test::RelaySide relay1{quantum::crypto::x25519_generate()};
  meet::test::RelaySide relay2{quantum::crypto::x25519_generate()};

  // This device serves as an exit, so it keeps meets open.
  std::vector<out::MeetOpen> welcome() {
    MeetTicket ticket;
    ticket.bytes.fill(0x5A);
    rt->handle_input(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt},
                                           {meet_host("h1", relay1.public_key()), meet_host("h2", relay2.public_key())},
                                           ticket,
                                           now / 1000,
                                           {}}),
                     now, &engine);
    rt->handle_input(frame(map_of(5, {self.as_member(true), peer.as_member()})), now, &engine);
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

  EXPECT_EQ(rt->home_meet(), "h2");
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
  ASSERT_EQ(rt->home_meet(), "h2");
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

}  // namespace
}  // namespace qorv::mesh::test
