/*
 * Tests for the discovery layer: address classes and the candidates accepted from them, day tags,
 * message encoding and its limits, sealed datagrams, pair keys, echo requests and the list of
 * reflexive addresses. The first group checks this code against itself. The DiscoVectors group
 * checks it against JSON vectors from an independent generator, read through disco_vectors, with
 * unhex and fixed turning hex strings into byte buffers. Tests that use crypto call
 * core::start_crypto first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "quorvane-disco/echo.hpp"
#include "quorvane-disco/messages.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::disco {
namespace {

// Parses an address that a case expects to be valid, and flags the case when it is not. An
// unparsable address becomes a default SocketAddress, so the test goes on and the failure stays
// tied to its text.
SocketAddress socket_addr(const char* text) {
  auto a = SocketAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(SocketAddress{});
}

TEST(DiscoAddress, ClassesAndAcceptedCandidates) {
  struct Case {
    const char* addr;
    AddressClass cls;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", AddressClass::loopback, false},
      {"169.254.1.1:5000", AddressClass::link_local, false},
      {"224.0.0.1:5000", AddressClass::unusable, false},
      {"0.0.0.0:5000", AddressClass::unusable, false},
      {"255.255.255.255:5000", AddressClass::unusable, false},
      {"10.1.2.3:5000", AddressClass::private_net, true},
      {"10.1.2.3:0", AddressClass::private_net, false},
      {"172.31.0.1:1", AddressClass::private_net, true},
      {"172.32.0.1:1", AddressClass::public_net, true},
      {"192.168.9.9:7", AddressClass::private_net, true},
      {"203.0.113.7:5000", AddressClass::public_net, true},
      {"[::1]:5000", AddressClass::loopback, false},
      {"[fe80::1]:5000", AddressClass::link_local, false},
      {"[::]:5000", AddressClass::unusable, false},
      {"[ff02::1]:5000", AddressClass::unusable, false},
      {"[fd00::5]:5000", AddressClass::private_net, true},
      {"[2001:db8::1]:5000", AddressClass::public_net, true},
      {"[::ffff:127.0.0.1]:5000", AddressClass::loopback, false},
      {"[::ffff:10.0.0.1]:5000", AddressClass::private_net, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_class(socket_addr(c.addr).ip), c.cls) << c.addr;
    EXPECT_EQ(candidate_accepted(socket_addr(c.addr)), c.accepted) << c.addr;
  }
  for (const char* text : {"10.1.2.3:5000", "[2001:db8::1]:443"}) {
    EXPECT_EQ(read_wire_address(wire_address(socket_addr(text))), socket_addr(text)) << text;
  }
  // Consistent with an IPv4 address written in its IPv4-mapped IPv6 form, where byte 10 is 0xFF.
  // Port 258 is 0x0102, so its big-endian high byte 1 sits at index 16, right after the 16 address
  // bytes.
  EXPECT_EQ(wire_address(socket_addr("10.1.2.3:258"))[10], 0xFF);
  EXPECT_EQ(wire_address(socket_addr("10.1.2.3:258"))[16], 1);
}

TEST(DiscoTags, NeverLookLikeATunnelHeaderAndDayZeroRepeats) {
  ASSERT_TRUE(core::start_crypto());
  // Tags come from 300 random keys and days. A tunnel header is a kind byte followed by three zero
  // bytes, as the rejected samples below show, so bytes 1 to 3 of a tag must never all be zero.
  for (int i = 0; i < 300; ++i) {
    quantum::crypto::Secret32 key;
    quantum::crypto::fill_random(key.span());
    const auto tag = day_tag(key, static_cast<std::uint32_t>(20000 + i));
    EXPECT_FALSE(tag[1] == 0 && tag[2] == 0 && tag[3] == 0);
    EXPECT_TRUE(is_discovery_datagram(tag));
  }
  // Tunnel message headers, and datagrams too short for a header, are not
  // discovery's.
  const std::vector<std::uint8_t> not_discovery[] = {{}, {0, 0, 1}, {1, 0, 0, 0}, {4, 0, 0, 0, 9, 9}};
  for (const auto& d : not_discovery) EXPECT_FALSE(is_discovery_datagram(d)) << d.size();
  // A single non-zero byte among bytes 1 to 3 is enough to count as discovery.
  EXPECT_TRUE(is_discovery_datagram(std::vector<std::uint8_t>{1, 0, 0, 1}));
  quantum::crypto::Secret32 key;
  // The default key is used as it stands. Only the day decides here: different days give different
  // tags, and the same day gives the same tag every time.
  EXPECT_NE(day_tag(key, 1), day_tag(key, 2));
  EXPECT_EQ(day_tag(key, 7), day_tag(key, 7));
}

TEST(DiscoMessages, RoundTripsAndLimits) {
  const Message messages[] = {
      Ping{{1, 2, 3}},
      Pong{{4, 5, 6}, socket_addr("203.0.113.7:41641")},
      Endpoints{{{1, socket_addr("10.1.2.3:5000")}, {3, socket_addr("[2001:db8::1]:443")}}},
  };
  for (const auto& m : messages) {
    // Each message is encoded with 64 extra bytes, the most allowed, and must decode back to an
    // equal message.
    auto plain = encode_message(m, Bytes(64, 9));
    ASSERT_TRUE(plain);
    EXPECT_GT(plain->size(), 30u);
    EXPECT_EQ(decode_message(*plain), m);
  }
  auto ping = encode_message(Ping{});
  // With no extra bytes given, a ping still lands between 13+18 and 13+64 bytes, so its size is
  // not fixed.
  EXPECT_GE(ping->size(), 13u + 18u);
  EXPECT_LE(ping->size(), 13u + 64u);
  // The limits on encoding: 65 extra bytes, one over 64, and 9 endpoints are both refused.
  EXPECT_FALSE(encode_message(Ping{}, Bytes(65, 0)));
  EXPECT_FALSE(encode_message(Endpoints{std::vector<Endpoint>(9, Endpoint{1, socket_addr("10.0.0.1:1")})}));
  // A bad kind ends the list.
  auto eps = *encode_message(Endpoints{{{1, socket_addr("10.0.0.1:1")}, {2, socket_addr("10.0.0.2:1")}}});
  // Index 21 lands on the kind byte of the second entry, as the decode that keeps only the first
  // entry shows.
  eps[2 + 19] = 5;
  EXPECT_EQ(decode_message(eps), (Message{Endpoints{{{1, socket_addr("10.0.0.1:1")}}}}));
  // Thirty bytes is under the 13+18 minimum asserted above for a ping.
  EXPECT_FALSE(decode_message(Bytes(30, 1)));  // a ping of 30 bytes
}

TEST(DiscoMessages, DatagramsOpenOnlyWithTheirKeyAndFromFortyEightBytes) {
  ASSERT_TRUE(core::start_crypto());
  quantum::crypto::Secret32 key, other;
  quantum::crypto::fill_random(key.span());
  const Tag tag = day_tag(key, 100);
  auto d = seal_datagram(key, tag, Bytes(1, 7));
  // Sealing adds 48 bytes to a 1-byte plaintext. A datagram cut to 47 bytes, under that overhead,
  // must not open.
  ASSERT_EQ(d.size(), 49u);
  EXPECT_EQ(open_datagram(key, d), Bytes(1, 7));
  EXPECT_FALSE(open_datagram(other, d));
  EXPECT_FALSE(open_datagram(key, std::span(d).first(47)));
  d[0] ^= 1;  // the tag is authenticated
  EXPECT_FALSE(open_datagram(key, d));
}

TEST(DiscoMessages, BothSidesOfAPairDeriveOneKey) {
  ASSERT_TRUE(core::start_crypto());
  auto a = quantum::crypto::x25519_generate(), b = quantum::crypto::x25519_generate(),
       c = quantum::crypto::x25519_generate();
  const Key32 pa = quantum::crypto::x25519_public(a), pb = quantum::crypto::x25519_public(b),
              pc = quantum::crypto::x25519_public(c);
  // pair_key takes the caller's secret, its own public key and the peer's public key. Swapping the
  // roles must give the same key, and a third party must get a different one.
  auto ab = pair_key(a, pa, pb), ba = pair_key(b, pb, pa), ac = pair_key(a, pa, pc);
  ASSERT_TRUE(ab && ba && ac);
  EXPECT_EQ(ab->bytes(), ba->bytes());
  EXPECT_NE(ab->bytes(), ac->bytes());
  // A zero peer key is refused, not turned into a key.
  EXPECT_FALSE(pair_key(a, pa, Key32{}));
}

TEST(DiscoEcho, AnswerChecksOutOnlyForItsRequest) {
  ASSERT_TRUE(core::start_crypto());
  auto server_secret = quantum::crypto::x25519_generate();
  const Key32 server_key = quantum::crypto::x25519_public(server_secret);
  auto request = build_echo_request(server_key, {1, 2, 3});
  ASSERT_TRUE(request);
  // Lower bound on the request size, built from the sizes of its parts.
  EXPECT_GE(request->datagram.size(), 32u + 24 + 12 + 28 + 16);
  auto answer = answer_echo_request(server_secret, server_key, request->datagram, socket_addr("198.51.100.4:1000"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(check_echo_response(*request, *answer), socket_addr("198.51.100.4:1000"));
  // A response cut to 39 bytes must not check out.
  EXPECT_FALSE(check_echo_response(*request, std::span(*answer).first(39)));
  auto other = build_echo_request(server_key, {9, 9, 9});
  auto other_answer = answer_echo_request(server_secret, server_key, other->datagram, socket_addr("198.51.100.4:1000"));
  // A valid answer to another request, from the same server and address, must still be rejected,
  // because the response is bound to its own request.
  EXPECT_FALSE(check_echo_response(*request, *other_answer));
  EXPECT_FALSE(build_echo_request(Key32{}, {}));  // a low-order key
}

TEST(DiscoEcho, ReflexiveAddressesKeepTheNewestTwo) {
  // note returns true only when it records a new usable address. It returns false for a repeat or
  // for an unusable address such as 0.0.0.0. After three new addresses, only the two newest
  // remain, oldest first.
  ReflexiveAddrs r;
  EXPECT_TRUE(r.note(socket_addr("198.51.100.1:1")));
  EXPECT_FALSE(r.note(socket_addr("198.51.100.1:1")));
  EXPECT_FALSE(r.note(socket_addr("0.0.0.0:1")));
  EXPECT_TRUE(r.note(socket_addr("198.51.100.2:1")));
  EXPECT_TRUE(r.note(socket_addr("198.51.100.3:1")));
  EXPECT_EQ(r.list(), (std::deque<SocketAddress>{socket_addr("198.51.100.2:1"), socket_addr("198.51.100.3:1")}));
}

// ---- vectors made by an independent implementation -------------------------
// tests/data/disco_vectors.json comes from the mesh runtime's vector
// generator (libs/qorv-mesh-runtime/tests/vectors), written from the wire
// formats with libsodium and noble, never from this code.

core::Json disco_vectors() {
  // A missing file gives an empty stream. Parsing with exceptions off then yields a discarded
  // value, which the EXPECT reports.
  std::ifstream in(std::string(QORV_TEST_DATA_DIR) + "/disco_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = core::Json::parse(text.str(), nullptr, false);
  EXPECT_FALSE(doc.is_discarded());
  return doc;
}

// Invalid hex becomes an empty buffer, which a size check in the caller then reports.
Bytes unhex(const core::Json& v) { return core::hex_decode(v.get<std::string>()).value_or(Bytes{}); }

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const core::Json& v) {
  // Copies at most N bytes into a zero-filled array, so a short or long hex value still gives a
  // full array while the size mismatch is flagged.
  std::array<std::uint8_t, N> out{};
  const Bytes b = unhex(v);
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(b.size(), N), out.begin());
  return out;
}

quantum::crypto::Secret32 secret(const core::Json& v) { return quantum::crypto::Secret32(fixed<32>(v)); }

TEST(DiscoVectors, PairKeysFromBothSidesMatch) {
  ASSERT_TRUE(core::start_crypto());
  const auto doc = disco_vectors();
  // The a_is_lower printed below tells which key ordering a failing pair used.
  ASSERT_GE(doc.at("pairs").size(), 2u);
  for (const auto& p : doc.at("pairs")) {
    const Key32 a_pk = fixed<32>(p.at("a_pk")), b_pk = fixed<32>(p.at("b_pk"));
    // The secret of side A must reproduce its listed public key before the pair key is compared.
    EXPECT_EQ(quantum::crypto::x25519_public(secret(p.at("a_sk"))), a_pk);
    auto from_a = pair_key(secret(p.at("a_sk")), a_pk, b_pk);
    auto from_b = pair_key(secret(p.at("b_sk")), b_pk, a_pk);
    ASSERT_TRUE(from_a && from_b);
    EXPECT_EQ(core::hex_encode(from_a->bytes()), p.at("key").get<std::string>()) << "a lower: " << p.at("a_is_lower");
    EXPECT_EQ(core::hex_encode(from_b->bytes()), p.at("key").get<std::string>()) << "a lower: " << p.at("a_is_lower");
  }
}

TEST(DiscoVectors, DayTagsIncludingOneThatSkipsCounterZero) {
  const auto doc = disco_vectors();
  bool skipped_counter_zero = false;
  for (const auto& t : doc.at("tags")) {
    const auto day = t.at("day").get<std::uint32_t>();
    EXPECT_EQ(core::hex_encode(day_tag(secret(t.at("key")), day)), t.at("tag").get<std::string>()) << "day " << day;
    // The counter field records which counter gave the tag. At least one vector must have needed a
    // counter above zero.
    skipped_counter_zero = skipped_counter_zero || t.at("counter").get<int>() > 0;
  }
  EXPECT_TRUE(skipped_counter_zero);
}

TEST(DiscoVectors, DatagramsOpenAndMessagesReadAndWriteAsSealedElsewhere) {
  ASSERT_TRUE(core::start_crypto());
  const auto doc = disco_vectors();
  for (const auto& d : doc.at("datagrams")) {
    SCOPED_TRACE(d.at("name").get<std::string>());
    const auto key = secret(d.at("key"));
    const Bytes datagram = unhex(d.at("datagram")), plain = unhex(d.at("plaintext"));
    EXPECT_EQ(open_datagram(key, datagram), plain);
    // The tag is carried in clear as the first 8 bytes of the datagram.
    EXPECT_EQ(std::vector(datagram.begin(), datagram.begin() + 8), unhex(d.at("tag")));
    auto message = decode_message(plain);
    ASSERT_TRUE(message);
    const std::string type = d.at("type");
    if (type == "ping") {
      EXPECT_EQ(*message, Message{Ping{fixed<12>(d.at("txid"))}});
      continue;  // its padding is random
    }
    Message expected;
    if (type == "pong") {
      expected = Pong{fixed<12>(d.at("txid")), socket_addr(d.at("seen").get<std::string>().c_str())};
    } else {
      Endpoints eps;
      for (const auto& e : d.at("endpoints"))
        eps.entries.push_back({e.at("kind").get<std::uint8_t>(), socket_addr(e.at("addr").get<std::string>().c_str())});
      expected = eps;
    }
    EXPECT_EQ(*message, expected);
    // Encoding with the vector's extra bytes must reproduce the other implementation's plaintext
    // byte for byte.
    EXPECT_EQ(encode_message(expected, unhex(d.at("extra"))), plain);
  }
}

TEST(DiscoVectors, EchoRequestAndResponseOfAnotherImplementation) {
  ASSERT_TRUE(core::start_crypto());
  const auto e = disco_vectors().at("echo");
  const auto server_secret = secret(e.at("server_sk"));
  const Key32 server_key = fixed<32>(e.at("server_pk"));
  const SocketAddress observed = socket_addr(e.at("observed").get<std::string>().c_str());
  // The client's half as the vectors' key K opens it.
  const EchoRequest as_sent{unhex(e.at("request")), secret(e.at("key")), fixed<12>(e.at("txid"))};
  EXPECT_EQ(check_echo_response(as_sent, unhex(e.at("response"))), observed);
  EchoRequest other_txid = as_sent;
  // Flipping one bit of the txid must make the same response fail, since the response is tied to
  // the txid.
  other_txid.txid[0] ^= 1;
  EXPECT_FALSE(check_echo_response(other_txid, unhex(e.at("response"))));
  // The server's half derives the same K from the request alone.
  auto answer = answer_echo_request(server_secret, server_key, as_sent.datagram, observed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(check_echo_response(as_sent, *answer), observed);
  // And a request of ours opens with it: both ends derive K one way.
  auto ours = build_echo_request(server_key, as_sent.txid);
  ASSERT_TRUE(ours);
  auto answer_to_ours = answer_echo_request(server_secret, server_key, ours->datagram, observed);
  ASSERT_TRUE(answer_to_ours);
  EXPECT_EQ(check_echo_response(*ours, *answer_to_ours), observed);
}

}  // namespace
}  // namespace qorv::disco
