// The post-quantum pre-shared-key exchange: an ML-KEM-1024 public key and
// ciphertext carried as fragments (inner frames of type 7) over a control
// session, the key derived from them, and the per-peer state of both roles.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quorvane-quantum/crypto/ml_kem.hpp"
#include "quorvane-quantum/crypto/secret.hpp"
#include "quorvane-quantum/noise/clock.hpp"

namespace qorv::quantum {

inline constexpr std::size_t kPqTotal = 1568;  // public key and ciphertext alike
inline constexpr std::size_t kPqFragmentHeader = 12;
inline constexpr std::size_t kPqMaxFragmentData = 1024;
inline constexpr std::size_t kPqMinBudget = 408;
inline constexpr std::size_t kPqMaxFragments = 4;

enum class PqKind : std::uint8_t { Offer = 1, Answer = 2, Refusal = 3 };
enum class PqRefusal : std::uint8_t { None = 0, Busy = 1, Suite = 2, Mismatch = 3 };

struct PqFragmentHeader {
  PqKind kind = PqKind::Offer;
  std::uint8_t version = 1;
  PqRefusal reason = PqRefusal::None;
  std::uint8_t index = 0;
  std::uint8_t count = 1;
  std::uint32_t id = 0;
  std::uint16_t total = kPqTotal;
  std::uint16_t offset = 0;
};
void encode_pq_header(const PqFragmentHeader& h, std::uint8_t* out);
PqFragmentHeader decode_pq_header(const std::uint8_t* in);

// Data bytes per fragment for a fragment budget F (plaintext bytes).
inline std::size_t pq_fragment_data(std::size_t budget) {
  return std::min<std::size_t>(budget - 16, kPqMaxFragmentData);
}

// Q = HMAC(ss, "qorv pq-psk v1" || 0x01 || id || HASH(pk) || HASH(ct) ||
// initiator static || responder static || S): the exchange's initiator is
// the requiring side.
crypto::Secret32 pq_derive_key(const crypto::Secret32& shared_secret, std::uint32_t id,
                               std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> ciphertext,
                               std::span<const std::uint8_t, 32> initiator_static,
                               std::span<const std::uint8_t, 32> responder_static, const crypto::Secret32& psk);

// The device's shared record: the encapsulation token bucket (1000 per
// second, 2000 at most) and the exchange counters.
class PqShared {
 public:
  // Takes one token; false when none is left.
  bool take_token(Instant now);
  std::atomic<std::uint64_t> exchanges{0};
  std::atomic<std::uint64_t> refused{0};

 private:
  static constexpr std::uint64_t kUnit = 1'000'000'000;
  static constexpr std::uint64_t kCapacity = 2000 * kUnit;
  std::mutex mutex_;
  std::uint64_t tokens_ = kCapacity;
  std::optional<Instant> last_;
};

// Fragments of one offer or answer being put together.
struct PqReassembly {
  std::uint32_t session_index = 0;
  std::uint32_t id = 0;
  PqKind kind = PqKind::Offer;
  std::uint8_t count = 0;
  Instant started{};
  std::array<std::uint8_t, 2048> buffer{};
  struct Piece {
    std::uint8_t index = 0;
    std::uint16_t offset = 0, length = 0;
  };
  std::vector<Piece> pieces;
  // Adds a fragment; false when it does not fit (the reassembly is then
  // discarded by the caller).
  bool add(const PqFragmentHeader& h, std::span<const std::uint8_t> data);
  bool complete() const;
};

enum class PqRequireState : std::uint8_t { Exchanging = 0, Agreed = 1, On = 2, Ended = 3, Failed = 4 };

struct PqExchange {
  // Require side.
  PqRequireState state = PqRequireState::Exchanging;
  std::optional<crypto::mlkem1024::KeyPair> keys;
  std::uint32_t id = 0;
  std::uint32_t offer_session = 0;  // local index of the control session the offer runs on
  std::uint8_t pending = 0;         // one bit per fragment index
  std::optional<Instant> due;
  std::uint8_t attempt = 0;
  std::optional<Instant> started;
  std::optional<Instant> failed_at;
  std::chrono::milliseconds backoff{0};
  std::uint8_t backoff_exponent = 0;
  std::uint32_t consecutive_failures = 0;
  bool handshake_wanted = false;
  std::optional<std::uint32_t> failed_session;
  std::uint8_t mismatch_streak = 0;
  // Respond side: the stored answer.
  struct Answer {
    crypto::mlkem1024::Ciphertext ciphertext{};
    crypto::Key32 key_hash{};
    std::uint32_t session = 0;
    std::uint32_t id = 0;
    std::uint8_t pending = 0;
    std::size_t budget = 0;  // plaintext bytes of each answer fragment
  };
  std::optional<Answer> answer;
  std::optional<Instant> last_encapsulation;
  // Both.
  std::optional<PqReassembly> reassembly;
  std::optional<Instant> reinit_window;  // opened when this side answered with Q
  std::size_t budget = 1284;
  std::uint64_t resets = 0, lost = 0, base_answers = 0, mismatches = 0, peer_reinits = 0;
};

}  // namespace qorv::quantum
