// A mesh credential issuer made at run time, and devices with their mesh
// key files, for tests that start the mesh slot.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <string>

#include "mesh/identity.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/state_file.hpp"

namespace qorv::service::testing {

struct MeshIssuer {
  // An Ed25519 secret seed drawn from the system random source; public_key derives the issuer key
  // from it on each call.
  std::array<std::uint8_t, 32> seed{};
  // One random mesh id per issuer, copied into every credential it issues.
  std::array<std::uint8_t, 16> mesh_id{};

  MeshIssuer() {
    if (!core::start_crypto()) std::abort();
    core::Random::system().fill(seed);
    core::Random::system().fill(mesh_id);
  }
  qorv::mesh::Bytes32 public_key() const { return client::keypair_from_secret(seed).public_key(); }

  qorv::mesh::CredentialBytes issue(const qorv::mesh::Key& mesh_pk, const qorv::mesh::Key& note_pk,
                                    std::int64_t expiry = 4102444800) const {
    qorv::mesh::MeshCredential c;
    c.mesh_id = mesh_id;
    c.mesh_pk = mesh_pk;
    c.note_pk = note_pk;
    c.own_exit_max = 2;
    c.share_ok = true;
    c.expiry = static_cast<std::uint64_t>(expiry);
    const auto body = c.body();
    // The signature covers this label followed by the body; the returned bytes hold only the body
    // and the signature.
    std::string msg = "qorv mesh credential v1";
    msg.append(body.begin(), body.end());
    const auto sig = client::ed25519_sign_bytes(client::keypair_from_secret(seed), core::as_bytes(msg));
    qorv::mesh::CredentialBytes out;
    // Body first, then the signature starting at kCredentialBodyLen.
    std::copy(body.begin(), body.end(), out.bytes.begin());
    std::copy(sig.begin(), sig.end(), out.bytes.begin() + qorv::mesh::kCredentialBodyLen);
    return out;
  }

  // "mesh.keys" (made by the slot's reader) and a matching "mesh.credential".
  void enrol(const std::string& state_dir) const {
    // enrol needs mesh.keys to load from state_dir and aborts the test program if it does not.
    auto secrets = mesh::load_mesh_keys(state_dir);
    if (!secrets) std::abort();
    const auto cred = issue(secrets->mesh_public(), secrets->note_public());
    // The credential is written raw as the state file named by kMeshCredentialFile, with an abort
    // on any write failure.
    if (!core::write_state_file(state_dir, mesh::kMeshCredentialFile, std::string(cred.bytes.begin(), cred.bytes.end())))
      std::abort();
  }
};

}  // namespace qorv::service::testing
