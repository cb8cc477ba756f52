/*
 * Handles stored access tickets. It reads the issue answer strictly and the allowance answer
 * leniently. Binding input is built only after bad names and small-order X25519 keys are refused,
 * and each ticket's expiry comes from its mint time, lifetime and epoch id. Ticket lists are
 * filtered by expiry, ordered for a target, pruned by binding kind and cleared by id, and retries
 * are spaced by a randomised exponential delay.
 */
#include "qorv-client/tickets.hpp"

#include <algorithm>
#include <limits>

#include <openssl/sha.h>

#include "json_doc.hpp"
#include "qorv-client/signing.hpp"
#include "record_fields.hpp"

namespace qorv::client {
namespace {

using core::FieldReader;
using core::Json;
using namespace detail;

// The twelve small-order X25519 encodings, little-endian.
std::array<std::array<std::uint8_t, 32>, 12> small_order_keys() {
  using Key = std::array<std::uint8_t, 32>;
  Key zero{}, one{};
  one[0] = 1;
  Key o8a = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
             0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  Key o8b = {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
             0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57};
  // p = 2^255 - 19 plus a small number k, for k = -1, 0, 1; p + x for the
  // order-8 points (they are below 2^255 - p, so only the top bit and low
  // bytes change); and 2p + k.
  auto p_plus = [](int k) {
    Key v{};
    // p - 1 = 0x7fff...ffec
    std::fill(v.begin(), v.end(), 0xff);
    v[31] = 0x7f;
    v[0] = static_cast<std::uint8_t>(0xec + 1 + k);  // 0xed + k, no carry for k in -1..1
    return v;
  };
  auto add = [](const Key& a, const Key& b) {
    Key out{};
    // Byte-wise little-endian addition; any carry out of the top byte is dropped.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned s = a[i] + b[i] + carry;
      out[i] = static_cast<std::uint8_t>(s);
      carry = s >> 8;
    }
    return out;
  };
  Key p = p_plus(0);
  return {zero, one, o8a, o8b, p_plus(-1), p, p_plus(1), add(o8a, p), add(o8b, p), add(p, p_plus(-1)), add(p, p),
          add(p, p_plus(1))};
}

bool valid_ticket_name(std::string_view name) {
  // Accepts 1 to 64 characters drawn from letters, digits and - . _ /, split on slashes into
  // segments that are neither empty nor "..". So a/b.c and a/./b pass, while /a, a//b, a/ and
  // a/../b fail.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/';
    if (!ok) return false;
  }
  std::size_t start = 0;
  while (true) {
    auto slash = name.find('/', start);
    auto seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::int64_t> epoch_limit(std::string_view epoch_id) {
  // The number is the text after the last -e, in decimal with no leading zeros, so -e0 is allowed.
  // For x-e3 the limit is 4 * ticket_epoch_secs + 86400, the end of epoch 3 plus one day.
  auto pos = epoch_id.rfind("-e");
  if (pos == std::string_view::npos) return std::nullopt;
  auto n = epoch_id.substr(pos + 2);
  if (n.empty() || (n.size() > 1 && n[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    // Refuses before multiplying when one more digit could overflow the u64.
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // Steps that could pass the int64 range refuse the id, except the final added day, which
  // saturates at the maximum instead.
  if (v >= static_cast<std::uint64_t>(max)) return std::nullopt;
  std::int64_t n1 = static_cast<std::int64_t>(v) + 1;
  if (n1 > max / ticket_epoch_secs) return std::nullopt;
  std::int64_t end = n1 * ticket_epoch_secs;
  if (end > max - 86400) return max;
  return end + 86400;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Overflow needs both operands to share a sign, so b's sign tells which bound to saturate to.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

std::string ticket_id_hex(const StoredTicket& t) { return hex_encode_lower(t.id); }

std::expected<IssueResponse, core::JsonError> read_issue_response(std::string_view body) {
  auto doc = core::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  auto r = FieldReader::of(*doc, "ticket answer");
  if (!r) return std::unexpected(r.error());
  IssueResponse out;
  auto bad = [] { return std::unexpected(core::JsonError{core::JsonErrorKind::invalid_value, "ticket answer: unreadable member"}); };
  // epoch_id, ticket_ttl and sigs are required; sigs is required through the has check, because
  // string_list accepts an absent member. A member of the wrong kind or outside its integer range
  // fails the whole answer.
  if (!text(*r, "epoch_id", out.epoch_id, true) || !integer(*r, "remaining_today", out.remaining_today) ||
      !integer(*r, "ticket_ttl", out.ticket_ttl, true) || !r->has("sigs") || !string_list(*r, "sigs", out.sigs) ||
      !string_list(*r, "tags", out.tags) || !integer(*r, "ticket_budget_bytes", out.ticket_budget_bytes))
    return bad();
  return out;
}

Allowance parse_allowance(std::string_view body) {
  // Never fails: an unparsable body or an unreadable member leaves that field at its default.
  Allowance a;
  auto doc = parse_lenient_keys(body);
  if (!doc || !doc->is_object()) return a;
  const Json& d = *doc;
  auto i64 = [&](const char* key, std::optional<std::int64_t>& out) {
    auto it = d.find(key);
    if (it == d.end()) return;
    if (auto v = core::as_i64(*it, key)) out = *v;
  };
  if (auto it = d.find("window"); it != d.end() && it->is_string()) a.window = it->get<std::string>();
  i64("cap_bytes", a.cap_bytes);
  i64("used_bytes", a.used_bytes);
  i64("held_bytes", a.held_bytes);
  i64("remaining_bytes", a.remaining_bytes);
  i64("window_resets_at", a.window_resets_at);
  i64("next_ticket_at", a.next_ticket_at);
  if (auto it = d.find("better"); it != d.end() && it->is_object()) {
    auto loc = it->find("location");
    auto boxes = it->find("boxes");
    // better is set only when location is a string and boxes is an unsigned integer of at most
    // 255.
    if (loc != it->end() && loc->is_string() && boxes != it->end()) {
      auto b = core::as_u64(*boxes, "boxes");
      if (b && *b <= 255) a.better = BetterLocation{loc->get<std::string>(), static_cast<std::uint8_t>(*b)};
    }
  }
  return a;
}

std::expected<std::vector<std::uint8_t>, TicketBindingError> ticket_binding_input(
    std::string_view name, std::span<const std::uint8_t, 32> pub, std::span<const std::uint8_t, 16> value) {
  if (!valid_ticket_name(name)) return std::unexpected(TicketBindingError::BadName);
  // The weak-key list is built once; a public key equal to any of the twelve entries is refused.
  static const auto weak = small_order_keys();
  for (const auto& k : weak)
    if (std::equal(k.begin(), k.end(), pub.begin())) return std::unexpected(TicketBindingError::WeakKey);
  // Layout is the 14-byte label, the name bytes, SHA-256 of the key, then the 16-byte value, with
  // no separators between them.
  constexpr std::string_view label = "qorv-ticket-v1";
  std::vector<std::uint8_t> out;
  out.reserve(label.size() + name.size() + 32 + 16);
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), name.begin(), name.end());
  std::array<std::uint8_t, 32> digest{};
  SHA256(pub.data(), pub.size(), digest.data());
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::int64_t ticket_expires_at(const StoredTicket& t) {
  std::int64_t e = saturating_add(t.minted_at, t.ttl_secs);
  // An epoch id without a readable -e number leaves mint time plus lifetime; otherwise the earlier
  // of the two applies.
  if (auto limit = epoch_limit(t.epoch_id)) e = std::min(e, *limit);
  return e;
}

bool ticket_matches_key(const StoredTicket& t, std::span<const std::uint8_t, 32> key) {
  return std::equal(t.key.begin(), t.key.end(), key.begin());
}

std::vector<const StoredTicket*> tickets_usable_for(std::span<const StoredTicket> tickets, std::string_view target,
                                                    std::int64_t now) {
  std::vector<const StoredTicket*> bound, general;
  for (const StoredTicket& t : tickets) {
    // A ticket is usable while now < expiry, which matches tickets_drop_expired removing it once
    // expiry <= now.
    if (now >= ticket_expires_at(t)) continue;
    if (t.binding == TicketBindingKind::Target && t.target == target) bound.push_back(&t);
    if (t.binding == TicketBindingKind::General) general.push_back(&t);
  }
  // Target-bound tickets for this target come first, then general ones, each newest first; stable
  // sorting keeps input order among equal mint times. Unset tickets never appear, and the pointers
  // are valid only while tickets is.
  auto newest_first = [](const StoredTicket* a, const StoredTicket* b) { return a->minted_at > b->minted_at; };
  std::stable_sort(bound.begin(), bound.end(), newest_first);
  std::stable_sort(general.begin(), general.end(), newest_first);
  bound.insert(bound.end(), general.begin(), general.end());
  return bound;
}

std::vector<std::string> tickets_drop_expired(std::vector<StoredTicket>& tickets, std::int64_t now) {
  std::vector<std::string> removed;
  std::erase_if(tickets, [&](const StoredTicket& t) {
    if (ticket_expires_at(t) > now) return false;
    removed.push_back(ticket_id_hex(t));
    return true;
  });
  return removed;
}

void tickets_remove_id(std::vector<StoredTicket>& tickets, std::span<const std::uint8_t, 16> id) {
  std::erase_if(tickets, [&](const StoredTicket& t) { return std::equal(t.id.begin(), t.id.end(), id.begin()); });
}

bool ticket_prune_unset(const StoredTicket& t, std::vector<std::string>& removed) {
  // Used as a keep test: true keeps the ticket, false drops it after recording its hex id. Only
  // Unset bindings are dropped.
  if (t.binding != TicketBindingKind::Unset) return true;
  removed.push_back(ticket_id_hex(t));
  return false;
}

bool ticket_prune_flagged(const StoredTicket& t, std::vector<std::string>& removed) {
  // Keeps only General tickets and records the id of every other one.
  if (t.binding == TicketBindingKind::General) return true;
  removed.push_back(ticket_id_hex(t));
  return false;
}

std::uint64_t ticket_retry_delay(std::uint32_t attempt, std::uint64_t random, std::uint64_t base, std::uint64_t cap) {
  // The result lies in [1, span], where span is base << min(attempt, 16) clamped to [1, cap]. With
  // base 1000, attempt 3 and cap 60000, span is 8000; at attempt 10 the cap applies. A zero base
  // or a zero cap always yields 1.
  if (cap == 0) cap = 1;
  std::uint32_t shift = std::min<std::uint32_t>(attempt, 16);
  std::uint64_t span = base;
  // Shifting past the top saturates, then the cap applies.
  if (span != 0 && shift > 0 && span > (std::numeric_limits<std::uint64_t>::max() >> shift))
    span = std::numeric_limits<std::uint64_t>::max();
  else
    span <<= shift;
  span = std::clamp<std::uint64_t>(span, 1, cap);
  return random % span + 1;
}

}  // namespace qorv::client
