// The device's mesh identity on disk and in memory: "mesh.keys" (the mesh
// secret and the note secret, 32 bytes each, no header), "mesh.credential"
// (the signed credential that admits their public keys to a mesh), the
// status block that shows the public keys to the session (which asks the
// backend for a credential with them), and the few values derived from the
// identity.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "qorv-proto/reason_code.hpp"
#include "vouchers/issuance.hpp"

namespace qorv::service::mesh {

using qorv::mesh::Bytes32;
using qorv::mesh::CredentialBytes;
using qorv::mesh::Key;
using proto::ReasonCode;

inline constexpr std::string_view kMeshKeysFile = "mesh.keys";
inline constexpr std::string_view kMeshCredentialFile = "mesh.credential";
inline constexpr std::string_view kMeshStrikesFile = "mesh-strikes.json";

// The two secrets; wiped when the object goes.
struct MeshSecrets {
  Bytes32 mesh_secret{};
  Bytes32 note_secret{};
  MeshSecrets() = default;
  MeshSecrets(const MeshSecrets&) = default;
  MeshSecrets& operator=(const MeshSecrets&) = default;
  ~MeshSecrets();
  Key mesh_public() const;
  Key note_public() const;
};

// Reads "mesh.keys", or creates it with two fresh secrets when it is
// missing. A file of another length than 64 bytes is refused and left as
// it is (ne.settings_rejected), as is every read or write failure.
std::expected<MeshSecrets, ReasonCode> load_mesh_keys(const std::string& state_dir);

// "mesh.credential" when it is present, 172 bytes, parses, and names the
// public keys of `secrets`; none otherwise. The signature is not checked
// here: the slot checks it against the issuer key before it starts
// anything.
std::optional<CredentialBytes> read_matching_credential(const std::string& state_dir, const MeshSecrets& secrets);

// Deletes "mesh.keys" and "mesh.credential" (this device was removed from
// its mesh); what is not there is no failure.
void remove_mesh_key_files(const std::string& state_dir);

// "wss://HOST/v1/socket?mesh=" and the mesh identifier in lower-case hex.
std::string mesh_sync_url(std::string_view sync_host, const std::array<std::uint8_t, 16>& mesh_id);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch or when
// the value does not fit.
std::int64_t mesh_now_ms();
std::int64_t mesh_ms_of(const timespec& ts);

// The mesh status the slot shows the session.
enum class MeshStatusFlag : std::uint8_t {
  off,  // the mesh is off: the keys mean nothing
  on,   // the mesh is on and these are the device's keys
};
struct MeshStatus {
  MeshStatusFlag flag = MeshStatusFlag::off;
  Key mesh_public;
  Key note_public;
  bool operator==(const MeshStatus&) const = default;
};
// The host's mesh status: written by the mesh's steps under the Runner
// lock, read by the session pass and by issuance, which runs without it.
class MeshStatusBlock {
 public:
  void publish(const MeshStatus& status);
  MeshStatus read() const;
  // The two public keys while the status shows them (flag on), for the
  // credential request that rides on voucher issuance.
  std::optional<vouchers::MeshKeys> keys_shown() const;

 private:
  mutable std::mutex mu_;
  MeshStatus status_;
};

}  // namespace qorv::service::mesh
