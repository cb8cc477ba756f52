/*
 * Helpers the access core shares, built on the client's request, host and API-error lookups.
 */
#include "access_core/common.hpp"

#include "qorv-client/reason.hpp"
#include "qorv-client/requests.hpp"

namespace qorv::access {

std::string request_host(const EngineRequest& request) {
  return std::string(client::build_api_request(request.endpoint).host);
}

std::optional<std::string> canonical_backend_host(const std::string& host) {
  const auto* row = client::backend_host_lookup(host);
  // A known row with an empty host counts the same as an unknown host.
  if (!row || row->host.empty()) return std::nullopt;
  return std::string(row->host);
}

std::uint8_t reason_byte(client::ClientReasonCode reason) { return static_cast<std::uint8_t>(reason); }

bool answered_by_backend(const HttpAnswer& answer) {
  // Below 400 counts whatever the body holds. At 400 and above, only a body the client reads as an
  // API error counts.
  return answer.status < 400 || client::is_api_error_body(answer.status, answer.body);
}

bool answer_reaches_caller(client::ApiEndpoint endpoint, bool probe, const HttpAnswer& answer) {
  // For devices_remove, only a 404 passes through; other stray errors still fail.
  return answered_by_backend(answer) || probe || endpoint == client::endpoint::support_report ||
         endpoint == client::endpoint::route_batch ||
         (endpoint == client::endpoint::devices_remove && answer.status == 404);
}

}  // namespace qorv::access
