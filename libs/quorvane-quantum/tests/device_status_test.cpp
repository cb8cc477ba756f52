#include <gtest/gtest.h>

#include "quorvane-quantum/device/status.hpp"

using namespace qorv::quantum::device;

namespace {
const std::string kKey(64, 'a');
std::string peer_block() { return "public_key=" + kKey + "\n"; }
std::string err_text(const std::expected<EngineStatus, StatusError>& r) {
  return r ? std::string("<ok>") : std::get<std::string>(r.error().error);
}
}  // namespace

TEST(StatusParse, CrLfAndLfGiveTheSameStatus) {
  std::string lf = "listen_port=51820\nfwmark=7\nports=1, 5-9\n" + peer_block() +
                   "endpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\nrx_bytes=5\n"
                   "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=42\nqlink_current=none\n"
                   "qlink_road=udp:up\nerrno=0\n\n";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  auto a = engine_parse_status(lf), b = engine_parse_status(crlf);
  ASSERT_TRUE(a.has_value()) << err_text(a);
  ASSERT_TRUE(b.has_value()) << err_text(b);
  EXPECT_EQ(a->listen_port, 51820);
  EXPECT_EQ(b->fwmark, 7u);
  EXPECT_EQ(b->ports->to_string(), "1, 5-9");
  ASSERT_EQ(b->peers.size(), 1u);
  const auto& p = b->peers[0];
  EXPECT_EQ(p.endpoint->to_string(), "192.0.2.1:51820");
  EXPECT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.rx_bytes, 5u);
  ASSERT_TRUE(p.last_handshake);
  EXPECT_EQ(p.last_handshake->nsec, 42u);
  ASSERT_EQ(p.qlink.size(), 2u);
  EXPECT_EQ(p.qlink[1].first, "qlink_road");
  EXPECT_EQ(p.qlink[1].second, "udp:up");
}

TEST(StatusParse, ErrorsAndLenientFields) {
  auto e22 = engine_parse_status("listen_port=1\nerrno=22\n");
  ASSERT_FALSE(e22.has_value());
  ASSERT_TRUE(e22.error().is_errno());
  EXPECT_EQ(std::get<std::int32_t>(e22.error().error), 22);

  struct Case {
    std::string text;
    const char* message;  // nullptr: parses
  };
  const Case cases[] = {
      {"tx_packets=1\n", "tx_packets without public_key"},
      {"identity=mesh\n", "identity without public_key"},
      {"qlink_opens=1\n", "qlink_opens without public_key"},
      {"listen_port\n", "invalid uapi line: listen_port"},
      {"listen_port=70000\n", "invalid listen_port"},
      {"mtu=x\n", "invalid mtu"},
      {"ports=0\n", "invalid ports: ports must be greater than zero"},
      {"padding=9-1\n", "invalid padding: padding min must be less than or equal to max"},
      {"private_key=abc\n", "invalid private_key: invalid key length"},
      {"public_key=" + std::string(43, 'A') + "\n", "invalid public_key: invalid base64 key"},
      {"whatever=1\n", "unknown uapi key whatever"},
      {peer_block() + "allowed_ip=10.0.0.0\n", "missing CIDR suffix"},
      {peer_block() + "allowed_ip=10.0.0/8\n", "invalid IP address"},
      {peer_block() + "allowed_ip=10.0.0.0/x\n", "invalid CIDR suffix"},
      {peer_block() + "allowed_ip=10.0.0.0/33\n", "invalid CIDR prefix"},
      {peer_block() + "endpoint=x\n", "invalid endpoint"},
      {peer_block() + "port_rotation_interval=2d\n", "invalid port_rotation_interval: invalid duration"},
      {"mesh_default_route=true\n", nullptr},
      {"rotation_ready=maybe\npq_psk=weird\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = engine_parse_status_reply(c.text);
    if (c.message) {
      EXPECT_EQ(err_text(r), c.message) << c.text;
    } else {
      EXPECT_TRUE(r.has_value()) << c.text << err_text(r);
    }
  }
  EXPECT_EQ(err_text(engine_parse_status("mtu=1\n")), "missing errno in uapi response");
  EXPECT_EQ(err_text(engine_parse_status("errno=x\n")), "invalid errno value");
}

TEST(StatusParse, CountersOutOfTheirWidthAreAbsent) {
  auto r = engine_parse_status_reply(peer_block() +
                                     "peer_source_port_as_seen=70000\ndial_rung=300\nhandshake_inits_sent=7\n"
                                     "on_home_port=2\npeer_egress_ok=0\nlast_handshake_time_sec=5\n"
                                     "rx_packets=junk\nidentity=mesh\nexit_serve=yes\n");
  ASSERT_TRUE(r.has_value()) << err_text(r);
  const auto& p = r->peers.at(0);
  EXPECT_FALSE(p.peer_source_port_as_seen);
  EXPECT_FALSE(p.dial_rung);
  EXPECT_EQ(p.handshake_inits_sent, 7u);
  EXPECT_EQ(p.on_home_port, true);
  EXPECT_EQ(p.peer_egress_ok, false);
  EXPECT_FALSE(p.last_handshake);  // the nanoseconds line is missing
  EXPECT_FALSE(p.rx_packets);
  EXPECT_TRUE(p.mesh);
  EXPECT_FALSE(p.exit_serve);
}
