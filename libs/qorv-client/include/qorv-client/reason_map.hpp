// The backend client's reason codes in the shared vocabulary, matched by
// their dotted text (the two enumerations number their codes differently).
#pragma once

#include <optional>
#include <string_view>

#include "qorv-client/reason.hpp"
#include "qorv-proto/reason_code.hpp"

namespace qorv::client {

// The shared code with the same text; every client code has one.
proto::ReasonCode to_reason_code(ClientReasonCode code);
// The client code with the same text; none for the codes the client never
// produces.
std::optional<ClientReasonCode> client_reason_of(proto::ReasonCode code);

// The text of a shared code is proto::reason_code_text: one table of texts
// serves the control socket, the logs and this library.

}  // namespace qorv::client
