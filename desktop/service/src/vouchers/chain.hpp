// The connect chain: picks the vouchers to offer at a location, makes one
// connect attempt per voucher, retires vouchers the backend refused for
// reasons tied to the voucher, and tries another when that can help. At
// most two attempts per chain.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/cp_request.hpp"
#include "qorv-client/connect.hpp"
#include "qorv-core/secret.hpp"
#include "qorv-proto/reason_code.hpp"
#include "qorv-proto/request.hpp"
#include "vouchers/connect.hpp"
#include "vouchers/upkeep.hpp"

namespace qorv::service::vouchers {

// The connect plan.
struct ChainRequest {
  std::string location;
  std::vector<std::string> require{};
  std::optional<std::string> transit_cc{};  // upper case
  proto::HopChoice hops = proto::HopChoice::automatic;
  bool ipv6 = false;
  bool multihop = false;
  bool port_rotation = false;
  bool manual_route = false;
  bool carrier_race = false;
  bool carrier_ws = false;
  bool forward = false;
};

struct ChainGranted {
  client::ConnectResponse answer;
  core::Secret32 sk_priv;  // the session's private key, wiped with the record
  std::array<std::uint8_t, 32> sk_pub{};
  std::uint64_t voucher = 0;  // the id of the voucher that was spent
  std::optional<client::BetterLocation> better;  // suggested with the answer
};

struct ChainRefused {
  proto::ReasonCode code = proto::ReasonCode::CpInternal;
  bool answered = false;  // the backend answered the last attempt
};

// How the chain reaches the backend: the connect sender, the deadline of
// one attempt (the control-plane step deadline unless a test sets one) and
// the machine key that signs each connect.
struct ChainRoad {
  access::CpSend send;
  std::function<transport::Deadline()> deadline;  // null: access_deadline()
  std::shared_ptr<const access::MachineKey> key;  // null: every attempt fails unsent
};

// The hop count sent for a hop choice: 1, 1, 2, 3.
std::uint8_t hops_sent(proto::HopChoice hops);

// One connect attempt with voucher `id`; while the service stops it fails
// at once with ne.service_unavailable and sends nothing.
std::expected<ConnectGranted, ChainRefused> attempt_with_voucher(VoucherState& state, const Supply& supply,
                                                                 const ChainRoad& road, std::uint64_t id,
                                                                 const ChainRequest& request);

// The chain; `spent` vouchers are never offered.
std::expected<ChainGranted, ChainRefused> run_chain(VoucherState& state, const Supply& supply, const ChainRoad& road,
                                                    const ChainRequest& request, std::span<const std::uint64_t> spent);

}  // namespace qorv::service::vouchers
