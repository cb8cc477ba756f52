/*
 * Drives apply_set_request on devices and checks the errno each kind of line yields. It checks
 * that processing stops at the first bad line or at an empty line while keeping earlier changes,
 * and that the last peer section is applied when the text ends. Further tests check that hex and
 * base64 keys agree and that device options reach the peers. They also check that write_status
 * output reads back through engine_parse_status_reply and carries no value that nothing writes.
 * The fixture holds a device, a random private key in hex and a line opening a peer section.
 */
#include <gtest/gtest.h>

#include "device/test_util.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/status.hpp"

using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;

namespace {

struct SetRequest : ::testing::Test {
  std::unique_ptr<Device> d = bare_device();
  std::string priv = key_hex(random_key());
  std::string peer_line = "public_key=" + key_hex(random_key()) + "\n";
  // Returns the request's errno, 0 when every line was accepted. It applies to the fixture's
  // device, so changes build up within one test.
  std::uint32_t set(const std::string& text) { return apply_set_request(*d, text); }
};

}  // namespace

TEST_F(SetRequest, ErrnoOfEveryKindOfLine) {
  struct Case {
    std::string text;
    std::uint32_t errno_value;
  };
  // p sets the device key and opens a peer section, so the lines appended after it are read as
  // peer keys.
  const std::string p = "private_key=" + priv + "\n" + peer_line;
  // 71 marks a line with no '=', and 22 marks an unknown key or a refused value. Bounds shown:
  // fwmark 4294967296 is 2^32 and too wide, and padding accepts a maximum of 9068 but not 9069. A
  // port_rotation_interval of 0 or 2d is refused while auto is accepted.
  const Case cases[] = {
      {"", 0},
      {"\n", 0},
      {"listen_port\n", 71},
      {"bogus=1\n", 22},
      {"private_key=" + priv.substr(1) + "\n", 22},
      {"fwmark=-1\n", 22},
      {"fwmark=4294967296\n", 22},
      {"mesh_default_route=yes\n", 22},
      {"protocol_version=1\n", 0},
      {"protocol_version=3\n", 22},
      {"padding=100-9069\n", 22},
      {"padding=100-9068\n", 0},
      {"padding=\n", 0},
      {"ports=1-5,5-9\n", 22},
      {"advertised_ports=1-5,6-9\n", 0},
      {"advertised_ports=\n", 0},
      {"obfuscation=on\n", 0},
      {"obfuscation=sometimes\n", 22},
      {"port_rotation_interval=2d\n", 22},
      {"port_rotation_interval=0\n", 22},
      {"port_rotation_interval=auto\n", 0},
      {"pq_psk=require\n", 0},
      {"pq_psk=\n", 22},
      {"dial_memory=nonsense\n", 0},
      {"replace_peers=maybe\n", 22},
      // Device keys are not allowed in a peer section.
      {p + "listen_port=0\n", 22},
      {p + "endpoint=192.0.2.1:1\nidentity=session\n", 22},
      {p + "identity=robot\n", 22},
      {p + "header_mask=\n", 22},
      {p + "header_mask=on\n", 0},
      {p + "obfuscation_trailer=\n", 0},
      {p + "obfuscation_trailer=v3\n", 22},
      {p + "endpoint=nowhere\n", 22},
      {p + "endpoint=\n", 0},
      {p + "relay_endpoint=[2001:db8::1]:443\n", 0},
      {p + "persistent_keepalive_interval=65536\n", 22},
      {p + "port_rotation_interval=30s\n", 0},
      {p + "port_rotation_interval=bad\n", 22},
      {p + "candidate_ports=0\n", 22},
      {p + "allowed_ip=10.0.0.0/33\n", 22},
      {p + "replace_allowed_ips=false\nallowed_ip=10.0.0.0/8\n", 0},
      {p + "public_key=zz\n", 22},
      {p + "pq_psk=off\n", 0},
      {p + "no_equals\n", 71},
      // Lines with control characters or broken UTF-8 are refused, not ignored.
      {"fwmark=1\r\n", 22},
      {"fwmark=\t1\n", 22},
      {"bogus\x01=1\n", 22},
      {std::string("fwmark=1\xff\n"), 22},
      {std::string("fwmark=\xc3\n"), 22},
      {std::string("fwmark=\xed\xa0\x80\n"), 22},  // a UTF-16 surrogate
  };
  // Each case gets its own device, so no setting from an earlier case changes the outcome.
  for (const auto& c : cases) {
    auto dev = bare_device();
    EXPECT_EQ(apply_set_request(*dev, c.text), c.errno_value) << c.text;
  }
}

TEST_F(SetRequest, ProcessingStopsAtTheFirstBadLineAndKeepsWhatCameBefore) {
  // fwmark=7 is applied, bogus=1 stops the request with 22, and fwmark=9 is never reached.
  EXPECT_EQ(set("fwmark=7\nbogus=1\nfwmark=9\n"), 22u);
  EXPECT_EQ(d->options.fwmark, 7u);
  // An empty line ends the request: nothing after it is read.
  EXPECT_EQ(set("fwmark=8\n\nbogus=1\n"), 0u);
  EXPECT_EQ(d->options.fwmark, 8u);
  // The last line needs no newline, and loses no character without one.
  EXPECT_EQ(set("fwmark=12"), 0u);
  EXPECT_EQ(d->options.fwmark, 12u);
}

// A data path without an MTU ladder or liveness probes refuses their keys,
// and a malformed probe value is refused by any: the device stays as it was.
TEST_F(SetRequest, KeysOfWorkTheDataPathDoesNotDoAreRefusedAndChangeNothing) {
  ASSERT_EQ(set("private_key=" + priv + "\nfwmark=7\n" + peer_line + "allowed_ip=10.0.0.0/8\n"), 0u);
  const std::string before(write_status(*d).view());
  // Each refused line is followed by fwmark=9, so a changed fwmark or a changed status text would
  // show the request went on or was partly applied.
  for (const char* line : {"liveness_probe=10.0.0.2,10.0.0.1,53", "liveness_probe=", "liveness_probe=10.0.0.2,10.0.0.1",
                           "liveness_probe=10.0.0.2,10.0.0.1,53,1", "liveness_probe=10.0.0.2,10.0.0.1,65536",
                           "liveness_probe=fd00::2,10.0.0.1,53", "mtu_ladder=1280", "mtu_ladder=1279", "mtu_ladder="}) {
    EXPECT_EQ(set(std::string(line) + "\nfwmark=9\n"), 22u) << line;
    EXPECT_EQ(d->options.fwmark, 7u) << "a line after the refused one was applied";
    EXPECT_EQ(std::string(write_status(*d).view()), before) << line;
  }
}

TEST_F(SetRequest, LastPeerSectionIsAppliedAtTheEndOfTheText) {
  Key32 pk = random_key();
  // The text ends with no newline after allowed_ip, so the peer exists only if the final section
  // is applied at the end.
  ASSERT_EQ(set("private_key=" + priv + "\npublic_key=" + key_hex(pk) + "\nallowed_ip=10.0.0.0/8"), 0u);
  auto p = d->peer_map_get({PeerIdentity::Session, pk});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->allowed_ips.contains(*IpAddress::parse("10.9.9.9")));
}

TEST_F(SetRequest, HexAndBase64KeysGiveTheSameIdentity) {
  Key32 k = random_key();
  ASSERT_EQ(set("private_key=" + key_hex(k) + "\n"), 0u);
  Key32 pub = d->identity(PeerIdentity::Session).public_key;
  auto other = bare_device();
  // The same 32 bytes given in base64 must yield the same public key as the hex form.
  ASSERT_EQ(apply_set_request(*other, "private_key=" + qorv::core::base64_encode(k) + "\n"), 0u);
  EXPECT_EQ(other->identity(PeerIdentity::Session).public_key, pub);
  EXPECT_EQ(pub, public_of(k));
}

TEST_F(SetRequest, DeviceOptionsReachThePeers) {
  Key32 s = random_key(), m = random_key();
  // Device options come first. Then comes a session peer section with its own pq_psk and
  // header_mask, and a mesh peer section with neither.
  ASSERT_EQ(set("private_key=" + priv + "\nmesh_private_key=" + key_hex(random_key()) +
                "\nobfuscation=required\npadding=16-32\nrotation_ready=true\nadvertised_ports=7000-7002\n"
                "pq_psk=respond\npublic_key=" + key_hex(s) + "\npq_psk=require\nheader_mask=on\npublic_key=" +
                key_hex(m) + "\nidentity=mesh\n"),
            0u);
  auto sp = d->peer_map_get({PeerIdentity::Session, s});
  auto mp = d->peer_map_get({PeerIdentity::Mesh, m});
  ASSERT_TRUE(sp && mp);
  EXPECT_EQ(sp->obfuscation, ObfuscationMode::Required);
  EXPECT_EQ(mp->obfuscation, ObfuscationMode::Auto);
  EXPECT_EQ(sp->padding, (Padding{16, 32}));
  EXPECT_TRUE(sp->rotation_ready);
  EXPECT_EQ(sp->advertised_ports->to_string(), "7000-7002");
  EXPECT_EQ(sp->pq_mode, PqMode::Respond);  // session peers follow the device
  EXPECT_EQ(mp->pq_mode, PqMode::Respond);  // the device's mode when the section gives none
  EXPECT_TRUE(sp->header_mask && sp->trailer_v2);  // a header mask turns the v2 trailer on
  // Empty values clear the option on the device and on peers that already exist; sp's section is
  // not sent again.
  ASSERT_EQ(set("obfuscation=\npadding=\n"), 0u);
  EXPECT_EQ(sp->obfuscation, ObfuscationMode::Off);
  EXPECT_FALSE(sp->padding);
  ASSERT_EQ(set("port_rotation_interval=30s\n"), 0u);
  // 30 s is stored as 120,000 ms (two minutes) and 100 h as 86,400,000 ms (one day), so these
  // inputs are raised and lowered to those values. auto gives 900,000 ms.
  EXPECT_EQ(d->options.rotation_interval_ms, 120'000u);
  ASSERT_EQ(set("port_rotation_interval=100h\n"), 0u);
  EXPECT_EQ(d->options.rotation_interval_ms, 86'400'000u);
  ASSERT_EQ(set("port_rotation_interval=auto\n"), 0u);
  EXPECT_EQ(d->options.rotation_interval_ms, 900'000u);
  // sp has rotation on at this point, and rotation_ladder=false clears it on the existing peer.
  ASSERT_TRUE(sp->rotation);
  ASSERT_EQ(set("rotation_ladder=false\n"), 0u);
  EXPECT_FALSE(sp->rotation);
}

TEST_F(SetRequest, GetReplyOfABareDeviceAndItsParse) {
  auto text = write_status(*d);
  // A bare device reports only these lines: MTU 1420, the readiness flag, two counters, a
  // keepalive of 25 and the dial_memory record.
  EXPECT_EQ(std::string(text.view()),
            "mtu=1420\nrotation_ready=false\npath_challenges_answered=0\nown_mapping_peers=0\n"
            "own_mapping_keepalive=25\ndial_memory=v2;good:;bad:;ho:0;mtu:\n");
  auto st = engine_parse_status_reply(text.view());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->mtu, 1420u);
  // No private key has been set yet, so none is written or read back.
  EXPECT_FALSE(st->private_key);
  EXPECT_TRUE(st->peers.empty());
  // The session private key is written, the mesh one never is.
  Key32 mesh = random_key();
  ASSERT_EQ(set("private_key=" + priv + "\nmesh_private_key=" + key_hex(mesh) + "\n"), 0u);
  auto full = write_status(*d);
  EXPECT_NE(std::string(full.view()).find("private_key=" + priv + "\n"), std::string::npos);
  // The mesh private key's hex appears nowhere in the reply; only its public key appears, under
  // mesh_public_key.
  EXPECT_EQ(std::string(full.view()).find(key_hex(mesh)), std::string::npos);
  EXPECT_NE(std::string(full.view()).find("mesh_public_key=" + key_hex(public_of(mesh))), std::string::npos);
}

// Only what something in the engine writes is reported: no counter that
// nothing advances (rotation), no ladder line before a ladder started; the
// frame counters and the post-quantum state are.
TEST_F(SetRequest, GetReplyCarriesNoValueThatNothingWrites) {
  Key32 mesh_peer = random_key();
  // Sets up a session peer with an endpoint and a default route, then a mesh peer reached through
  // a relay endpoint. The device requires the post-quantum exchange.
  ASSERT_EQ(set("private_key=" + priv + "\nmesh_private_key=" + key_hex(random_key()) + "\npq_psk=require\n" +
                peer_line + "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\npublic_key=" + key_hex(mesh_peer) +
                "\nidentity=mesh\nrelay_endpoint=192.0.2.9:443\n"),
            0u);
  const std::string text(write_status(*d).view());
  // The newline before each key limits a match to a whole key at a line start, so a longer key
  // ending in the same text cannot match.
  for (const char* key : {"rotations_ok", "rotations_failed", "rotations_inconclusive", "rotation_rescues",
                          "mtu_ladder", "peer_packets_sent_to_us"})
    EXPECT_EQ(text.find(std::string("\n") + key + "="), std::string::npos) << key;
  // What is written is still read back.
  auto st = engine_parse_status_reply(text);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->pq_psk, PqMode::Require);
  // The test expects the session peer first and the mesh peer second, in the order their sections
  // were given.
  ASSERT_EQ(st->peers.size(), 2u);
  EXPECT_EQ(st->peers[0].rx_data_on_control, 0u);  // a real tunnel counter, kept with the mode on
  EXPECT_EQ(st->peers[0].rotation_state, "idle");
  EXPECT_EQ(st->peers[0].tx_packets, 0u);
  EXPECT_EQ(st->peers[0].pq_state, "pending");  // the require side before its exchange
  EXPECT_EQ(st->peers[0].tx_ledgers, 0u);
  EXPECT_EQ(st->pq_exchanges, 0u);
  EXPECT_TRUE(st->peers[1].mesh_via_relay);
}
