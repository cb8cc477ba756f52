/*
 * Maps client reason codes to protocol reason codes by matching their text names. The forward
 * direction reads a table built once on first use, and the reverse looks up the protocol code's
 * text among the client names.
 */
#include "qorv-client/reason_map.hpp"

#include <array>

namespace qorv::client {
namespace {

// Built once from the texts of both tables.
const std::array<proto::ReasonCode, client_reason_count>& by_text() {
  static const auto table = [] {
    std::array<proto::ReasonCode, client_reason_count> t{};
    for (ClientReasonCode c : all_client_reasons())
      t[static_cast<std::size_t>(c)] =
          proto::reason_code_from_text(client_reason_name(c)).value_or(proto::ReasonCode::CpInternal);
    return t;
  }();
  return table;
}

}  // namespace

proto::ReasonCode to_reason_code(ClientReasonCode code) {
  auto i = static_cast<std::size_t>(code);
  return i < client_reason_count ? by_text()[i] : proto::ReasonCode::CpInternal;
}

std::optional<ClientReasonCode> client_reason_of(proto::ReasonCode code) {
  return client_reason_from_name(proto::reason_code_text(code));
}

}  // namespace qorv::client
