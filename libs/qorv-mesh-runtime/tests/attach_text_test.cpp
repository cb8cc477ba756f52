// The text that gives a late-attached tunnel engine the whole mesh.
#include <gtest/gtest.h>

#include "runtime/runtime_fixtures.hpp"

namespace qorv::mesh::test {
namespace {

TEST(MeshAttachText, ClearsThenCarriesTheIdentityAndEveryLivePeer) {
  TestIssuer issuer;
  TestDevice a{issuer, 1, "Laptop"}, b{issuer, 2, "Desk"};
  auto ra = *MeshRuntime::create(a.config(issuer));
  const std::string own_key = "mesh_private_key=" + core::hex_encode(ByteView(a.mesh_secret.data(), 32)) + "\n";
  const std::string port = "mesh_listen_port=" + std::to_string(mesh_listen_port(a.mesh_public)) + "\n";

  std::string text = ra->engine_attach_text();
  EXPECT_TRUE(text.starts_with("mesh_private_key=\n")) << text;
  EXPECT_NE(text.find(own_key), std::string::npos);
  EXPECT_NE(text.find(port), std::string::npos);
  EXPECT_EQ(text.find("public_key="), std::string::npos);  // no peer before the map

  auto rb = *MeshRuntime::create(b.config(issuer));
  RecordingDevice da, db;
  SyncHub hub;
  hub.join(a, *ra, &da);
  hub.join(b, *rb, &db);
  hub.connect_all(1700000000000);
  text = ra->engine_attach_text();
  EXPECT_NE(text.find("public_key=" + core::hex_encode(b.mesh_public.view())), std::string::npos) << text;
  EXPECT_EQ(text.find("public_key=" + core::hex_encode(a.mesh_public.view())), std::string::npos);
}

}  // namespace
}  // namespace qorv::mesh::test
