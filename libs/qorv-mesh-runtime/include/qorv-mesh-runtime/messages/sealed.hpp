// Sealed formats of the mesh: boxes between members, the plaintexts they
// carry, the signed mesh credential, the per-day meet key and the proof of
// key possession sent in hello.
//
// Every failure is a value (std::nullopt or an error enum); nothing here logs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qorv-core/secret.hpp"
#include "qorv-mesh-runtime/messages/fields.hpp"
#include "qorv-mesh-runtime/messages/records.hpp"

namespace qorv::mesh {

using Bytes32 = std::array<std::uint8_t, 32>;

// Purpose words of boxes, carried as associated data.
inline constexpr std::string_view kPurposeNote = "note";
inline constexpr std::string_view kPurposeLive = "live";
inline constexpr std::string_view kPurposeLabel = "label";

inline constexpr std::size_t kMaxBoxPlaintext = kSealedBoxMax - 41;  // 1024

enum class SealError : std::uint8_t {
  no_randomness,     // the system random source failed
  zero_shared,       // the peer key is of small order: all-zero shared secret
  too_large,         // the box would break the sealed box check
  cipher_failed,
};

// X25519(secret, public); none when the result is all zero.
std::optional<Bytes32> box_shared_secret(const Bytes32& secret_key, const Key& public_key);

std::expected<Bytes, SealError> seal_box(const Bytes32& own_secret, const Key& own_public, const Key& recipient_public,
                                         std::string_view purpose, ByteView plaintext);
std::optional<Bytes> open_box(const Bytes32& own_secret, const Key& own_public, const Key& sender_public,
                              std::string_view purpose, ByteView box);

// ---------------------------------------------------------------------------
// Mesh credential: 108-byte body and a 64-byte Ed25519 signature.

inline constexpr std::size_t kCredentialBodyLen = 108;
inline constexpr std::size_t kCredentialLen = 172;
// The body's first byte: the format it is written in.
inline constexpr std::uint8_t kCredentialVersion = 1;
inline constexpr std::uint8_t kMaxOwnExits = 10;

struct MeshCredential {
  std::array<std::uint8_t, 16> mesh_id{};
  Key mesh_pk;
  Key note_pk;
  std::array<std::uint8_t, 16> second_id{};
  std::uint8_t reserved = 0;
  std::uint8_t own_exit_max = 0;  // up to kMaxOwnExits
  bool share_ok = false;
  std::uint64_t expiry = 0;  // as written; read as signed when checked against a time
  std::int64_t expiry_signed() const { return static_cast<std::int64_t>(expiry); }
  // The 108-byte body rebuilt from the fields.
  std::array<std::uint8_t, kCredentialBodyLen> body() const;
  bool operator==(const MeshCredential&) const = default;
};

std::optional<MeshCredential> parse_mesh_credential(ByteView bytes);
std::optional<MeshCredential> verify_mesh_credential(ByteView credential, const Bytes32& issuer_public_key);
std::optional<MeshCredential> verify_mesh_credential_at(ByteView credential, const std::array<std::uint8_t, 16>& mesh_id,
                                                        const Bytes32& issuer_public_key, std::int64_t now_secs);

// BLAKE2s-256("amxq tdgl e6" || day as big-endian u32 || key).
Bytes32 derive_meet_key(std::uint32_t day, const Bytes32& key);

// The answer to a challenge: HMAC-BLAKE2s over the nonce and the device's
// own credential, keyed from X25519(note secret, worker key).
std::optional<Bytes32> mesh_proof(const Bytes32& note_secret, const Key& worker_pk, const ChallengeNonce& nonce,
                                  const CredentialBytes& own_credential);

// ---------------------------------------------------------------------------
// Plaintexts carried in boxes

// The format the plaintexts below are written in (their "v").
inline constexpr std::uint8_t kPlainVersion = 1;

struct NotePlain {
  std::uint8_t v = kPlainVersion;
  std::uint64_t seq = 0;
  std::int64_t issued_at = 0;
  std::vector<LanAddr> lan;
  std::optional<PublicAddr> mapped;
  std::optional<MeetHost> home_meet;
  bool operator==(const NotePlain&) const = default;
};

struct LiveNotePlain {
  std::uint8_t v = kPlainVersion;
  std::uint64_t seq = 0;
  std::int64_t issued_at = 0;
  std::vector<PublicAddr> reflexive;
  std::vector<Ipv6Candidate> ipv6;
  bool operator==(const LiveNotePlain&) const = default;
};

struct LabelPlain {
  std::uint8_t v = kPlainVersion;
  Name label;
  bool operator==(const LabelPlain&) const = default;
};

// Readers take the plaintext bytes: one JSON object, nothing after it but
// white space.
Decoded<NotePlain> read_note_plain(std::string_view text);
Decoded<LiveNotePlain> read_live_note_plain(std::string_view text);
Decoded<LabelPlain> read_label_plain(std::string_view text);
// Writers emit the keys in table order, leaving out what is none.
std::string write_note_plain(const NotePlain& note);
std::string write_live_note_plain(const LiveNotePlain& note);
std::string write_label_plain(const LabelPlain& label);
OrderedJson meet_host_json(const MeetHost& host);

// Highest accepted note sequence number per sender.
using NoteReplayTable = std::map<MemberId, std::uint64_t>;

std::optional<NotePlain> mesh_open_note(NoteReplayTable& replay, const Bytes32& own_note_secret,
                                        const Key& own_note_public, const MemberId& sender,
                                        const Key& sender_note_public, ByteView box);
std::optional<Name> mesh_open_label(const Bytes32& own_note_secret, const Key& own_note_public,
                                    const Key& sender_note_public, ByteView box);

inline constexpr std::size_t kMaxLabelBoxes = 16;

// Seals one label for each member of the map in map order, skipping members
// whose credential does not verify now and members the seal fails for; at
// most 16 boxes.
class LabelBoxSealer {
 public:
  struct Context {
    MemberId own_member;
    core::Secret32 own_note_secret;  // wiped with the context
    Key own_note_public;
    std::array<std::uint8_t, 16> mesh_id;
    Bytes32 issuer_public_key;
    std::int64_t now_secs;
  };
  LabelBoxSealer(std::span<const Member> members, const Context& ctx, const Name& label);
  ~LabelBoxSealer();
  LabelBoxSealer(const LabelBoxSealer&) = delete;
  LabelBoxSealer& operator=(const LabelBoxSealer&) = delete;

  std::optional<LabelBox> next();

 private:
  std::span<const Member> members_;
  Context ctx_;
  std::string plaintext_;
  std::size_t pos_ = 0;
  std::size_t made_ = 0;
};

// Draining form of LabelBoxSealer.
std::vector<LabelBox> seal_label_boxes(std::span<const Member> members, const LabelBoxSealer::Context& ctx,
                                       const Name& label);

namespace detail {
// Deterministic seal with a given nonce, for cross-checks against reference
// vectors.
std::expected<Bytes, SealError> seal_box_with_nonce(const Bytes32& own_secret, const Key& own_public,
                                                    const Key& recipient_public, std::string_view purpose,
                                                    ByteView plaintext, const std::array<std::uint8_t, 24>& nonce);
// BLAKE2s-256 of the concatenated parts, and HMAC over it (64-byte block).
Bytes32 blake2s256(std::initializer_list<ByteView> parts);
Bytes32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts);
}  // namespace detail

}  // namespace qorv::mesh
