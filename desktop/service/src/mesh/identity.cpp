/*
 * Loads or creates the device's two mesh secrets in the state directory, and checks the stored
 * credential against the public keys derived from them. load_mesh_keys must come first, since
 * read_matching_credential and the status keys all rest on the secrets it returns. The file also
 * turns a sync host into the socket URL and clock time into epoch milliseconds. It keeps the
 * published status behind a mutex, so readers get a whole copy from one publish.
 */
#include "mesh/identity.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "qorv-core/encoding.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/state_file.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::service::mesh {

namespace {

// Derived on every call from the secret; no public key is cached.
Key public_of(const Bytes32& secret) {
  Key out;
  out.bytes = quantum::crypto::x25519_public(core::Secret32(secret));
  return out;
}

}  // namespace

// Each copy made through the defaulted copy operations wipes its own bytes when it goes.
MeshSecrets::~MeshSecrets() {
  core::secure_zero(mesh_secret);
  core::secure_zero(note_secret);
}

Key MeshSecrets::mesh_public() const { return public_of(mesh_secret); }
Key MeshSecrets::note_public() const { return public_of(note_secret); }

std::expected<MeshSecrets, ReasonCode> load_mesh_keys(const std::string& state_dir) {
  auto read = core::read_secret_file_in_dir_nofollow(state_dir, kMeshKeysFile);
  // The outer result failing is a read error; an empty inner value means the file is absent, which
  // leads to creating new secrets below.
  if (!read) return std::unexpected(ReasonCode::NeSettingsRejected);
  MeshSecrets out;
  if (*read) {
    const std::string_view bytes = (*read)->view();
    if (bytes.size() != 64) return std::unexpected(ReasonCode::NeSettingsRejected);
    // The mesh secret is the first 32 bytes and the note secret the last 32, the same order the
    // new file is written in below.
    std::copy_n(bytes.begin(), 32, out.mesh_secret.begin());
    std::copy_n(bytes.begin() + 32, 32, out.note_secret.begin());
    return out;
  }
  core::Random::system().fill(out.mesh_secret);
  core::Random::system().fill(out.note_secret);
  auto bytes_of = [](const Bytes32& secret) {
    return std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size());
  };
  core::SecretText joined;
  joined.append(bytes_of(out.mesh_secret));
  joined.append(bytes_of(out.note_secret));
  // On a failed write the fresh secrets are dropped with the error, so the next call generates a
  // different pair.
  if (!core::write_state_file(state_dir, kMeshKeysFile, joined.view()))
    return std::unexpected(ReasonCode::NeSettingsRejected);
  return out;
}

std::optional<CredentialBytes> read_matching_credential(const std::string& state_dir, const MeshSecrets& secrets) {
  auto read = core::read_file_in_dir_nofollow(state_dir, kMeshCredentialFile);
  // An unreadable, absent or wrongly sized file all give none; nothing is deleted.
  if (!read || !*read || (*read)->size() != qorv::mesh::kCredentialLen) return std::nullopt;
  CredentialBytes bytes;
  std::copy((*read)->begin(), (*read)->end(), bytes.bytes.begin());
  auto parsed = qorv::mesh::parse_mesh_credential(bytes.view());
  if (!parsed) return std::nullopt;
  // Both derived public keys must equal the credential's, or a credential for an older key pair is
  // ignored.
  if (parsed->mesh_pk != secrets.mesh_public() || parsed->note_pk != secrets.note_public()) return std::nullopt;
  return bytes;
}

void remove_mesh_key_files(const std::string& state_dir) {
  for (auto name : {kMeshKeysFile, kMeshCredentialFile}) {
    // The unlink result is dropped, so a missing file or any other failure is passed over
    // silently.
    const std::string path = core::join_path(state_dir, name);
    (void)::unlink(path.c_str());
  }
}

std::string mesh_sync_url(std::string_view sync_host, const std::array<std::uint8_t, 16>& mesh_id) {
  const std::string base = sync_host.find("://") == std::string_view::npos ? "wss://" + std::string(sync_host)
                                                                            : std::string(sync_host);
  return base + "/v1/socket?mesh=" + core::hex_encode(mesh_id);
}

std::int64_t mesh_ms_of(const timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t secs = ts.tv_sec;
  // The result is secs * 1000 plus at most 999 milliseconds, so (max - 999) / 1000 is the largest
  // second count that still fits. Example: tv_sec 2 and tv_nsec 1500000 give 2001.
  if (secs > (kMax - 999) / 1000) return 0;
  return secs * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t mesh_now_ms() {
  timespec ts{};
  // A clock failure reads as 0, the same as an out-of-range time.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return mesh_ms_of(ts);
}

void MeshStatusBlock::publish(const MeshStatus& status) {
  std::lock_guard l(mu_);
  status_ = status;
}

MeshStatus MeshStatusBlock::read() const {
  std::lock_guard l(mu_);
  return status_;
}

std::optional<vouchers::MeshKeys> MeshStatusBlock::keys_shown() const {
  // One locked copy, so the flag and both keys come from the same publish.
  const MeshStatus status = read();
  if (status.flag != MeshStatusFlag::on) return std::nullopt;
  return vouchers::MeshKeys{status.mesh_public.bytes, status.note_public.bytes};
}

}  // namespace qorv::service::mesh
