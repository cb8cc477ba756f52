/*
 * Tests two parts of the runtime: cleaning user-supplied device labels, and the text written for
 * the tunnel engine's peer sections. It also checks the pq_psk tie-break and the listen port
 * derived from a key. Expected strings are golden outputs, so any change to field order or
 * formatting shows up here.
 */
#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"
#include "qorv-mesh-runtime/runtime/labels.hpp"
#include "qorv-mesh-runtime/runtime/peer_config.hpp"

namespace qorv::mesh {
namespace {

TEST(CleanMeshLabel, TableOfNames) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  Anna's \u200b  Phone ", "Anna's Phone"},
      {"Kitchen\u202e\u2066 TV\u00ad", "Kitchen TV"},
      {"visit example.com now", std::nullopt},
      {"(shop.example.org)", std::nullopt},
      {"v1.2 laptop", "v1.2 laptop"},
      {"box.x1", "box.x1"},
      {"node.a", "node.a"},
      {"See HTTPS://x", std::nullopt},
      {"WWW.x", std::nullopt},
      {std::string(40, 'a'), std::string(32, 'a')},
      {std::string(31, 'a') + " b", std::string(31, 'a')},
      {"\u200b\u200b", std::nullopt},
      {"Caf\u00e9 \u00e9t\u00e9", "Caf\u00e9 \u00e9t\u00e9"},
      {std::string("bad \xff"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_mesh_label(c.in), c.out) << c.in;
  // A label the cleaner rejects falls back to the given default.
  EXPECT_EQ(mesh_label_or_default("www.evil", kDefaultMemberName), "Device");
}

// Keys filled with 0x33 that differ only in the first byte, so their order is set by that byte
// alone.
Key key_of(std::uint8_t first) {
  Key k;
  k.bytes.fill(0x33);
  k.bytes[0] = first;
  return k;
}

TEST(MeshPeerText, GoldenSections) {
  const Key k = key_of(0xab);
  const std::string kh = core::hex_encode(k.view());
  const MeshAddr addr = *MeshAddr::make({100, 80, 1, 5});

  PeerText exit;
  exit.public_key = k;
  exit.allowed_ips = member_allowed_ips(addr, true);
  exit.pq_psk = PqPskMode::require;
  EXPECT_EQ(write_peer_section(exit), "public_key=" + kh +
                                          "\nidentity=mesh\nallowed_ip=100.80.1.5/32\n"
                                          "allowed_ip=fd32:8e7a:a6e0::6450:105/128\nallowed_ip=0.0.0.0/0\n"
                                          "allowed_ip=::/0\nendpoint=\npq_psk=require\n");

  PeerText full;
  full.public_key = k;
  full.allowed_ips = member_allowed_ips(addr, false);
  full.endpoint = SocketAddr::parse("[2001:db8::7]:41234");
  full.relay_port = 40123;
  full.exit_serve = false;
  full.pq_psk = PqPskMode::off;
  full.keepalive = 25;
  EXPECT_EQ(write_peer_section(full), "public_key=" + kh +
                                          "\nidentity=mesh\nallowed_ip=100.80.1.5/32\n"
                                          "allowed_ip=fd32:8e7a:a6e0::6450:105/128\nendpoint=[2001:db8::7]:41234\n"
                                          "relay_endpoint=127.0.0.1:40123\nexit_serve=false\npq_psk=off\n"
                                          "persistent_keepalive_interval=25\n");

  // A removal writes only the key, the identity and remove=true; every other field of full is left
  // out.
  PeerText gone = full;
  gone.remove = true;
  EXPECT_EQ(write_peer_section(gone), "public_key=" + kh + "\nidentity=mesh\nremove=true\n");
  EXPECT_EQ(write_mesh_default_route_line(true), "mesh_default_route=true\n");
  EXPECT_EQ(write_mesh_listen_port_line(41001), "mesh_listen_port=41001\n");
  // The key is written as 64 hex digits, so a key that is all zero except a last byte of 0xfe
  // gives 62 zeros followed by "fe".
  std::array<std::uint8_t, 32> secret{};
  secret[31] = 0xfe;
  EXPECT_EQ(write_mesh_private_key_line(secret)->view(), "mesh_private_key=" + std::string(62, '0') + "fe\n");
}

// Without either flag the higher key answers and the lower keeps require. Setting the third
// argument makes even the lower key answer, and off stays off whatever the keys are.
TEST(MeshPeerText, TieBreakAndListenPort) {
  const Key low = key_of(0x01), high = key_of(0x02);
  EXPECT_EQ(pq_psk_tie_break(high, low, false, false, PqPskMode::require), PqPskMode::respond);
  EXPECT_EQ(pq_psk_tie_break(low, high, false, false, PqPskMode::require), PqPskMode::require);
  EXPECT_EQ(pq_psk_tie_break(low, high, true, false, PqPskMode::require), PqPskMode::respond);
  EXPECT_EQ(pq_psk_tie_break(high, low, false, true, PqPskMode::off), PqPskMode::off);

  // The first two bytes give 65535 in either byte order: 65535 % 20000 = 5535, and 41000 + 5535 =
  // 46535. Zero bytes give the base port, 41000.
  Key k = key_of(0xff);
  k.bytes[1] = 0xff;  // 65535 % 20000 = 5535
  EXPECT_EQ(mesh_listen_port(k), 46535);
  k.bytes[0] = 0;
  k.bytes[1] = 0;
  EXPECT_EQ(mesh_listen_port(k), 41000);
}

}  // namespace
}  // namespace qorv::mesh
