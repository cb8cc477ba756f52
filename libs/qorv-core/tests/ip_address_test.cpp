// The address types: which texts each form reads, what they print, and the
// kernel's sockaddr forms.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "qorv-core/ip_address.hpp"

namespace qorv::core {
namespace {

// Each text goes through the default scoped reader and SocketText::plain; plain takes a subset,
// and where both accept they must give equal addresses. Scope ids (numeric, or an interface name
// such as "lo" printed back as 1), a '+' before the port and a six-character port like "000080"
// pass only the scoped reader, while five characters ("00080") pass both.
TEST(SocketAddressText, EachFormReadsItsTexts) {
  struct Case {
    std::string_view text;
    // std::nullopt means the scoped reader must refuse the text.
    std::optional<std::string_view> scoped;  // what the scoped form prints back, none for refused
    bool plain;                              // the plain form reads it too
  };
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"[2001:db8:0:0::1]:443", "[2001:db8::1]:443", true},
      {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1", true},
      {"192.0.2.1:00080", "192.0.2.1:80", true},
      {"[fe80::1%7]:1", "[fe80::1%7]:1", false},
      {"[fe80::1%lo]:1", "[fe80::1%1]:1", false},
      {"192.0.2.1:+80", "192.0.2.1:80", false},
      {"192.0.2.1:000080", "192.0.2.1:80", false},
      {"[fe80::1%]:1", std::nullopt, false},
      {"2001:db8::1:443", std::nullopt, false},
      {"192.0.2.1", std::nullopt, false},
      {"192.0.2.1:", std::nullopt, false},
      {"192.0.2.1:70000", std::nullopt, false},
      {"192.0.2.1:65536", std::nullopt, false},
      {"[192.0.2.1]:1", std::nullopt, false},
      {"01.2.3.4:80", std::nullopt, false},
      {"1.2.3:80", std::nullopt, false},
      {"[2001:db8::1]", std::nullopt, false},
      {"[2001:db8::1]x:80", std::nullopt, false},
      {"host:80", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto scoped = SocketAddress::parse(c.text);
    ASSERT_EQ(scoped.has_value(), c.scoped.has_value()) << c.text;
    if (scoped) {
      EXPECT_EQ(scoped->to_string(), *c.scoped) << c.text;
    }
    auto plain = SocketAddress::parse(c.text, SocketText::plain);
    ASSERT_EQ(plain.has_value(), c.plain) << c.text;
    // Dereferencing scoped here relies on no row being accepted by plain alone.
    if (plain) {
      EXPECT_EQ(*plain, *scoped) << c.text;
    }
  }
}

TEST(IpAddressText, FamiliesAndNumbers) {
  auto v4 = IpAddress::parse("192.0.2.1");
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->v6);
  EXPECT_EQ(v4->v4_host_order(), 0xC0000201u);
  EXPECT_EQ(*v4, IpAddress::v4_from(0xC0000201u));
  EXPECT_EQ(*v4, IpAddress::v4_of({192, 0, 2, 1}));
  EXPECT_FALSE(IpAddress::parse_v6("192.0.2.1"));
  auto v6 = IpAddress::parse("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, IpAddress::v6_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(IpAddress::parse_v4("2001:db8::1"));
  for (auto bad : {"", " 192.0.2.1", "192.0.2.1 ", "256.0.0.1", "192.0.2", "2001:db8::1::2", "2001:db8::g"})
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  // Same bytes, other family: not the same address.
  EXPECT_NE(IpAddress::v4_of({0, 0, 0, 0}), IpAddress::v6_of({}));
}

// Loopback is 127.0.0.0/8 and ::1 only; a v4-mapped 127.x address is not.
TEST(IpAddressText, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.255.3.4", true}, {"126.0.0.1", false},      {"::1", true},
      {"::", false},       {"::2", false},        {"1::1", false},           {"::ffff:127.0.0.1", false},
      {"0.0.0.0", false},  {"fe80::1", false},    {"::127.0.0.1", false},
  };
  for (auto [text, loopback] : cases) EXPECT_EQ(IpAddress::parse(text)->is_loopback(), loopback) << text;
}

// An address literal with a port: either family, nothing else (no scope, no
// brackets, no port inside).
TEST(SocketAddressText, FromAnAddressLiteral) {
  // from_ip takes a bare address with the port given apart; v6 results print bracketed and
  // compressed, e.g. "2001:db8:0::1" becomes "[2001:db8::1]:443".
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1:443"},
      {"2001:db8:0::1", "[2001:db8::1]:443"},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:443"},
  };
  for (auto [ip, printed] : cases) {
    auto a = SocketAddress::from_ip(ip, 443);
    ASSERT_TRUE(a) << ip;
    EXPECT_EQ(a->to_string(), printed) << ip;
    // family() follows ip.v6: AF_INET6 for v6, AF_INET otherwise.
    EXPECT_EQ(a->family(), a->ip.v6 ? AF_INET6 : AF_INET) << ip;
  }
  for (auto bad : {"", "fe80::1%1", "[::1]", "host", "192.0.2.1:80", " 192.0.2.1"})
    EXPECT_FALSE(SocketAddress::from_ip(bad, 443)) << bad;
}

// to_sockaddr returns the length for the family, and from_sockaddr must rebuild an equal address,
// the scope id 3 included.
TEST(SocketAddressKernelForm, RoundTripsThroughSockaddr) {
  for (auto text : {"192.0.2.1:51820", "[2001:db8::1]:443", "[fe80::1%3]:9"}) {
    auto a = SocketAddress::parse(text);
    ASSERT_TRUE(a) << text;
    sockaddr_storage ss{};
    unsigned len = a->to_sockaddr(ss);
    EXPECT_EQ(len, a->ip.v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) << text;
    auto back = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *a) << text;
  }
  // A sockaddr of any other family, here AF_UNIX, is refused.
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_family)));
}

}  // namespace
}  // namespace qorv::core
