/*
 * Unit tests for the port-mapping helpers, fed fixed inputs with no network: gateway choice from a
 * local address, renewal and UPnP lease timing, parsing a UPnP gateway's external port text, and
 * building and reading PCP MAP messages byte by byte. The PCP test builds a request, turns a copy
 * into an answer by editing bytes, then corrupts further copies one field at a time to check that
 * each one is refused.
 */
#include <gtest/gtest.h>

#include "quorvane-portmap/protocols.hpp"

namespace qorv::portmap {
namespace {

IpAddress ip(std::string_view t) { return *IpAddress::parse(t); }

TEST(Gateway, GuessFromLocalAddress) {
  const struct {
    const char* local;
    const char* gateway;  // empty: none
  } cases[] = {{"100.70.1.5", "100.70.1.1:5351"}, {"192.168.77.2", "192.168.77.1:5351"}, {"10.1.2.3", "10.1.2.1:5351"},
               {"172.31.0.9", "172.31.0.1:5351"}, {"172.32.0.9", ""},  {"127.0.0.1", ""},
               {"0.0.0.0", ""},                  {"93.184.216.34", ""}, {"100.128.0.1", ""}};
  for (const auto& c : cases) {
    auto g = nat_gateway_for(ip(c.local));
    EXPECT_EQ(g ? g->gateway.to_string() : "", c.gateway) << c.local;
  }
}

TEST(Timing, RenewalAndUpnpLease) {
  // 7200 and 11 expect half the lifetime; 8 expects 5 s, above its half of 4 s.
  EXPECT_EQ(renew_delay(7200), std::chrono::seconds(3600));
  EXPECT_EQ(renew_delay(8), std::chrono::seconds(5));
  EXPECT_EQ(renew_delay(11), std::chrono::milliseconds(5500));
  // 30 s is raised to 60, 86400 s is cut to 7200, and 600 s passes unchanged.
  EXPECT_EQ(upnp_lease(std::chrono::seconds(30)), 60u);
  EXPECT_EQ(upnp_lease(std::chrono::seconds(86400)), 7200u);
  EXPECT_EQ(upnp_lease(std::chrono::seconds(600)), 600u);
}

TEST(Upnp, ExternalPortFromTheGatewaysText) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"40000", 40000}, {"1", 1}, {"65535", 65535}, {"", std::nullopt},   {"0", std::nullopt},
      {"65536", std::nullopt}, {"70000", std::nullopt}, {"-1", std::nullopt}, {"+80", std::nullopt},
      {" 80", std::nullopt}, {"80 ", std::nullopt}, {"8o", std::nullopt}, {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_upnp_port(text), want) << '"' << text << '"';
}

TEST(Pcp, MapRequestAndAnswer) {
  PcpNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i + 1);
  const Bytes req = build_pcp_map_request(7200, ip("192.168.77.2"), nonce, 41234);
  ASSERT_EQ(req.size(), 60u);
  // Version 2 and opcode 1 (MAP).
  EXPECT_EQ(req[0], 2);
  EXPECT_EQ(req[1], 1);
  // Bytes 4-7 hold the requested lifetime 7200 big-endian, which is 0x1C20.
  EXPECT_EQ(Bytes(req.begin() + 4, req.begin() + 8), (Bytes{0, 0, 0x1C, 0x20}));
  // The client address is written as IPv4-mapped IPv6, ::ffff:192.168.77.2.
  EXPECT_EQ(Bytes(req.begin() + 8, req.begin() + 24),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 77, 2}));
  // Protocol 17, UDP.
  EXPECT_EQ(req[36], 17);
  // Internal port at bytes 40-41, and the same value suggested as the external port at 42-43; the
  // suggested external address after them stays zero.
  EXPECT_EQ(req[40] << 8 | req[41], 41234);
  EXPECT_EQ(req[42] << 8 | req[43], 41234);
  EXPECT_TRUE(std::all_of(req.begin() + 44, req.end(), [](auto b) { return b == 0; }));

  Bytes ans = req;
  // Sets the response bit on the MAP opcode.
  ans[1] = 0x81;
  ans[4] = 0, ans[5] = 0, ans[6] = 0x0E, ans[7] = 0x10;  // 3600 s
  ans[42] = 0x9C, ans[43] = 0x40;                        // 40000
  const Bytes ext = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 1};
  std::copy(ext.begin(), ext.end(), ans.begin() + 44);
  auto m = read_pcp_map_response(ans, nonce, 41234);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->external.to_string(), "203.0.113.1:40000");
  EXPECT_EQ(m->lease_s, 3600u);
  EXPECT_EQ(m->nonce, nonce);

  Bytes v6 = ans;
  // Byte 54 is the first 0xFF of the external address's ::ffff prefix; clearing it makes the
  // address read as IPv6.
  v6[54] = 0;
  EXPECT_TRUE(read_pcp_map_response(v6, nonce, 41234)->external.ip.v6);
  PcpNonce other = nonce;
  other[11] ^= 1;
  // Flipping one bit of the last nonce byte must give rejected, not just a failure.
  EXPECT_EQ(read_pcp_map_response(ans, other, 1).error(), PortMapError::rejected);
  Bytes failed = ans;
  // A nonzero result code at byte 3 must fail.
  failed[3] = 2;
  EXPECT_FALSE(read_pcp_map_response(failed, nonce, 1));
  Bytes wrong_op = ans;
  wrong_op[1] = 0x82;
  EXPECT_FALSE(read_pcp_map_response(wrong_op, nonce, 1));
  // 59 bytes is one short of the 60-byte MAP message.
  EXPECT_FALSE(read_pcp_map_response(std::span(ans).first(59), nonce, 1));
}

}  // namespace
}  // namespace qorv::portmap
