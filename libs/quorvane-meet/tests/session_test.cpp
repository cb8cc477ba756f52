#include <gtest/gtest.h>

#include <set>

#include "qorv-core/crypto.hpp"
#include "quorvane-meet/session.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "support/relay_side.hpp"

namespace qorv::meet {
namespace {

using quantum::crypto::Secret32;

Key32 id_of(std::size_t i) {
  Key32 k{};
  k[0] = static_cast<std::uint8_t>(i);
  k[1] = static_cast<std::uint8_t>(i >> 8);
  k[31] = 0xAA;
  return k;
}

class MeetSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(core::start_crypto()); }

  MeetSession start(std::size_t accept_ids = 3, std::optional<Key32> expected = std::nullopt) {
    std::vector<Key32> ids;
    for (std::size_t i = 0; i < accept_ids; ++i) ids.push_back(id_of(i));
    auto s = MeetSession::start(expected.value_or(relay.public_key()), Bytes(kTicketSize, 0x5A), ids);
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  // Runs the handshake; the client hello as the relay read it.
  test::RelaySide::Hello handshake(MeetSession& s) {
    EXPECT_TRUE(s.on_message(relay.server_key_frame()));
    auto out = s.take_outgoing();
    EXPECT_EQ(out.size(), 1u);
    auto hello = relay.on_client_hello(out.at(0));
    EXPECT_TRUE(hello) << hello.error();
    auto up = s.on_message(hello->reply);
    EXPECT_TRUE(up) << to_string(up.error());
    EXPECT_EQ(s.phase(), Phase::established);
    return *hello;
  }

  test::RelaySide relay{quantum::crypto::x25519_generate()};
};

TEST_F(MeetSessionTest, HandshakeCarriesTheTicketAndTheFirst32IdsThenTheRestAsAddingFrames) {
  auto s = start(100);
  auto hello = handshake(s);
  EXPECT_EQ(hello.ticket, Bytes(kTicketSize, 0x5A));
  ASSERT_EQ(hello.accept.size(), 32u);
  EXPECT_EQ(hello.accept[31], id_of(31));
  EXPECT_TRUE(s.take_came_up());
  EXPECT_FALSE(s.take_came_up());
  ASSERT_TRUE(s.server_info());
  EXPECT_EQ(s.server_info()->token_bucket_bps, 1000000.0);

  auto records = s.take_outgoing();
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::size_t> sizes;
  for (const auto& r : records) {
    auto f = relay.receive().open(r);
    ASSERT_TRUE(f) << to_string(f.error());
    auto& af = std::get<frame::AcceptFrom>(*f);
    EXPECT_EQ(af.op, frame::AcceptOp::add);
    sizes.push_back(af.ids.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 4}));
  EXPECT_EQ(relay.receive().counter(), 2u);
}

// The relay's view of the accept list: the hello's ids, then each
// AcceptFrom record replacing or adding. A list changed while the relay's
// hello was on its way reaches the relay whole; the relay never holds an id
// the session dropped.
TEST_F(MeetSessionTest, AListChangedBeforeTheRelaysHelloReachesTheRelayWhole) {
  auto ids = [](std::size_t from, std::size_t to) {
    std::vector<Key32> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(id_of(i));
    return out;
  };
  struct Case {
    const char* name;
    std::size_t at_start;
    std::optional<std::vector<Key32>> while_waiting;
  };
  const Case cases[] = {
      {"unchanged, past the hello's 32", 100, std::nullopt},
      {"shrunk", 3, ids(0, 1)},
      {"emptied", 40, std::vector<Key32>{}},
      {"replaced and longer than a hello", 3, ids(200, 290)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RelaySide r{quantum::crypto::x25519_generate()};
    std::vector<Key32> start_ids = ids(0, c.at_start);
    auto s = MeetSession::start(r.public_key(), Bytes(kTicketSize, 0x5A), start_ids);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->on_message(r.server_key_frame()));
    auto out = s->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    auto hello = r.on_client_hello(out[0]);
    ASSERT_TRUE(hello) << hello.error();
    if (c.while_waiting) ASSERT_TRUE(s->send_accept_list(*c.while_waiting));
    ASSERT_TRUE(s->on_message(hello->reply));

    std::set<Key32> held(hello->accept.begin(), hello->accept.end());
    for (const auto& record : s->take_outgoing()) {
      auto f = r.receive().open(record);
      ASSERT_TRUE(f) << to_string(f.error());
      auto& af = std::get<frame::AcceptFrom>(*f);
      if (af.op == frame::AcceptOp::replace) held.clear();
      held.insert(af.ids.begin(), af.ids.end());
    }
    const auto& want = c.while_waiting ? *c.while_waiting : start_ids;
    EXPECT_EQ(held, std::set<Key32>(want.begin(), want.end()));
  }
}

TEST_F(MeetSessionTest, ReceivedRecordsFillThePacketAndPresentKeyQueues) {
  auto s = start();
  handshake(s);
  auto record = relay.send().seal(frame::PacketFrom{id_of(7), {0x10, 0x20, 0x30, 0x40}});
  ASSERT_TRUE(record);
  ASSERT_TRUE(s.on_message(*record));
  for (std::size_t i = 0; i < 70; ++i) ASSERT_TRUE(s.on_message(*relay.send().seal(frame::PeerKeyB{id_of(i)})));
  ASSERT_TRUE(s.on_message(*relay.send().seal(frame::Token8{})));  // dropped without effect
  auto packets = s.take_packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].key, id_of(7));
  auto present = s.take_present_keys();
  ASSERT_EQ(present.size(), kMaxPresentKeys);
  EXPECT_EQ(present.front(), id_of(6));
  EXPECT_EQ(present.back(), id_of(69));

  ASSERT_TRUE(s.send_frame(frame::PacketTo{id_of(9), {1, 2, 3}}));
  auto out = s.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  auto f = relay.receive().open(out[0]);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<frame::PacketTo>(*f).data, (Bytes{1, 2, 3}));
}

TEST_F(MeetSessionTest, FailuresEndTheSession) {
  struct Case {
    const char* name;
    std::function<std::expected<void, SessionError>(MeetSession&, test::RelaySide&)> run;
    SessionError error;
  };
  const Case cases[] = {
      {"server names another key",
       [](MeetSession& s, test::RelaySide&) {
         test::RelaySide other{quantum::crypto::x25519_generate()};
         return s.on_message(other.server_key_frame());
       },
       SessionError::wrong_server_key},
      {"first frame is not the server key",
       [](MeetSession& s, test::RelaySide&) { return s.on_message(encode_frame(frame::Empty{})); },
       SessionError::unexpected_frame},
      {"server hello repeats the client nonce",
       [](MeetSession& s, test::RelaySide& r) {
         (void)s.on_message(r.server_key_frame());
         auto out = s.take_outgoing();
         auto nonce = std::get<frame::ClientHello>(*decode_frame(out.at(0))).nonce;
         return s.on_message(r.on_client_hello(out.at(0), nonce)->reply);
       },
       SessionError::repeated_nonce},
      {"server hello sealed for someone else",
       [](MeetSession& s, test::RelaySide& r) {
         (void)s.on_message(r.server_key_frame());
         auto hello = r.on_client_hello(s.take_outgoing().at(0))->reply;
         hello.back() ^= 1;
         return s.on_message(hello);
       },
       SessionError::open_failed},
      {"replayed record",
       [](MeetSession& s, test::RelaySide& r) {
         (void)s.on_message(r.server_key_frame());
         (void)s.on_message(r.on_client_hello(s.take_outgoing().at(0))->reply);
         auto record = *r.send().seal(frame::PacketFrom{id_of(1), {1}});
         (void)s.on_message(record);
         return s.on_message(record);
       },
       SessionError::open_failed},
      {"record whose length prefix disagrees",
       [](MeetSession& s, test::RelaySide& r) {
         (void)s.on_message(r.server_key_frame());
         (void)s.on_message(r.on_client_hello(s.take_outgoing().at(0))->reply);
         auto record = *r.send().seal(frame::PacketFrom{id_of(1), {1}});
         record.push_back(0);
         return s.on_message(record);
       },
       SessionError::bad_record},
      {"record of 3 bytes",
       [](MeetSession& s, test::RelaySide& r) {
         (void)s.on_message(r.server_key_frame());
         (void)s.on_message(r.on_client_hello(s.take_outgoing().at(0))->reply);
         return s.on_message(Bytes{0, 0, 0});
       },
       SessionError::bad_record},
  };
  for (const auto& c : cases) {
    test::RelaySide relay_for_case{quantum::crypto::x25519_generate()};
    auto s = MeetSession::start(relay_for_case.public_key(), Bytes(kTicketSize, 1), {});
    ASSERT_TRUE(s);
    auto r = c.run(*s, relay_for_case);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << to_string(r.error());
    EXPECT_EQ(s->phase(), Phase::failed) << c.name;
    EXPECT_EQ(s->on_message(relay_for_case.server_key_frame()).error(), SessionError::ended) << c.name;
    if (c.error == SessionError::wrong_server_key) {
      EXPECT_TRUE(s->take_outgoing().empty()) << c.name;
    }
  }
}

TEST_F(MeetSessionTest, SendCounterNeverWraps) {
  auto s = start();
  handshake(s);
  s.send_cipher().set_counter(std::numeric_limits<std::uint64_t>::max());
  auto r = s.send_frame(frame::PacketTo{id_of(1), {1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::counter_exhausted);
  EXPECT_EQ(s.phase(), Phase::failed);
  EXPECT_EQ(start().send_frame(frame::Empty{}).error(), SessionError::not_established);
}

TEST(MeetUrl, HostOfAMeetUrl) {
  EXPECT_EQ(split_wss_url("wss://meet.example:443/relay"), "meet.example");
  EXPECT_EQ(split_wss_url("wss://[2001:db8::1]:8443/x"), "2001:db8::1");
  EXPECT_EQ(split_wss_url("meet.example/relay"), "meet.example");
  EXPECT_EQ(split_wss_url("wss://10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(day_of(-1), 0u);
  EXPECT_EQ(day_of(86'400'000 * 3 - 1), 2u);
  EXPECT_EQ(day_of(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::uint32_t>::max());
}

TEST(MeetBox, PublicKeyIsClampedAndBoxKeysAgree) {
  ASSERT_TRUE(core::start_crypto());
  Secret32 a;
  a.bytes().fill(0xFF);
  auto pa = nacl_public_key(a);
  EXPECT_EQ(pa.secret[0], 0xF8);
  EXPECT_EQ(pa.secret[31], 0x7F);
  auto pb = nacl_public_key(quantum::crypto::x25519_generate());
  auto ka = nacl_box_key(pa.secret, pb.public_key);
  auto kb = nacl_box_key(pb.secret, pa.public_key);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->bytes(), kb->bytes());
  EXPECT_FALSE(nacl_box_key(pa.secret, Key32{}));  // a low-order point
  Nonce24 n{};
  auto sealed = box_seal(*ka, n, Bytes{1, 2, 3});
  EXPECT_EQ(sealed.size(), 19u);
  EXPECT_EQ(box_open(*kb, n, sealed), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace qorv::meet
