/*
 * Tests MeetSession, the client side of a meet session, against a test RelaySide that plays the
 * relay. The session starts with the relay's expected public key, a ticket and accept ids. It
 * writes one client hello once it sees the relay's key frame, and becomes established when the
 * relay's sealed reply arrives. After that, both sides exchange records through RecordCipher pairs
 * whose directions are swapped. The fixture's start and handshake helpers drive that order for
 * most tests, and the failure cases check that any error leaves the session failed. A second
 * fixture checks keys, boxes, frames and records against vectors read from a JSON file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "quorvane-meet/session.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "support/relay_side.hpp"

namespace qorv::meet {
namespace {

using quantum::crypto::Secret32;

// Builds a distinct 32-byte id from the low 16 bits of i in bytes 0 and 1, with 0xAA in the last
// byte. For example, id_of(258) starts 0x02, 0x01. Values of i that differ only above bit 15 give
// the same id.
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

  // Accepts ids 0 to accept_ids - 1 and a ticket of kTicketSize bytes of 0x5A. `expected` defaults
  // to the fixture relay's key, so the handshake can succeed; tests pass another key to make it
  // fail.
  MeetSession start(std::size_t accept_ids = 3, std::optional<Key32> expected = std::nullopt) {
    std::vector<Key32> ids;
    for (std::size_t i = 0; i < accept_ids; ++i) ids.push_back(id_of(i));
    auto s = MeetSession::start(expected.value_or(relay.public_key()), Bytes(kTicketSize, 0x5A), ids);
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  // Runs the handshake; the client hello as the relay read it.
  test::RelaySide::Hello handshake(MeetSession& s) {
    // The session writes nothing until it has read the relay's key frame, and then exactly one
    // message: the client hello.
    EXPECT_TRUE(s.on_message(relay.server_key_frame()));
    auto out = s.take_outgoing();
    EXPECT_EQ(out.size(), 1u);
    auto hello = relay.on_client_hello(out.at(0));
    EXPECT_TRUE(hello) << hello.error();
    // The relay already derived its record keys in on_client_hello. The session derives its own
    // from this reply and must then be established. The returned hello lets tests inspect what the
    // relay parsed.
    auto up = s.on_message(hello->reply);
    EXPECT_TRUE(up) << to_string(up.error());
    EXPECT_EQ(s.phase(), Phase::established);
    return *hello;
  }

  // Each test gets a relay with a freshly generated X25519 secret, so keys never carry over
  // between tests.
  test::RelaySide relay{quantum::crypto::x25519_generate()};
};

// With 100 ids, the hello carries ids 0 to 31, and the other 68 follow after establishment as
// AcceptFrom add records of 64 and 4 ids.
TEST_F(MeetSessionTest, HandshakeCarriesTheTicketAndTheFirst32IdsThenTheRestAsAddingFrames) {
  auto s = start(100);
  auto hello = handshake(s);
  EXPECT_EQ(hello.ticket, Bytes(kTicketSize, 0x5A));
  ASSERT_EQ(hello.accept.size(), 32u);
  EXPECT_EQ(hello.accept[31], id_of(31));
  // take_came_up reports the move to established once and then clears, so a second call is false.
  EXPECT_TRUE(s.take_came_up());
  EXPECT_FALSE(s.take_came_up());
  ASSERT_TRUE(s.server_info());
  // The rate comes from the info JSON that RelaySide seals into its ServerHello.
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
  // The relay's receive counter is 2 because opening each of the two records advanced it by one,
  // in order.
  EXPECT_EQ(relay.receive().counter(), 2u);
}

// The relay's view of the accept list: the hello's ids, then each
// AcceptFrom record replacing or adding. A list changed while the relay's
// hello was on its way reaches the relay whole; the relay never holds an id
// the session dropped.
TEST_F(MeetSessionTest, AListChangedBeforeTheRelaysHelloReachesTheRelayWhole) {
  // Ids for the half-open range [from, to).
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
  // The changes cover: 100 ids unchanged, so 68 arrive as adds; 3 ids cut to 1; 40 ids cut to
  // none; and 3 ids replaced by 90 new ones, more than one hello holds.
  const Case cases[] = {
      {"unchanged, past the hello's 32", 100, std::nullopt},
      {"shrunk", 3, ids(0, 1)},
      {"emptied", 40, std::vector<Key32>{}},
      {"replaced and longer than a hello", 3, ids(200, 290)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh relay for each case, so record counters and keys start anew.
    test::RelaySide r{quantum::crypto::x25519_generate()};
    std::vector<Key32> start_ids = ids(0, c.at_start);
    auto s = MeetSession::start(r.public_key(), Bytes(kTicketSize, 0x5A), start_ids);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->on_message(r.server_key_frame()));
    auto out = s->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    auto hello = r.on_client_hello(out[0]);
    ASSERT_TRUE(hello) << hello.error();
    // The hello is already on its way with the start ids, so a list changed now must reach the
    // relay through records sent after establishment.
    if (c.while_waiting) {
      ASSERT_TRUE(s->send_accept_list(*c.while_waiting));
    }
    ASSERT_TRUE(s->on_message(hello->reply));

    // held models the relay's set: it starts with the hello's ids, a replace record clears it and
    // every record adds its ids. For "shrunk", the hello holds ids 0 to 2, and the records must
    // leave only id 0.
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

// Key 7 is placed on a different id from the 70 peer keys, so the packet's key is checked on its
// own.
TEST_F(MeetSessionTest, ReceivedRecordsFillThePacketAndPresentKeyQueues) {
  auto s = start();
  handshake(s);
  auto record = relay.send().seal(frame::PacketFrom{id_of(7), {0x10, 0x20, 0x30, 0x40}});
  ASSERT_TRUE(record);
  ASSERT_TRUE(s.on_message(*record));
  // 70 PeerKeyB records for ids 0 to 69. The present-key queue keeps the newest kMaxPresentKeys,
  // so the oldest six (ids 0 to 5) drop and ids 6 to 69 remain.
  for (std::size_t i = 0; i < 70; ++i) ASSERT_TRUE(s.on_message(*relay.send().seal(frame::PeerKeyB{id_of(i)})));
  ASSERT_TRUE(s.on_message(*relay.send().seal(frame::Token8{})));  // dropped without effect
  auto packets = s.take_packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].key, id_of(7));
  auto present = s.take_present_keys();
  ASSERT_EQ(present.size(), kMaxPresentKeys);
  EXPECT_EQ(present.front(), id_of(6));
  EXPECT_EQ(present.back(), id_of(69));

  // send_frame seals with the session's send counter, which the relay's receive cipher mirrors.
  ASSERT_TRUE(s.send_frame(frame::PacketTo{id_of(9), {1, 2, 3}}));
  auto out = s.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  auto f = relay.receive().open(out[0]);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<frame::PacketTo>(*f).data, (Bytes{1, 2, 3}));
}

// Each case runs on a fresh session with an empty accept list. It must return the listed error and
// leave the session failed; afterwards, any message reports ended.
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
         // A key frame from a relay other than the one named at start.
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
         // The client's own nonce is read back from its hello and forced into the relay's reply as
         // the server nonce.
         auto nonce = std::get<frame::ClientHello>(*decode_frame(out.at(0))).nonce;
         return s.on_message(r.on_client_hello(out.at(0), nonce)->reply);
       },
       SessionError::repeated_nonce},
      {"server hello sealed for someone else",
       [](MeetSession& s, test::RelaySide& r) {
         (void)s.on_message(r.server_key_frame());
         auto hello = r.on_client_hello(s.take_outgoing().at(0))->reply;
         // Flipping one bit of the sealed box makes authentication fail.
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
         // The first delivery advances the session's receive counter, so the same record opens
         // under a different nonce the second time and fails.
         return s.on_message(record);
       },
       SessionError::open_failed},
      {"record whose length prefix disagrees",
       [](MeetSession& s, test::RelaySide& r) {
         (void)s.on_message(r.server_key_frame());
         (void)s.on_message(r.on_client_hello(s.take_outgoing().at(0))->reply);
         auto record = *r.send().seal(frame::PacketFrom{id_of(1), {1}});
         // One trailing byte makes the record's length disagree with its length prefix.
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
    // A failed session answers every later message with ended, even a valid key frame.
    EXPECT_EQ(s->on_message(relay_for_case.server_key_frame()).error(), SessionError::ended) << c.name;
    if (c.error == SessionError::wrong_server_key) {
      // A wrong server key is caught before the hello is written, so nothing is queued to send.
      EXPECT_TRUE(s->take_outgoing().empty()) << c.name;
    }
  }
}

// With the send counter at its maximum, sending is refused with counter_exhausted and the session
// fails, rather than wrapping the counter back to a used value.
TEST_F(MeetSessionTest, SendCounterNeverWraps) {
  auto s = start();
  handshake(s);
  s.send_cipher().set_counter(std::numeric_limits<std::uint64_t>::max());
  auto r = s.send_frame(frame::PacketTo{id_of(1), {1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::counter_exhausted);
  EXPECT_EQ(s.phase(), Phase::failed);
  // A session that has not finished its handshake cannot send frames.
  EXPECT_EQ(start().send_frame(frame::Empty{}).error(), SessionError::not_established);
}

// day_of takes milliseconds and day_of_seconds takes seconds. Times before zero clamp to day 0,
// and days past the uint32 range clamp to its maximum. For example, 86'400'000 * 3 - 1 ms is the
// last millisecond of day 2.
TEST(MeetDay, DayOfAUnixTime) {
  EXPECT_EQ(day_of(-1), 0u);
  EXPECT_EQ(day_of(86'400'000 * 3 - 1), 2u);
  EXPECT_EQ(day_of(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::uint32_t>::max());
  constexpr auto kLast = std::numeric_limits<std::uint32_t>::max();
  const std::pair<std::int64_t, std::uint32_t> seconds[] = {
      {std::numeric_limits<std::int64_t>::min(), 0}, {-86'401, 0}, {-86'400, 0}, {-1, 0}, {0, 0}, {86'399, 0},
      {86'400, 1}, {86'400 * 3 - 1, 2}, {86'400LL * kLast, kLast}, {86'400LL * kLast + 86'400, kLast},
      {std::numeric_limits<std::int64_t>::max(), kLast}};
  for (const auto& [unix_seconds, day] : seconds) {
    EXPECT_EQ(day_of_seconds(unix_seconds), day) << unix_seconds;
    // The range check keeps seconds * 1000 + 999 within int64, and the 999 ms tail must not move
    // the day.
    if (unix_seconds > -1'000'000'000'000'000LL && unix_seconds < 1'000'000'000'000'000LL) {
      EXPECT_EQ(day_of(unix_seconds * 1000 + 999), day) << "the same day in milliseconds: " << unix_seconds;
    }
  }
}

// Clamping the all-0xFF secret clears the low three bits of byte 0 (0xF8) and the top bit of byte
// 31 (0x7F). Both sides' box keys must then agree.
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
  // 3 plaintext bytes plus the 16-byte authenticator.
  EXPECT_EQ(sealed.size(), 19u);
  EXPECT_EQ(box_open(*kb, n, sealed), (Bytes{1, 2, 3}));
}

// ---- vectors made by an independent implementation -------------------------
// tests/data/meet_vectors.json comes from the mesh runtime's vector generator
// (libs/qorv-mesh-runtime/tests/vectors), written from the session's wire
// format with libsodium and noble, never from this code.

struct MeetVectors : ::testing::Test {
  // Parsing without exceptions yields a discarded value on bad JSON, which the assertion catches.
  void SetUp() override {
    ASSERT_TRUE(core::start_crypto());
    std::ifstream in(std::string(QORV_TEST_DATA_DIR) + "/meet_vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    doc = core::Json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
  }
  Bytes bytes(const char* key) const { return bytes_of(doc.at(key)); }
  // Invalid hex becomes empty bytes, so a bad vector fails a comparison instead of throwing.
  static Bytes bytes_of(const core::Json& v) { return core::hex_decode(v.get<std::string>()).value_or(Bytes{}); }
  template <std::size_t N>
  static std::array<std::uint8_t, N> fixed_of(const core::Json& v) {
    // Copies at most N bytes and zero-pads a short value; the EXPECT still reports the wrong size.
    std::array<std::uint8_t, N> out{};
    const Bytes b = bytes_of(v);
    EXPECT_EQ(b.size(), N);
    std::copy_n(b.begin(), std::min(b.size(), N), out.begin());
    return out;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed(const char* key) const { return fixed_of<N>(doc.at(key)); }
  Secret32 secret(const char* key) const { return Secret32(fixed<32>(key)); }
  std::vector<Key32> accept_ids() const {
    std::vector<Key32> ids;
    for (const auto& id : doc.at("accept_ids")) ids.push_back(fixed_of<32>(id));
    return ids;
  }
  // Any type other than the three named ones is read as AcceptFrom, with op cast from its integer.
  static Frame frame_of(const core::Json& f) {
    const std::string type = f.at("type");
    if (type == "packet_to") return frame::PacketTo{fixed_of<32>(f.at("key")), bytes_of(f.at("data"))};
    if (type == "packet_from") return frame::PacketFrom{fixed_of<32>(f.at("key")), bytes_of(f.at("data"))};
    if (type == "peer_key_b") return frame::PeerKeyB{fixed_of<32>(f.at("key"))};
    std::vector<Key32> ids;
    for (const auto& id : f.at("ids")) ids.push_back(fixed_of<32>(id));
    return frame::AcceptFrom{ids, static_cast<frame::AcceptOp>(f.at("op").get<int>())};
  }

  core::Json doc;
};

TEST_F(MeetVectors, ClientHelloBoxAndKeySchedule) {
  // The seed is clamped into client_sk, and the public key is derived from it.
  const auto pair = nacl_public_key(secret("client_seed"));
  EXPECT_EQ(pair.secret.bytes(), fixed<32>("client_sk"));
  EXPECT_EQ(pair.public_key, fixed<32>("client_pk"));
  auto box_key = nacl_box_key(pair.secret, fixed<32>("server_pk"));
  ASSERT_TRUE(box_key);
  EXPECT_EQ(box_key->bytes(), fixed<32>("box_key"));

  // The hello's JSON carries the first 32 of the 33 ids.
  const std::string plain = client_hello_plain(bytes("ticket"), accept_ids());
  EXPECT_EQ(plain, doc.at("client_hello_plain").get<std::string>());
  EXPECT_EQ(box_seal(*box_key, fixed<24>("client_nonce"), core::as_bytes(plain)), bytes("client_hello_sealed"));
  EXPECT_EQ(encode_frame(frame::ClientHello{pair.public_key, fixed<24>("client_nonce"), bytes("client_hello_sealed")}),
            bytes("client_hello_frame"));

  auto server_hello = decode_frame(bytes("server_hello_frame"));
  ASSERT_TRUE(server_hello);
  const auto& sh = std::get<frame::ServerHello>(*server_hello);
  auto info_text = box_open(*box_key, sh.nonce, sh.data);
  ASSERT_TRUE(info_text);
  auto info = parse_server_info({reinterpret_cast<const char*>(info_text->data()), info_text->size()});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, 1u);
  EXPECT_EQ(info->token_bucket_burst, 2000000.0);

  // Both directions' record keys come from the X25519 shared secret, both public keys and both
  // hello nonces.
  auto shared = quantum::crypto::x25519(pair.secret, fixed<32>("server_pk"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->bytes(), fixed<32>("shared"));
  const auto keys = session_keys(*shared, pair.public_key, fixed<32>("server_pk"), fixed<24>("client_nonce"),
                                 fixed<24>("server_nonce"));
  EXPECT_EQ(core::hex_encode(keys.c2s.bytes()), doc.at("c2s").get<std::string>());
  EXPECT_EQ(core::hex_encode(keys.s2c.bytes()), doc.at("s2c").get<std::string>());
}

TEST_F(MeetVectors, RecordsSealAndOpenWithTheCounterAsNonce) {
  ASSERT_GE(doc.at("records").size(), 4u);
  for (const auto& r : doc.at("records")) {
    const std::string dir = r.at("direction");
    // The counter is read from a decimal string with stoull, so the full 64-bit range parses.
    const std::uint64_t counter = std::stoull(r.at("counter").get<std::string>());
    SCOPED_TRACE(dir + " " + std::to_string(counter));
    const Frame f = frame_of(r.at("frame"));
    EXPECT_EQ(encode_frame(f), bytes_of(r.at("frame_bytes")));
    const Bytes record = bytes_of(r.at("record"));
    if (dir == "c2s") {
      RecordCipher send(secret("c2s"));
      send.set_counter(counter);
      // Sealing uses the current counter and then advances it by one.
      EXPECT_EQ(send.seal(f), record);
      EXPECT_EQ(send.counter(), counter + 1);
    } else {
      RecordCipher receive(secret("s2c"));
      receive.set_counter(counter);
      EXPECT_EQ(receive.open(record), f);
      // The same record under counter + 1 fails to open, which shows the counter is part of the
      // nonce.
      RecordCipher one_off(secret("s2c"));
      one_off.set_counter(counter + 1);
      EXPECT_FALSE(one_off.open(record));
    }
  }
}

// The session against the vectors' relay secret: what it sends opens with
// c2s and what it reads is sealed with s2c, whatever the test relay does.
TEST_F(MeetVectors, TheSessionSendsWithC2sAndReadsWithS2c) {
  const Key32 server_pk = fixed<32>("server_pk");
  const auto server_sk = secret("server_sk");
  auto s = MeetSession::start(server_pk, bytes("ticket"), accept_ids());
  ASSERT_TRUE(s);
  // The key frame names server_pk, the key the session was started with, so the session answers
  // with its hello.
  ASSERT_TRUE(s->on_message(encode_frame(frame::ServerKey{server_pk})));
  auto out = s->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  auto decoded = decode_frame(out[0]);
  ASSERT_TRUE(decoded);
  const auto hello = std::get<frame::ClientHello>(*decoded);
  // The test plays the relay by hand with the vectors' server secret, opening the hello with the
  // client's key from the frame.
  auto box_key = nacl_box_key(server_sk, hello.key);
  ASSERT_TRUE(box_key);
  auto plain = box_open(*box_key, hello.nonce, hello.data);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), client_hello_plain(bytes("ticket"), accept_ids()));

  const Nonce24 server_nonce = fixed<24>("server_nonce");
  const std::string info = doc.at("server_info");
  // The vectors' server info, sealed under the vectors' server nonce, completes the handshake.
  ASSERT_TRUE(s->on_message(encode_frame(frame::ServerHello{server_nonce, box_seal(*box_key, server_nonce, core::as_bytes(info))})));
  ASSERT_EQ(s->phase(), Phase::established);

  auto shared = quantum::crypto::x25519(server_sk, hello.key);
  ASSERT_TRUE(shared);
  const auto keys = session_keys(*shared, hello.key, server_pk, hello.nonce, server_nonce);
  // The 33rd id follows the hello as the first record.
  out = s->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  // The relay reads with c2s. This cipher, at its first counter, must open the leftover AcceptFrom
  // record and then the packet, in that order.
  RecordCipher relay_receive(keys.c2s);
  EXPECT_EQ(relay_receive.open(out[0]), Frame(frame::AcceptFrom{{accept_ids().back()}, frame::AcceptOp::add}));
  ASSERT_TRUE(s->send_frame(frame::PacketTo{id_of(2), {7, 7}}));
  out = s->take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(relay_receive.open(out[0]), Frame(frame::PacketTo{id_of(2), {7, 7}}));

  // A record sealed with s2c must open in the session and land in the packet queue.
  RecordCipher relay_send(keys.s2c);
  ASSERT_TRUE(s->on_message(*relay_send.seal(frame::PacketFrom{id_of(3), {1, 2, 3, 4}})));
  auto packets = s->take_packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].data, (Bytes{1, 2, 3, 4}));
}

}  // namespace
}  // namespace qorv::meet
