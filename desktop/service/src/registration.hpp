// Announcing the machine key's public key to the backend, once per key.
//
// The registration marker in the state directory (machine_key.hpp) names
// the key the backend last accepted or reported as known; while it names
// the current key nothing is sent. A 409 answer is no failure: the key was
// registered before, and the answer says whether that device is linked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "access/cp_request.hpp"
#include "access/machine_key.hpp"
#include "qorv-client/reason.hpp"

namespace qorv::service {

struct RegistrationOutcome {
  enum class Kind : std::uint8_t { registered, known, unreached, refused };
  Kind kind = Kind::registered;
  client::DeviceExists exists;  // known
  client::ClientReasonCode code = client::ClientReasonCode::CpInternal;  // unreached, refused
};

// The request body: {"mk_pub":"<64 hex>","platform":"linux"}, in this order.
std::string registration_body(const access::MachineKey& key);

// Sends at most one request, on the caller's thread.
RegistrationOutcome register_device(const std::string& state_dir, const access::MachineKey& key,
                                    const access::CpSend& send, std::int64_t now_unix, transport::Deadline deadline);

}  // namespace qorv::service
