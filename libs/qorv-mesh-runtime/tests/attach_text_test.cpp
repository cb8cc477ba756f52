// The text that gives a late-attached tunnel engine the whole mesh.
#include <gtest/gtest.h>

#include "runtime/runtime_fixtures.hpp"

namespace qorv::mesh::test {
namespace {

// A fresh runtime already yields attach text with its own key and port but no peers. After the hub
// syncs the map, the text lists the other member but never this device itself.
TEST(MeshAttachText, ClearsThenCarriesTheIdentityAndEveryLivePeer) {
  TestIssuer issuer;
  TestDevice a{issuer, 1, "Laptop"}, b{issuer, 2, "Desk"};
  auto ra = *MeshRuntime::create(a.config(issuer));
  // The expected line carries the hex of the first 32 bytes of the mesh secret.
  const std::string own_key = "mesh_private_key=" + core::hex_encode(ByteView(a.mesh_secret.data(), 32)) + "\n";
  const std::string port = "mesh_listen_port=" + std::to_string(mesh_listen_port(a.mesh_public)) + "\n";

  std::string text(ra->engine_attach_text()->view());
  // The text opens with an empty private key line, which clears the engine before the real key
  // follows.
  EXPECT_TRUE(text.starts_with("mesh_private_key=\n")) << text;
  EXPECT_NE(text.find(own_key), std::string::npos);
  EXPECT_NE(text.find(port), std::string::npos);
  EXPECT_EQ(text.find("public_key="), std::string::npos);  // no peer before the map

  auto rb = *MeshRuntime::create(b.config(issuer));
  RecordingDevice da, db;
  SyncHub hub;
  hub.join(a, *ra, &da);
  hub.join(b, *rb, &db);
  // connect_all delivers the map, so peers can appear in the text.
  hub.connect_all(1700000000000);
  text = std::string(ra->engine_attach_text()->view());
  EXPECT_NE(text.find("public_key=" + core::hex_encode(b.mesh_public.view())), std::string::npos) << text;
  EXPECT_EQ(text.find("public_key=" + core::hex_encode(a.mesh_public.view())), std::string::npos);
}

// The whole text, line for line, for a mesh with an exit in use: the golden
// form the engine has always been given.
TEST(MeshAttachText, GoldenTextOfAMeshWithAnExit) {
  TestIssuer issuer;
  TestDevice a{issuer, 1, "Laptop"}, b{issuer, 2, "Desk"}, c{issuer, 3, "Phone"};
  auto ra = *MeshRuntime::create(a.config(issuer));
  auto rb = *MeshRuntime::create(b.config(issuer));
  auto rc = *MeshRuntime::create(c.config(issuer));
  RecordingDevice da, db, dc;
  SyncHub hub;
  hub.join(a, *ra, &da);
  hub.join(b, *rb, &db);
  hub.join(c, *rc, &dc);
  // Replaces b's hub entry with one that has its exit on, before connecting, so the map a receives
  // offers b's exit.
  hub.members[1] = b.as_member(true);  // b offers its exit
  ra->handle_input(Input(input::SetActiveExit{b.id}), 1700000000000, &da);
  hub.connect_all(1700000000000);
  ASSERT_EQ(ra->state().exits.active(), b.id);

  // Builds one peer section. pq_psk is "respond" only when the peer's public key sorts below a's
  // and the peer is not the exit. The exit is always "require".
  auto section = [&](const TestDevice& peer, const std::string& ips) {
    const bool lesser = std::lexicographical_compare(peer.mesh_public.bytes.begin(), peer.mesh_public.bytes.end(),
                                                      a.mesh_public.bytes.begin(), a.mesh_public.bytes.end());
    const bool exit = &peer == &b;
    return "public_key=" + core::hex_encode(peer.mesh_public.view()) + "\nidentity=mesh\n" + ips +
           "endpoint=\npq_psk=" + (lesser && !exit ? "respond" : "require") + "\n";
  };
  // The exit peer also carries the IPv4 and IPv6 default routes as allowed IPs.
  const std::string peer_b = section(b, "allowed_ip=100.80.1.2/32\nallowed_ip=fd32:8e7a:a6e0::6450:102/128\n"
                                        "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
  const std::string peer_c = section(c, "allowed_ip=100.80.1.3/32\nallowed_ip=fd32:8e7a:a6e0::6450:103/128\n");
  // Peer sections follow the byte order of the peers' public keys.
  const bool b_first = b.mesh_public.bytes < c.mesh_public.bytes;
  // With an active exit, mesh_default_route=true sits between the clearing line and the private
  // key.
  const std::string want = "mesh_private_key=\nmesh_default_route=true\nmesh_private_key=" +
                           core::hex_encode(ByteView(a.mesh_secret.data(), 32)) + "\nmesh_listen_port=" +
                           std::to_string(mesh_listen_port(a.mesh_public)) + "\n" +
                           (b_first ? peer_b + peer_c : peer_c + peer_b);
  EXPECT_EQ(std::string(ra->engine_attach_text()->view()), want);
}

}  // namespace
}  // namespace qorv::mesh::test
