// Access tickets: the issue answer, the allowance members of the backend's
// answers, the binding input of a ticket request, expiry, selection and
// pruning of stored tickets, and the delay between ticket requests.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/json.hpp"
#include "quorvane-quantum/crypto/secret.hpp"

namespace qorv::client {

// Where a ticket's key has been presented: nowhere yet (General), at
// `target` (Target), at `target` by a ticket sharing the key (Sibling), or
// not known (Unset: such a ticket is never used).
enum class TicketBindingKind : std::uint8_t { General, Target, Unset, Sibling };

// The session's stored ticket: a connect voucher, its session key pair and
// the unblinded signature the backend checks. The private key wipes itself
// wherever a ticket is dropped, so erasing one from a list or growing the
// list leaves no copy of it in freed memory.
struct StoredTicket {
  TicketBindingKind binding = TicketBindingKind::General;
  std::string target;  // for Target and Sibling
  std::array<std::uint8_t, 16> id{};  // the nonce chosen at minting
  std::string epoch_id;
  std::array<std::uint8_t, 32> key{};  // X25519 public key of the session
  std::int64_t minted_at = 0;
  std::int64_t ttl_secs = 0;
  std::vector<std::uint8_t> sig;
  quantum::crypto::Secret32 secret;       // X25519 private key of the session
  std::array<std::uint8_t, 16> tag{};     // all zero: no tag
  std::uint64_t budget_bytes = 0;
  bool operator==(const StoredTicket&) const = default;
};

std::string ticket_id_hex(const StoredTicket& ticket);

struct IssueResponse {
  std::string epoch_id;
  std::int64_t remaining_today = 0;
  std::int64_t ticket_ttl = 0;
  std::vector<std::string> sigs;
  std::vector<std::string> tags;
  std::int64_t ticket_budget_bytes = 0;
  bool operator==(const IssueResponse&) const = default;
};
std::expected<IssueResponse, core::JsonError> read_issue_response(std::string_view body);

struct BetterLocation {
  std::string location;
  std::uint8_t boxes = 0;
  bool operator==(const BetterLocation&) const = default;
};

struct Allowance {
  std::optional<std::string> window;
  std::optional<std::int64_t> cap_bytes, used_bytes, held_bytes, remaining_bytes, window_resets_at, next_ticket_at;
  std::optional<BetterLocation> better;
  bool operator==(const Allowance&) const = default;
};
Allowance parse_allowance(std::string_view body);

enum class TicketBindingError : std::uint8_t { BadName, WeakKey };
std::expected<std::vector<std::uint8_t>, TicketBindingError> ticket_binding_input(
    std::string_view name, std::span<const std::uint8_t, 32> x25519_public, std::span<const std::uint8_t, 16> value);

inline constexpr std::int64_t ticket_epoch_secs = 1209600;
std::int64_t ticket_expires_at(const StoredTicket& ticket);
bool ticket_matches_key(const StoredTicket& ticket, std::span<const std::uint8_t, 32> key);
std::vector<const StoredTicket*> tickets_usable_for(std::span<const StoredTicket> tickets, std::string_view target,
                                                    std::int64_t now);
std::vector<std::string> tickets_drop_expired(std::vector<StoredTicket>& tickets, std::int64_t now);
void tickets_remove_id(std::vector<StoredTicket>& tickets, std::span<const std::uint8_t, 16> id);

// Keep-predicates for in-place filtering; a dropped ticket's hex id is
// appended to `removed`.
bool ticket_prune_unset(const StoredTicket& ticket, std::vector<std::string>& removed);
bool ticket_prune_flagged(const StoredTicket& ticket, std::vector<std::string>& removed);

// (random mod span) + 1, span = base << min(attempt, 16) clamped to 1..cap.
std::uint64_t ticket_retry_delay(std::uint32_t attempt, std::uint64_t random, std::uint64_t base, std::uint64_t cap);

}  // namespace qorv::client
