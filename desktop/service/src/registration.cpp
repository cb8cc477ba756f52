/*
 * Sends the machine key's public half to the backend unless the state directory's marker already
 * names this key. register_device builds the body with registration_body, signs it for the
 * device_register path at now_unix, and sends it once through the caller's CpSend. A 200 or 201
 * reply, or a 409 whose body reads as a device-exists answer, writes the key's device id as the
 * marker.
 */
#include "registration.hpp"

#include "qorv-core/encoding.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service {
namespace {
constexpr std::string_view kRegistrationTarget = "qorv_service::registration";
}  // namespace

std::string registration_body(const access::MachineKey& key) {
  // Both values are hex and a fixed word: nothing to escape, and the order
  // the signature covers is the order written here.
  return R"({"mk_pub":")" + core::hex_encode(key.public_key()) + R"(","platform":"linux"})";
}

RegistrationOutcome register_device(const std::string& state_dir, const access::MachineKey& key,
                                    const access::CpSend& send, std::int64_t now_unix, transport::Deadline deadline) {
  using Kind = RegistrationOutcome::Kind;
  const std::string id = key.device_id();
  // Already recorded: nothing is sent and the default outcome, kind registered, is returned.
  if (access::key_registered(state_dir, key)) return {};
  const std::string body = registration_body(key);
  const auto& info = access::cp_kind_info(access::CpKind::device_register);
  access::CpRequest request(access::CpKind::device_register, body, [&] {
    return access::sign_request(key, "POST", info.path, body, now_unix, false);
  });
  auto answer = send(request, deadline);
  // No answer at all: the transport reason becomes an API code and no marker is written.
  if (!answer) return RegistrationOutcome{Kind::unreached, {}, access::api_code_from_reason(answer.error())};
  RegistrationOutcome out;
  if (answer->status == 409) {
    auto exists = client::read_device_exists(answer->body);
    // A 409 body that does not parse is refused as a bad request, and no marker is written.
    if (!exists) return RegistrationOutcome{Kind::refused, {}, client::ClientReasonCode::CpBadRequest};
    out = RegistrationOutcome{Kind::known, *exists, {}};
  } else if (answer->status != 200 && answer->status != 201) {
    return RegistrationOutcome{Kind::refused, {}, client::api_error_reason(answer->body)};
  }
  // A failed marker write only warns; the outcome still stands, and a later call sends again.
  if (auto w = core::write_state_file(state_dir, access::kRegistrationMarker, id); !w)
    QORV_WARN(kRegistrationTarget, "recording device registration failed; it will re-register", {"error", w.error().message()});
  QORV_INFO(kRegistrationTarget, "device registered", {"status", answer->status});
  // For a 200 or 201 reply, out is still the default outcome, kind registered.
  return out;
}

}  // namespace qorv::service
