/*
 * Spends one voucher of the ring on one connect request. connect_with_voucher checks that the
 * voucher's stamp allows the asked location. It then stamps every voucher sharing the session key
 * and persists the ring before sending. It builds the body with connect_capabilities and
 * connect_body, authorizes it with ticket_authorization and has the machine key sign it. A refusal
 * keeps the voucher with a stamp, and a grant removes it and returns its session keys.
 */
#include "vouchers/connect.hpp"

#include <algorithm>

#include "qorv-client/signing.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::vouchers {

namespace {
constexpr std::string_view kVoucherConnectTarget = "qorv_service::vouchers::connect";

using client::ClientReasonCode;

// A tag counts as present when any byte is nonzero; untagged vouchers send neither budget_bytes
// nor tag.
bool has_tag(const Voucher& v) {
  return std::any_of(v.tag.begin(), v.tag.end(), [](std::uint8_t b) { return b != 0; });
}

// Matches the 16-byte nonce and returns the first such voucher or null; the pointer is valid only
// while the vector is unchanged.
Voucher* first_with_nonce(std::vector<Voucher>& ring, const std::array<std::uint8_t, 16>& nonce) {
  auto it = std::find_if(ring.begin(), ring.end(), [&](const Voucher& v) { return v.id == nonce; });
  return it == ring.end() ? nullptr : &*it;
}

// Refusals that say nothing was presented, so a key never shown before may
// be offered anywhere again.
bool refusal_frees_key(ClientReasonCode code) {
  return code == ClientReasonCode::CpBadRequest || code == ClientReasonCode::CpTicketInvalid ||
         code == ClientReasonCode::CpNoCandidate || code == ClientReasonCode::CpMultihopUnavailable;
}
}  // namespace

std::vector<std::string> connect_capabilities(const ConnectAsk& ask) {
  std::vector<std::string> caps;
  // Transit pairs lead only when both multihop and port rotation are asked, the next three are
  // always offered, and the optional ones follow. Example: multihop without port rotation plus
  // forward gives four entries ending in fwd_v1.
  if (ask.multihop && ask.port_rotation) caps.emplace_back("transit_pairs_v1");
  caps.emplace_back("obf_trailer_v2");
  caps.emplace_back("header_mask_v1");
  caps.emplace_back("chain_v1");
  if (ask.carrier_race) caps.emplace_back("carrier_race_v1");
  if (ask.carrier_ws) caps.emplace_back("carrier_ws_v1");
  if (ask.forward) caps.emplace_back("fwd_v1");
  return caps;
}

std::string connect_body(const Voucher& voucher, const ConnectAsk& ask) {
  const bool tagged = has_tag(voucher);
  core::OrderedJson o;
  if (tagged) o["budget_bytes"] = voucher.budget_bytes;
  o["caps"] = connect_capabilities(ask);
  o["hops"] = ask.hops;
  o["ipv6"] = ask.ipv6;
  o["location"] = ask.location;
  o["require"] = ask.require;
  if (ask.manual_route) o["route"] = "manual";
  o["session_pubkey"] = core::base64_encode(voucher.key);
  if (tagged) o["tag"] = client::hex_encode_lower(voucher.tag);
  if (ask.transit_cc) o["transit_cc"] = *ask.transit_cc;
  o["transport"] = "wg";
  return core::dump_compact(o);
}

std::string ticket_authorization(const Voucher& voucher) {
  core::Bytes raw(voucher.epoch_id.begin(), voucher.epoch_id.end());
  raw.insert(raw.end(), voucher.id.begin(), voucher.id.end());
  raw.insert(raw.end(), voucher.sig.begin(), voucher.sig.end());
  return "Ticket " + core::base64url_encode(raw);
}

std::expected<ConnectGranted, ConnectRefused> connect_with_voucher(VoucherState& state, std::int64_t now,
                                                                   std::uint64_t id, const ConnectAsk& ask,
                                                                   const access::CpSend& send,
                                                                   const access::MachineKey* key,
                                                                   transport::Deadline deadline) {
  // Recorded before any check, so even an unknown id counts as an attempt.
  state.last_connect_attempt = now;
  VoucherRing& ring = state.ring;
  const Voucher* found = find_voucher(ring.vouchers, id);
  if (!found) return std::unexpected(ConnectRefused{ClientReasonCode::CpInternal, false});
  // The copy's session key, like every voucher's, is wiped when it goes.
  Voucher voucher = *found;

  // Unset never allows use; General allows any location unless the key was presented elsewhere;
  // Target and Sibling also need their stamped location to equal the asked one.
  bool usable = false;
  switch (voucher.binding) {
    case Stamp::Unset: break;
    case Stamp::General: usable = !key_presented_elsewhere(ring.vouchers, voucher.key, ask.location); break;
    case Stamp::Target:
    case Stamp::Sibling:
      usable = voucher.target == ask.location && !key_presented_elsewhere(ring.vouchers, voucher.key, ask.location);
      break;
  }
  if (!usable) {
    QORV_WARN(kVoucherConnectTarget, "voucher's key already presented elsewhere; discarding without sending");
    client::tickets_remove_id(ring.vouchers, voucher.id);
    persist_voucher_ring(ring);
    // Reported as unanswered CpTicketInUse, which run_chain retires and which may make it ask the
    // supply again.
    return std::unexpected(ConnectRefused{ClientReasonCode::CpTicketInUse, false});
  }

  // The stamp goes to disk before the key leaves the machine.
  std::vector<Voucher> before = ring.vouchers;
  // Every voucher sharing the key gets this location, so no copy of the key is left unstamped once
  // it is sent.
  for (Voucher& v : ring.vouchers) {
    if (!client::ticket_matches_key(v, voucher.key)) continue;
    v.binding = Stamp::Target;
    v.target = ask.location;
  }
  if (!persist_voucher_ring(ring)) {
    // On a failed write the in-memory ring returns to the snapshot, so memory matches disk and
    // nothing is sent.
    ring.vouchers = std::move(before);
    QORV_ERROR(kVoucherConnectTarget, "voucher stamp not persisted; connect not sent");
    return std::unexpected(ConnectRefused{ClientReasonCode::CpInternal, false});
  }
  before.clear();

  const std::string body = connect_body(voucher, ask);
  const std::string authorization = ticket_authorization(voucher);
  // Yields CpInternal without a key or when a header cannot be formed, and otherwise appends
  // Authorization to the signed headers. It captures locals by reference, so it must not outlive
  // this call.
  access::HeaderSource headers =
      [&]() -> std::expected<std::vector<transport::Header>, ClientReasonCode> {
    auto name = transport::HeaderName::make("Authorization");
    auto value = transport::HeaderValue::make(authorization);
    if (!name || !value || !key) return std::unexpected(ClientReasonCode::CpInternal);
    auto signed_headers =
        access::sign_request(*key, "POST", access::cp_kind_info(access::CpKind::connect).path, body, now, true);
    if (!signed_headers) return std::unexpected(signed_headers.error());
    signed_headers->push_back({*name, *value});
    return std::move(*signed_headers);
  };
  auto answer = send(access::CpRequest(access::CpKind::connect, body, headers), deadline);
  // A transport failure keeps the stamps and counts as unanswered.
  if (!answer) return std::unexpected(ConnectRefused{access::api_code_from_reason(answer.error()), false});

  const std::string text = core::utf8_lossy(answer->body);
  std::optional<ClientReasonCode> refused;
  std::optional<client::ConnectResponse> granted;
  // A 200 whose body does not parse is treated as a CpBadRequest refusal.
  if (answer->status == 200) {
    if (auto r = client::read_connect_response(text)) granted = std::move(*r);
    else refused = ClientReasonCode::CpBadRequest;
  } else {
    refused = client::api_error_reason(text);
  }

  if (refused) {
    if (Voucher* spent = first_with_nonce(ring.vouchers, voucher.id)) {
      // The entry returns to General only after a refusal saying nothing was presented, on a
      // non-200 answer, for a voucher that was General before this attempt. Other refusals leave
      // it stamped Target here, and other vouchers sharing the key keep their stamp.
      if (refusal_frees_key(*refused) && voucher.binding == Stamp::General && answer->status != 200) {
        spent->binding = Stamp::General;
        spent->target.clear();
      } else {
        spent->binding = Stamp::Target;
        spent->target = ask.location;
      }
    }
    persist_voucher_ring(ring);
    return std::unexpected(ConnectRefused{*refused, true});
  }
  // A granted voucher leaves the ring; the caller gets its key pair and any better location read
  // from the answer.
  client::tickets_remove_id(ring.vouchers, voucher.id);
  persist_voucher_ring(ring);
  return ConnectGranted{std::move(*granted), voucher.secret, voucher.key, client::parse_allowance(text).better};
}

}  // namespace qorv::service::vouchers
