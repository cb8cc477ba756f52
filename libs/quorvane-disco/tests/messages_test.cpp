#include <gtest/gtest.h>

#include "qorv-core/crypto.hpp"
#include "quorvane-disco/echo.hpp"
#include "quorvane-disco/messages.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::disco {
namespace {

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
  EXPECT_EQ(wire_address(socket_addr("10.1.2.3:258"))[10], 0xFF);
  EXPECT_EQ(wire_address(socket_addr("10.1.2.3:258"))[16], 1);
}

TEST(DiscoTags, NeverLookLikeATunnelHeaderAndDayZeroRepeats) {
  ASSERT_TRUE(core::start_crypto());
  for (int i = 0; i < 300; ++i) {
    quantum::crypto::Secret32 key;
    quantum::crypto::fill_random(key.span());
    const auto tag = day_tag(key, static_cast<std::uint32_t>(20000 + i));
    EXPECT_FALSE(tag[1] == 0 && tag[2] == 0 && tag[3] == 0);
  }
  quantum::crypto::Secret32 key;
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
    auto plain = encode_message(m, Bytes(64, 9));
    ASSERT_TRUE(plain);
    EXPECT_GT(plain->size(), 30u);
    EXPECT_EQ(decode_message(*plain), m);
  }
  auto ping = encode_message(Ping{});
  EXPECT_GE(ping->size(), 13u + 18u);
  EXPECT_LE(ping->size(), 13u + 64u);
  EXPECT_FALSE(encode_message(Ping{}, Bytes(65, 0)));
  EXPECT_FALSE(encode_message(Endpoints{std::vector<Endpoint>(9, Endpoint{1, socket_addr("10.0.0.1:1")})}));
  // A bad kind ends the list.
  auto eps = *encode_message(Endpoints{{{1, socket_addr("10.0.0.1:1")}, {2, socket_addr("10.0.0.2:1")}}});
  eps[2 + 19] = 5;
  EXPECT_EQ(decode_message(eps), (Message{Endpoints{{{1, socket_addr("10.0.0.1:1")}}}}));
  EXPECT_FALSE(decode_message(Bytes(30, 1)));  // a ping of 30 bytes
}

TEST(DiscoMessages, DatagramsOpenOnlyWithTheirKeyAndFromFortyEightBytes) {
  ASSERT_TRUE(core::start_crypto());
  quantum::crypto::Secret32 key, other;
  quantum::crypto::fill_random(key.span());
  const Tag tag = day_tag(key, 100);
  auto d = seal_datagram(key, tag, Bytes(1, 7));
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
  auto ab = pair_key(a, pa, pb), ba = pair_key(b, pb, pa), ac = pair_key(a, pa, pc);
  ASSERT_TRUE(ab && ba && ac);
  EXPECT_EQ(ab->bytes(), ba->bytes());
  EXPECT_NE(ab->bytes(), ac->bytes());
  EXPECT_FALSE(pair_key(a, pa, Key32{}));
}

TEST(DiscoEcho, AnswerChecksOutOnlyForItsRequest) {
  ASSERT_TRUE(core::start_crypto());
  auto server_secret = quantum::crypto::x25519_generate();
  const Key32 server_key = quantum::crypto::x25519_public(server_secret);
  auto request = build_echo_request(server_key, {1, 2, 3});
  ASSERT_TRUE(request);
  EXPECT_GE(request->datagram.size(), 32u + 24 + 12 + 28 + 16);
  auto answer = answer_echo_request(server_secret, server_key, request->datagram, socket_addr("198.51.100.4:1000"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(check_echo_response(*request, *answer), socket_addr("198.51.100.4:1000"));
  EXPECT_FALSE(check_echo_response(*request, std::span(*answer).first(39)));
  auto other = build_echo_request(server_key, {9, 9, 9});
  auto other_answer = answer_echo_request(server_secret, server_key, other->datagram, socket_addr("198.51.100.4:1000"));
  EXPECT_FALSE(check_echo_response(*request, *other_answer));
  EXPECT_FALSE(build_echo_request(Key32{}, {}));  // a low-order key
}

TEST(DiscoEcho, ReflexiveAddressesKeepTheNewestTwo) {
  ReflexiveAddrs r;
  EXPECT_TRUE(r.note(socket_addr("198.51.100.1:1")));
  EXPECT_FALSE(r.note(socket_addr("198.51.100.1:1")));
  EXPECT_FALSE(r.note(socket_addr("0.0.0.0:1")));
  EXPECT_TRUE(r.note(socket_addr("198.51.100.2:1")));
  EXPECT_TRUE(r.note(socket_addr("198.51.100.3:1")));
  EXPECT_EQ(r.list(), (std::deque<SocketAddress>{socket_addr("198.51.100.2:1"), socket_addr("198.51.100.3:1")}));
}

}  // namespace
}  // namespace qorv::disco
