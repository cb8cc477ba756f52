// The installation's machine key and the signed headers of control-plane
// requests.
//
// The key is an Ed25519 key pair whose 32-byte seed lies in "mk.seed" in the
// state directory (mode 0600, raw bytes). The first load creates it; the
// creation is serialised inside the process, so threads that load the key
// for the first time at the same moment all get the one key that was
// written. A seed file of another length is reported, never replaced.
//
// Signing: the payload is method "\n" path "\n" body "\n" nonce "\n" minute;
// the Ed25519 signature covers the SHA-256 digest of that payload, not the
// payload itself. The headers go out in the order X-QV-Nonce, X-QV-Min,
// X-QV-Sig and, when asked for, X-QV-Device (the hex SHA-256 of the public
// key). The Ed25519 and fingerprint primitives are qorv-client's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qorv-client/reason.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-transport/http.hpp"

namespace qorv::service::access {

inline constexpr std::string_view kMachineKeyFile = "mk.seed";
// Names (as its device id) the key the backend last accepted or reported
// as known.
inline constexpr std::string_view kRegistrationMarker = "device.registered";

struct MachineKeyError {
  enum class Kind : std::uint8_t { state, wrong_length, crypto };
  Kind kind = Kind::state;
  core::StateError state;  // state: the directory, the read or the write of a new seed failed

  // The state error's text,
  // "mk.seed is not 32 bytes", or that libsodium could not start.
  std::string message() const;
};

class MachineKey {
 public:
  explicit MachineKey(client::SigningKey key) : key_(std::move(key)) {}
  const client::SigningKey& signing_key() const { return key_; }
  const std::array<std::uint8_t, 32>& public_key() const { return key_.public_key(); }
  // 64 lower-case hex digits of the SHA-256 of the public key.
  std::string device_id() const;

 private:
  client::SigningKey key_;  // wipes the seed when dropped
};

// Loads the key from `dir` (made private first), creating the seed with
// `random` when the file does not exist. Starts libsodium first, so signing
// with the loaded key is always possible.
std::expected<MachineKey, MachineKeyError> load_machine_key(const std::string& dir,
                                                            core::Random& random = core::Random::system());

// Whether the registration marker in `dir` names this key.
bool key_registered(const std::string& dir, const MachineKey& key);

// The signed headers for one request at `unix_seconds`.
std::expected<std::vector<transport::Header>, client::ClientReasonCode> sign_request(
    const MachineKey& key, std::string_view method, std::string_view path, std::string_view body,
    std::int64_t unix_seconds, bool with_device, core::Random& random = core::Random::system());

}  // namespace qorv::service::access
