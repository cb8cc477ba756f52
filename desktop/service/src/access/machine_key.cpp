/*
 * Loads or creates the installation's Ed25519 machine key from a 32-byte seed file and builds the
 * signed headers of control-plane requests. load_machine_key starts libsodium, makes the directory
 * private, then reads the seed. Only when the seed is absent does it take a process-wide mutex,
 * read again and write a fresh random seed, so concurrent first loads end with the one seed that
 * was written. sign_request draws its nonce from the given Random and turns the signature into
 * validated headers.
 */
#include "access/machine_key.hpp"

#include <openssl/sha.h>

#include <array>
#include <mutex>

#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/text.hpp"

namespace qorv::service::access {
namespace {

// Serialises the first creation of the seed: a second thread that loads
// while the first one writes reads the written seed instead of making its own.
std::mutex& creation_mutex() {
  // A function-local static is built once, on first use, and its initialisation is thread-safe.
  static std::mutex mu;
  return mu;
}

std::expected<std::optional<core::SecretText>, MachineKeyError> read_seed(const std::string& dir) {
  auto content = core::read_secret_file_in_dir_nofollow(dir, kMachineKeyFile);
  // A failed read becomes a state error. An absent file comes back as an empty optional, which
  // load_machine_key takes as the cue to create a seed.
  if (!content) return std::unexpected(MachineKeyError{MachineKeyError::Kind::state, content.error()});
  return std::move(*content);
}

std::expected<MachineKey, MachineKeyError> key_of(const core::SecretText& seed) {
  // Any other length stops here with wrong_length and an empty state error, so the caller returns
  // it without writing a new seed.
  if (seed.view().size() != 32) return std::unexpected(MachineKeyError{MachineKeyError::Kind::wrong_length, {}});
  std::span<const std::uint8_t, 32> bytes(reinterpret_cast<const std::uint8_t*>(seed.view().data()), 32);
  return MachineKey(client::keypair_from_secret(bytes));
}

}  // namespace

std::string MachineKeyError::message() const {
  switch (kind) {
    case Kind::state: return state.message();
    case Kind::wrong_length: return std::string(kMachineKeyFile) + " is not 32 bytes";
    case Kind::crypto: return "libsodium could not start";
  }
  // Reached only for a value outside the enumeration.
  return "machine key";
}

std::string MachineKey::device_id() const { return client::key_fingerprint_hex(key_.public_key()); }

bool key_registered(const std::string& dir, const MachineKey& key) {
  auto marker = core::read_file_in_dir_nofollow(dir, kRegistrationMarker);
  // Both the read and the file's presence must succeed. The content is trimmed, so a trailing
  // newline still matches.
  return marker && *marker && core::trim(**marker) == key.device_id();
}

std::expected<MachineKey, MachineKeyError> load_machine_key(const std::string& dir, core::Random& random) {
  if (!core::start_crypto()) return std::unexpected(MachineKeyError{MachineKeyError::Kind::crypto, {}});
  if (auto r = core::ensure_private_dir(dir); !r)
    return std::unexpected(MachineKeyError{MachineKeyError::Kind::state, r.error()});
  auto seed = read_seed(dir);
  if (!seed) return std::unexpected(seed.error());
  // The usual path takes no lock.
  if (*seed) return key_of(**seed);

  std::lock_guard lock(creation_mutex());
  // Another thread may have written the seed between the first read and taking the lock; reading
  // again under the lock lets this thread use that seed.
  seed = read_seed(dir);
  if (!seed) return std::unexpected(seed.error());
  if (*seed) return key_of(**seed);
  std::array<std::uint8_t, 32> drawn{};
  random.fill(drawn);
  core::SecretText fresh;
  fresh.append(std::string_view(reinterpret_cast<const char*>(drawn.data()), drawn.size()));
  // The stack copy is wiped, so the seed remains only in the SecretText.
  core::secure_zero(drawn.data(), drawn.size());
  if (auto w = core::write_state_file(dir, kMachineKeyFile, fresh.view()); !w)
    return std::unexpected(MachineKeyError{MachineKeyError::Kind::state, w.error()});
  // The key comes from the seed in memory, not from reading the file back.
  return key_of(fresh);
}

std::expected<std::vector<transport::Header>, client::ClientReasonCode> sign_request(
    const MachineKey& key, std::string_view method, std::string_view path, std::string_view body,
    std::int64_t unix_seconds, bool with_device, core::Random& random) {
  // The nonce is a random (version 4) UUID's 16 bytes.
  const std::string nonce = core::hex_encode(core::uuid_v4_bytes(random));
  // A clock before the epoch counts as minute 0.
  const std::uint64_t minute = unix_seconds > 0 ? static_cast<std::uint64_t>(unix_seconds) / 60 : 0;
  const std::string payload = client::signing_payload(method, path, body, nonce, minute);
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest.data());
  const auto signature = client::ed25519_sign(key.signing_key(), digest);

  std::vector<std::pair<std::string_view, std::string>> texts = {
      {"X-QV-Nonce", nonce}, {"X-QV-Min", std::to_string(minute)}, {"X-QV-Sig", core::hex_encode(signature)}};
  if (with_device) texts.emplace_back("X-QV-Device", key.device_id());
  std::vector<transport::Header> headers;
  for (const auto& [name, value] : texts) {
    auto n = transport::HeaderName::make(name);
    auto v = transport::HeaderValue::make(value);
    // One header that fails validation fails the whole call, so no partial header set is returned.
    if (!n || !v) return std::unexpected(client::ClientReasonCode::CpInternal);
    headers.push_back({std::move(*n), std::move(*v)});
  }
  return headers;
}

}  // namespace qorv::service::access
