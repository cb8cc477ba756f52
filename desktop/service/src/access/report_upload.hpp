// How a support report reaches the backend. The access engine takes it into
// its report outbox when it carries control-plane requests and the upload is
// the standard one (the report host's upload path, an "X-QV-Report" value
// whose second field is the expiry, which the engine keeps it until): the
// engine's verdict is delivered (201), refused or not delivered (400) or,
// when no final verdict comes in time, nothing yet (0: it keeps the job and
// tries again). Otherwise, or with an engine that keeps no outbox, the
// upload goes the ladder's ways: direct first, then the catalogue's first
// front with a report host, then its first CONNECT relay.
//
// A way settles the upload, so no later way is tried, when it brought a 2xx
// answer or a backend refusal, or when its TLS session to the target stood
// (the report may have arrived and must not go twice). While a later way
// exists each attempt gets at most 8 s of the 20 s the upload has. Without
// any answer the outcome is a code: cp.unreachable when nothing got past
// TCP, cp.access_blocked when something did, cp.internal for a target the
// connectors refused.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "access/access_stack.hpp"
#include "access/report_send.hpp"

namespace qorv::service::access {

inline constexpr std::chrono::seconds kReportAttemptCap{8};

// What an upload to an https `url` sends: the Host header (the host alone,
// without the port) and the request target (the path and what follows it).
// None for another scheme, a URL without a path, or one the URL reader
// refuses.
struct ReportUrlParts {
  std::string host;
  std::string target;
  bool operator==(const ReportUrlParts&) const = default;
};
std::optional<ReportUrlParts> report_url_parts(std::string_view url);

// The other ways the catalogue offers for an upload to `url`.
struct ReportFallbacks {
  std::optional<std::string> front_url;
  std::optional<RelayEndpoint> relay;
};
ReportFallbacks report_fallbacks(const client::Catalog& catalog, std::string_view url);

ReportOutcome upload_report(AccessStack& stack, const ReportRequest& request,
                                      transport::Deadline deadline);

// upload_report over the handle's stack; the sender keeps the handle.
ReportSend handle_report_send(std::shared_ptr<AccessHandle> access);

}  // namespace qorv::service::access
