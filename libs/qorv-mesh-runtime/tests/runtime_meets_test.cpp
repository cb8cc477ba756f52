// The runtime's meet connections against the relay's half of the session.
#include <gtest/gtest.h>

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
  std::unique_ptr<MeshRuntime> rt = *MeshRuntime::create(self.config(issuer));
  RecordingDevice engine;
  meet::test::RelaySide relay1{quantum::crypto::x25519_generate()};
  meet::test::RelaySide relay2{quantum::crypto::x25519_generate()};
  std::int64_t now = kT0;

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

}  // namespace
}  // namespace qorv::mesh::test
