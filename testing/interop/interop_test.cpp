// The engine against wireguard-go (a black-box peer configured with wg) and
// against itself, in two network namespaces joined by a veth: handshakes
// with either side initiating, with and without a preshared key, pings both
// ways and checksummed TCP transfers both ways.
#include <gtest/gtest.h>

#include "interop_support.hpp"

// The long run's suites carry their own names, apart from the default run's.
#ifdef QORV_INTEROP_LONG
#define EngineWithWireguardGo EngineWithWireguardGoLong
#define EngineWithEngine EngineWithEngineLong
#endif

namespace qorv::interop {
namespace {

struct Pair {
  KeyPair keys_a = make_keys(), keys_b = make_keys();
  std::optional<std::string> psk;
  // The initiator knows the other side's endpoint; the responder has none and
  // can only answer, so the side that sends first is the one that initiates.
  PeerConfig config_for_a(const TestNet& net, bool a_initiates) const {
    return {keys_b.public_key, psk, a_initiates ? std::optional(net.b.lan_ip + ":" + std::to_string(kPort)) : std::nullopt,
            net.b.tun_ip + "/32"};
  }
  PeerConfig config_for_b(const TestNet& net, bool a_initiates) const {
    return {keys_a.public_key, psk, a_initiates ? std::nullopt : std::optional(net.a.lan_ip + ":" + std::to_string(kPort)),
            net.a.tun_ip + "/32"};
  }
};

std::string hex(const std::array<std::uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : d) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

void expect_transfer(const Side& from, const Side& to, std::uint64_t bytes, std::uint64_t seed, TunnelEnd& x,
                     TunnelEnd& y) {
  TransferResult r = tcp_transfer(from, to, bytes, seed);
  EXPECT_TRUE(r.intact()) << "transfer " << from.tun_ip << " -> " << to.tun_ip << ": " << r.error << "; sent "
                          << r.sent << " (" << hex(r.sent_digest) << "), received " << r.received << " ("
                          << hex(r.received_digest) << ")\n"
                          << x.describe() << "\n"
                          << y.describe() << "\n"
                          << x.output() << "\n"
                          << y.output();
  EXPECT_EQ(r.sent, bytes);
}

// Handshake from the chosen side, pings both ways, then transfers both ways.
void exercise(const TestNet& net, bool a_initiates, TunnelEnd& end_a, TunnelEnd& end_b, std::uint64_t bytes) {
  const Side& first = a_initiates ? net.a : net.b;
  const Side& second = a_initiates ? net.b : net.a;
  auto p1 = ping(first, second.tun_ip);
  ASSERT_TRUE(p1.ok()) << "no answer to the initiator's ping\n"
                       << p1.text() << "\n"
                                          << end_a.describe() << "\n"
                                          << end_b.describe() << "\n"
                                          << end_a.output() << "\n"
                                          << end_b.output();
  EXPECT_TRUE(end_a.handshake_done()) << end_a.describe();
  EXPECT_TRUE(end_b.handshake_done()) << end_b.describe();
  auto p2 = ping(second, first.tun_ip);
  ASSERT_TRUE(p2.ok()) << "no answer to the responder's ping\n"
                       << p2.text() << "\n"
                                          << end_a.describe() << "\n"
                                          << end_b.describe();
  expect_transfer(net.a, net.b, bytes, 1, end_a, end_b);
  expect_transfer(net.b, net.a, bytes, 2, end_a, end_b);
}

struct Case {
  const char* name;
  bool engine_initiates;
  bool psk;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EngineWithWireguardGo : public testing::TestWithParam<Case> {};

TEST_P(EngineWithWireguardGo, HandshakePingAndTransferBothWays) {
  const Case& c = GetParam();
  TestNet net;
  Pair pair;
  if (c.psk) pair.psk = make_psk();
  auto engine = start_engine(net.a, pair.keys_a, pair.config_for_a(net, c.engine_initiates));
  auto wg = start_wireguard_go(net.b, pair.keys_b, pair.config_for_b(net, c.engine_initiates));
  exercise(net, c.engine_initiates, *engine, *wg, kTransferBytes);
}

INSTANTIATE_TEST_SUITE_P(Matrix, EngineWithWireguardGo,
                         testing::Values(Case{"EngineInitiates", true, false}, Case{"EngineInitiatesWithPsk", true, true},
                                         Case{"PeerInitiates", false, false}, Case{"PeerInitiatesWithPsk", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineWithEngine, HandshakePingAndTransferBothWays) {
  TestNet net;
  Pair pair;
  pair.psk = make_psk();
  auto a = start_engine(net.a, pair.keys_a, pair.config_for_a(net, true));
  auto b = start_engine(net.b, pair.keys_b, pair.config_for_b(net, true));
  exercise(net, true, *a, *b, kTransferBytes);
}

#ifdef QORV_INTEROP_LONG
// The harness itself: two wireguard-go peers pass the same checks.
TEST(WireguardGoWithWireguardGo, HarnessControl) {
  TestNet net;
  Pair pair;
  auto a = start_wireguard_go(net.a, pair.keys_a, pair.config_for_a(net, true));
  auto b = start_wireguard_go(net.b, pair.keys_b, pair.config_for_b(net, true));
  exercise(net, true, *a, *b, kTransferBytes);
}
#endif

}  // namespace
}  // namespace qorv::interop
