// One connect attempt paid with one voucher of the ring.
//
// Before anything is sent, every voucher sharing the spent voucher's key is
// stamped with the location and the ring is on disk; a stamp that cannot be
// written sends nothing. A voucher whose key was already presented at
// another location is dropped without a request.
//
// The request carries the voucher in its Authorization header and is signed
// by the machine key with the device header, as the ticket issue request
// is; without a key nothing is sent.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "access/cp_request.hpp"
#include "access/machine_key.hpp"
#include "qorv-client/connect.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-client/tickets.hpp"
#include "qorv-core/secret.hpp"
#include "vouchers/ring.hpp"

namespace qorv::service::vouchers {

// What one attempt asks the backend for.
struct ConnectAsk {
  std::string location;  // also the stamp's location
  std::uint8_t hops = 1;
  bool ipv6 = false;
  std::optional<std::string> transit_cc{};
  // Transit pairs are offered only when both hold.
  bool multihop = false;
  bool port_rotation = false;
  bool carrier_race = false;
  bool carrier_ws = false;
  bool forward = false;
  std::vector<std::string> require{};
  bool manual_route = false;
};

struct ConnectGranted {
  client::ConnectResponse answer;
  core::Secret32 sk_priv;  // the session's private key, wiped with the record
  std::array<std::uint8_t, 32> sk_pub{};
  // The location the answer's allowance members suggest instead.
  std::optional<client::BetterLocation> better;
};

struct ConnectRefused {
  client::ClientReasonCode code = client::ClientReasonCode::CpInternal;
  bool answered = false;  // the backend gave an HTTP answer
};

// The capability texts offered, in order.
std::vector<std::string> connect_capabilities(const ConnectAsk& ask);
// The compact request body, members in ascending order of their names.
std::string connect_body(const Voucher& voucher, const ConnectAsk& ask);
// "Ticket " and the URL-safe base64 of epoch id, nonce and signature.
std::string ticket_authorization(const Voucher& voucher);

// Spends voucher `id` on one connect signed with `key`. `now` is the
// wall-clock time recorded as the last connect attempt and signed.
std::expected<ConnectGranted, ConnectRefused> connect_with_voucher(VoucherState& state, std::int64_t now,
                                                                   std::uint64_t id, const ConnectAsk& ask,
                                                                   const access::CpSend& send,
                                                                   const access::MachineKey* key,
                                                                   transport::Deadline deadline);

}  // namespace qorv::service::vouchers
