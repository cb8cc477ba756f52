// The voucher ring: every connect voucher the device holds, in the order
// they were minted, mirrored whole to "vouchers.bin" in the state directory
// after each change that matters.
//
// The rule the ring exists for: a session key is presented to the backend
// at one location only. A voucher's stamp says where its key was presented
// (or is about to be); it reaches the disk before the connect that presents
// it is sent, so neither a retry, a crash nor a sibling voucher of the same
// key can present that key somewhere else.
//
// "vouchers.bin" is compact JSON: an array of one object per voucher. It
// holds private keys and bearer tickets, so it is written only through the
// state-file writer (mode 0600, replaced atomically, a link in its place is
// never followed) and read without following a link.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-client/reason.hpp"
#include "qorv-core/secret.hpp"
#include "qorv-core/secret_text.hpp"
#include "qorv-client/tickets.hpp"

namespace qorv::service::vouchers {

// Stamps: General is "Never", Target "At" a location, Sibling "SiblingAt"
// a location, Unset no stamp.
using Voucher = client::StoredTicket;
using Stamp = client::TicketBindingKind;

inline constexpr std::string_view kRingFile = "vouchers.bin";

// The first eight nonce bytes, little-endian: how the connect code names a
// voucher.
std::uint64_t voucher_id(const Voucher& voucher);

// The file's text: compact, members in field order. It holds the private
// keys, so it wipes itself when dropped.
core::SecretText encode_ring(std::span<const Voucher> ring);
// Objects or arrays of field values; unknown members skipped. Nothing for a
// file that is unreadable as a whole (a repeated member, a missing required
// field, bad base64, a key or nonce of the wrong length, an unknown stamp).
// The JSON reader is given the text without its keys (cut_ring_keys); the
// parsed document's copies of any key it did see are wiped before it returns.
std::optional<std::vector<Voucher>> decode_ring(std::string_view text);

// The ring's text with the text of each private key cut out, for the JSON
// reader, whose token buffers grow and are freed without being wiped. A
// key's place holds the text of a zero key; the key goes to `keys`, at the
// index of its record in the top-level array (objects and arrays of field
// values alike). A value that is not a key of 32 bytes stays in the text
// for the reader to refuse.
struct RingKeysCut {
  core::SecretText text;
  std::vector<std::optional<core::Secret32>> keys;
};
RingKeysCut cut_ring_keys(std::string_view text);

struct VoucherRing {
  std::vector<Voucher> vouchers;
  std::string state_dir;  // where "vouchers.bin" is
};

// Reads the ring once at start. A missing, unreadable or malformed file
// gives an empty ring and is left alone until the next write; unstamped and
// expired vouchers are dropped, and the file is rewritten when that removed
// any.
VoucherRing load_voucher_ring(const std::string& state_dir, std::int64_t now);
// Writes the whole ring; false (logged) when it could not. The ring in
// memory stays as it is either way.
bool persist_voucher_ring(const VoucherRing& ring);

const Voucher* find_voucher(std::span<const Voucher> ring, std::uint64_t id);
// Some voucher of the ring with this public key is stamped At or SiblingAt
// a location other than `location` (byte for byte).
bool key_presented_elsewhere(std::span<const Voucher> ring, std::span<const std::uint8_t, 32> key,
                             std::string_view location);

// Removes every voucher with this nonce and writes the ring; an unknown id
// does nothing.
void forget_voucher(VoucherRing& ring, std::uint64_t id);
// Removes every voucher of this session key and writes the ring (the
// session's teardown and a failed renewal).
void forget_session_vouchers(VoucherRing& ring, std::span<const std::uint8_t, 32> key);
// The account wipe keeps only vouchers whose key was never presented.
void keep_unpresented_vouchers(VoucherRing& ring);

// Why the last issuance failed: its code and what the refusal said about
// the allowance.
struct IssuanceFailure {
  client::ClientReasonCode code = client::ClientReasonCode::CpInternal;
  client::Allowance allowance;
};

// The host's voucher state, kept under the Runner lock: the ring, when a
// connect was last attempted, and the issuance back-off.
struct VoucherState {
  VoucherRing ring;
  std::optional<std::int64_t> last_connect_attempt;  // wall-clock seconds
  // From when the ring is topped up although usable vouchers remain;
  // computed once, cleared when a voucher is minted.
  std::optional<std::int64_t> refresh_at;
  std::int64_t retry_at = 0;   // no issuance before it; 0: none
  std::uint32_t attempts = 0;  // failed issuances in a row, saturating
  std::optional<IssuanceFailure> last_failure;
  // When the last mesh credential refresh started (Unix seconds; 0: none).
  std::int64_t mesh_credential_refresh_at = 0;
};

}  // namespace qorv::service::vouchers
