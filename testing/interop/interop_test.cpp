// The engine against wireguard-go (a black-box peer configured with wg) and
// against itself, in two network namespaces joined by a veth: handshakes
// with either side initiating, with and without a preshared key, pings both
// ways and checksummed TCP transfers both ways.
#include <gtest/gtest.h>

#include <thread>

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

#ifndef QORV_INTEROP_LONG
// The extensions move little data; the long run leaves them out.

// The get reply of `end` until `key` appears in it, for at most `limit`.
std::string reply_with(TunnelEnd& end, const std::string& key, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string reply = end.describe();
  while (!reply_value(reply, key) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    reply = end.describe();
  }
  return reply;
}

// The first four bytes read as a plain tunnel message type (1 to 4, then zeros).
bool plain_header(const std::vector<std::uint8_t>& p) {
  return p.size() >= 4 && p[0] >= 1 && p[0] <= 4 && p[1] == 0 && p[2] == 0 && p[3] == 0;
}

constexpr std::uint64_t kShortTransfer = 2'000'000;

// Obfuscation required, padding and the header mask on both sides: nothing
// on the wire starts like a tunnel message, and the sessions frame (both
// sides sent capability blocks), so each side reads the other's ledgers.
TEST(EngineWithEngine, ObfuscatedPaddedAndMaskedHidesTheHeaderAndExchangesLedgers) {
  TestNet net;
  Pair pair;
  const EngineExtras extras{"obfuscation=required\npadding=16-64\nadvertised_ports=51820,40000-40010\n",
                            "header_mask=on\n"};
  UdpCapture capture(kPort);
  auto a = start_engine(net.a, pair.keys_a, pair.config_for_a(net, true), {}, extras);
  auto b = start_engine(net.b, pair.keys_b, pair.config_for_b(net, true), {}, extras);
  exercise(net, true, *a, *b, kShortTransfer);
  for (TunnelEnd* end : {a.get(), b.get()}) {
    const std::string reply = reply_with(*end, "peer_packets_sent_to_us", std::chrono::seconds(30));
    EXPECT_TRUE(reply_value(reply, "peer_packets_sent_to_us")) << reply;
    EXPECT_NE(reply_value(reply, "rx_ledgers").value_or("0"), "0") << reply;
    EXPECT_EQ(reply_value(reply, "peer_ports"), "40000-40010, 51820") << reply;  // read from the port block
  }
  const auto payloads = capture.stop();
  // The capture saw the transfer (it may miss some datagrams on a busy machine).
  EXPECT_GT(payloads.size(), 200u);
  std::size_t plain = 0;
  for (const auto& p : payloads)
    if (plain_header(p)) ++plain;
  EXPECT_EQ(plain, 0u) << "datagrams with a plain tunnel header among " << payloads.size();
}

// "auto" against a peer that knows no extensions: the engine's extended
// initiation goes unanswered, its retry is plain and completes, and the
// sessions stay plain (no ledger is ever sent: the peer sees only IP).
class EngineAutoWithWireguardGo : public testing::TestWithParam<Case> {};

TEST_P(EngineAutoWithWireguardGo, SettlesOnPlain) {
  const Case& c = GetParam();
  TestNet net;
  Pair pair;
  auto engine = start_engine(net.a, pair.keys_a, pair.config_for_a(net, c.engine_initiates), {},
                             {"obfuscation=auto\npadding=16-64\n", ""});
  auto wg = start_wireguard_go(net.b, pair.keys_b, pair.config_for_b(net, c.engine_initiates));
  exercise(net, c.engine_initiates, *engine, *wg, kShortTransfer);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // past a ledger's due time
  const std::string reply = engine->describe();
  EXPECT_EQ(reply_value(reply, "tx_ledgers"), "0") << reply;
  EXPECT_EQ(reply_value(reply, "rx_data_packets").value_or("0") == "0", false) << reply;
}

INSTANTIATE_TEST_SUITE_P(Auto, EngineAutoWithWireguardGo,
                         testing::Values(Case{"EngineInitiates", true, false}, Case{"PeerInitiates", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A "require" client and a "respond" server agree on a post-quantum key over
// the control session; user data flows only on the session made with it.
TEST(EngineWithEngine, PostQuantumRequireAndRespondCarryDataOnThePostQuantumSession) {
  TestNet net;
  Pair pair;
  auto a = start_engine(net.a, pair.keys_a, pair.config_for_a(net, true), {}, {"pq_psk=require\n", ""});
  auto b = start_engine(net.b, pair.keys_b, pair.config_for_b(net, true), {}, {"pq_psk=respond\nobfuscation=auto\n", ""});
  exercise(net, true, *a, *b, kShortTransfer);
  for (TunnelEnd* end : {a.get(), b.get()}) {
    const std::string reply = end->describe();
    EXPECT_EQ(reply_value(reply, "pq_state"), "on") << reply;
    EXPECT_EQ(reply_value(reply, "pq_exchanges"), "1") << reply;
    EXPECT_EQ(reply_value(reply, "rx_data_on_control"), "0") << reply;
  }
}

#endif  // QORV_INTEROP_LONG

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
