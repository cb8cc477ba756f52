/*
 * Exercises the two status readers. engine_parse_status wants an errno line and turns a nonzero
 * one into an errno error, while engine_parse_status_reply reads the same lines without one. The
 * tests check that CRLF and LF give the same record and check the message for each malformed line.
 * They also cover fields left absent instead of failing, allowed_ip reading against
 * parse_allowed_ip, errors that never echo a line's text, and parsed secret keys being zeroed when
 * their record is destroyed.
 */
#include <gtest/gtest.h>

#include <new>
#include <type_traits>

#include "qorv-core/encoding.hpp"
#include "quorvane-quantum/device/status.hpp"

using namespace qorv::quantum::device;

namespace {
// 64 hex characters make a well-formed key, so peer_block opens a peer section that later lines
// attach to.
const std::string kKey(64, 'a');
std::string peer_block() { return "public_key=" + kKey + "\n"; }
// Reads the message alternative of the error; std::get throws if the error holds an errno, so use
// it only where a message is expected.
std::string err_text(const std::expected<EngineStatus, StatusError>& r) {
  return r ? std::string("<ok>") : std::get<std::string>(r.error().error);
}
}  // namespace

TEST(StatusParse, CrLfAndLfGiveTheSameStatus) {
  std::string lf = "listen_port=51820\nfwmark=7\nports=1, 5-9\n" + peer_block() +
                   "endpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\nrx_bytes=5\n"
                   "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=42\nqlink_current=none\n"
                   "qlink_road=udp:up\nerrno=0\n\n";
  // Rewrites every LF, including the closing blank line's, as CRLF.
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
  // The ports text comes back as given, spaces included.
  EXPECT_EQ(b->ports->to_string(), "1, 5-9");
  ASSERT_EQ(b->peers.size(), 1u);
  const auto& p = b->peers[0];
  EXPECT_EQ(p.endpoint->to_string(), "192.0.2.1:51820");
  EXPECT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.rx_bytes, 5u);
  ASSERT_TRUE(p.last_handshake);
  EXPECT_EQ(p.last_handshake->nsec, 42u);
  // qlink_* lines are kept as key and value pairs in their order, so qlink_current is first and
  // qlink_road second.
  ASSERT_EQ(p.qlink.size(), 2u);
  EXPECT_EQ(p.qlink[1].first, "qlink_road");
  EXPECT_EQ(p.qlink[1].second, "udp:up");
}

TEST(StatusParse, ErrorsAndLenientFields) {
  auto e22 = engine_parse_status("listen_port=1\nerrno=22\n");
  ASSERT_FALSE(e22.has_value());
  // errno=22 gives an error holding the number, not a message, even after a valid listen_port
  // line.
  ASSERT_TRUE(e22.error().is_errno());
  EXPECT_EQ(std::get<std::int32_t>(e22.error().error), 22);

  struct Case {
    std::string text;
    const char* message;  // nullptr: parses
  };
  // Peer keys seen before any public_key are refused by name, and line numbers start at 1. The
  // last two cases show unknown values of rotation_ready and pq_psk being accepted rather than
  // refused.
  const Case cases[] = {
      {"tx_packets=1\n", "tx_packets without public_key"},
      {"identity=mesh\n", "identity without public_key"},
      {"qlink_opens=1\n", "qlink_opens without public_key"},
      {"listen_port\n", "invalid uapi line 1"},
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
  // engine_parse_status needs the errno line that the reply parser does without, and a non-numeric
  // errno is an error of its own.
  EXPECT_EQ(err_text(engine_parse_status("mtu=1\n")), "missing errno in uapi response");
  EXPECT_EQ(err_text(engine_parse_status("errno=x\n")), "invalid errno value");
}

TEST(StatusParse, CountersOutOfTheirWidthAreAbsent) {
  // Values wider than their field, or not numbers, leave the field absent instead of failing. A
  // source port of 70000 exceeds 65535, and a rung of 300 does not fit either.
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
  // exit_serve=yes is not read as true.
  EXPECT_FALSE(p.exit_serve);
}

// The two readers of "address/length" in the engine: a set request's
// allowed_ip (a "+" and leading zeros allowed before the length, host bits
// kept) and the reply's, which names what it refused.
TEST(StatusParse, AllowedIpsAsTheSetRequestAndTheReplyReadThem) {
  struct Case {
    std::string text;
    const char* set;    // parse_allowed_ip: the prefix read, or nullptr
    const char* reply;  // the reply's peer: the prefix read, or the error
  };
  // Both readers keep host bits and accept a "+" and leading zeros. A length too large in value is
  // an invalid prefix. One that overflows, is empty, is only a sign, has two signs or a minus, has
  // a trailing space or a second slash is an invalid suffix.
  const Case cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.1.2.3/8"},
      {"::/0", "::/0", "::/0"},
      {"2001:db8::1/128", "2001:db8::1/128", "2001:db8::1/128"},
      {"10.0.0.0/+8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0/0000000008", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0", nullptr, "missing CIDR suffix"},
      {"10.0.0/8", nullptr, "invalid IP address"},
      {"/8", nullptr, "invalid IP address"},
      {" 10.0.0.0/8", nullptr, "invalid IP address"},
      {"10.0.0.0/33", nullptr, "invalid CIDR prefix"},
      {"::/129", nullptr, "invalid CIDR prefix"},
      {"10.0.0.0/100", nullptr, "invalid CIDR prefix"},
      {"10.0.0.0/99999999999999999999999", nullptr, "invalid CIDR suffix"},
      {"10.0.0.0/", nullptr, "invalid CIDR suffix"},
      {"10.0.0.0/+", nullptr, "invalid CIDR suffix"},
      {"10.0.0.0/++8", nullptr, "invalid CIDR suffix"},
      {"10.0.0.0/-8", nullptr, "invalid CIDR suffix"},
      {"10.0.0.0/8 ", nullptr, "invalid CIDR suffix"},
      {"10.0.0.0/8/8", nullptr, "invalid CIDR suffix"},
  };
  auto text_of = [](const IpAddress& ip, std::uint8_t length) { return ip.to_string() + "/" + std::to_string(length); };
  for (const auto& c : cases) {
    const auto set = parse_allowed_ip(c.text);
    // "refused" stands for an empty result from parse_allowed_ip, so both outcomes compare as
    // text.
    EXPECT_EQ(set ? text_of(set->first, set->second) : "refused", c.set ? c.set : "refused") << c.text;
    const auto reply = engine_parse_status_reply(peer_block() + "allowed_ip=" + c.text + "\n");
    const std::string read =
        reply ? text_of(reply->peers.at(0).allowed_ips.at(0).first, reply->peers.at(0).allowed_ips.at(0).second)
              : err_text(reply);
    EXPECT_EQ(read, c.reply) << c.text;
  }
}

// A reply line may carry a key: a malformed one is named by its number or
// its key's name, and the key's text is never in the error.
TEST(StatusParse, AnErrorNeverCarriesTheTextOfTheLine) {
  // The secret is 64 hex characters, shaped like a key, so any copy of it in a message would be
  // found.
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"listen_port=1\n" + secret + "\n", "invalid uapi line 2"},
      {"listen_port=1\n\nprivate_key " + secret + "\n", "invalid uapi line 3"},
      {secret + "=1\n", "unknown uapi key on line 1"},
      {"private_key=" + secret.substr(1) + "\n", "invalid private_key: invalid key length"},
      {"private_key=" + secret.substr(2) + "zz\n", "invalid private_key: invalid hex key"},
      {peer_block() + "preshared_key=" + secret.substr(0, 43) + "%\n", "invalid preshared_key: invalid base64 key"},
  };
  for (const auto& c : cases) {
    const std::string error = err_text(engine_parse_status_reply(c.text));
    EXPECT_EQ(error, c.message) << c.text;
    // Checks a 40-character slice starting at the third character. Every case still contains it,
    // even those that drop the first one or two characters.
    EXPECT_EQ(error.find(secret.substr(2, 40)), std::string::npos) << error;
  }
}

// The device's private key and a peer's preshared key live only in the
// record's wiped storage: both read back, and nothing of them is left in
// the record's memory once it is gone.
TEST(StatusParse, ParsedKeysAreWipedWithTheirRecord) {
  static_assert(std::is_same_v<decltype(EngineStatus::private_key), std::optional<qorv::quantum::crypto::Secret32>>);
  static_assert(std::is_same_v<decltype(PeerStatus::preshared_key), std::optional<qorv::quantum::crypto::Secret32>>);
  const std::string priv(64, 'b');
  const std::string psk = "zZ" + std::string(40, 'z') + "w=";  // base64 of 32 bytes
  auto parsed = engine_parse_status_reply("private_key=" + priv + "\n" + peer_block() + "preshared_key=" + psk + "\n");
  ASSERT_TRUE(parsed.has_value()) << err_text(parsed);
  ASSERT_TRUE(parsed->private_key);
  EXPECT_EQ(key_hex(parsed->private_key->bytes()), priv);
  ASSERT_TRUE(parsed->peers.at(0).preshared_key);
  EXPECT_EQ(qorv::core::base64_encode(parsed->peers[0].preshared_key->bytes()), psk);

  // Placement new into a local buffer lets the test read the bytes the record occupied after its
  // destructor has run.
  alignas(PeerStatus) unsigned char peer_storage[sizeof(PeerStatus)];
  auto* peer = new (peer_storage) PeerStatus(parsed->peers[0]);
  // This is the offset of the key bytes within the record; the check reads the same 32 bytes at
  // that offset once the record is gone.
  const std::ptrdiff_t peer_at = reinterpret_cast<const unsigned char*>(peer->preshared_key->data()) - peer_storage;
  peer->~PeerStatus();
  for (std::ptrdiff_t i = 0; i < 32; ++i) EXPECT_EQ(peer_storage[peer_at + i], 0) << i;

  alignas(EngineStatus) unsigned char storage[sizeof(EngineStatus)];
  // The moved-into record is the one checked, so its own key storage must be zeroed by its
  // destructor.
  auto* status = new (storage) EngineStatus(std::move(*parsed));
  const auto* key = reinterpret_cast<const unsigned char*>(status->private_key->data());
  const std::ptrdiff_t at = key - storage;
  status->~EngineStatus();
  for (std::ptrdiff_t i = 0; i < 32; ++i) EXPECT_EQ(storage[at + i], 0) << i;
}
