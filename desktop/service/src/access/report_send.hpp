// One support report upload as the accounts hand it to the access ladder,
// and what comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-proto/reason_code.hpp"
#include "qorv-transport/http.hpp"

namespace qorv::service::access {

struct ReportRequest {
  std::string url;
  std::vector<transport::Header> headers;  // exactly "X-QV-Report" from the verb
  std::string body;                         // gzip
};

struct ReportAnswer {
  std::uint16_t status = 0;  // 0: handed over, no answer yet
  std::string body;
};
// An HTTP answer, or the reason no answer was obtained.
using ReportOutcome = std::variant<ReportAnswer, proto::ReasonCode>;

// Uploads one report within the deadline (the ladder's submit_report).
using ReportSend = std::function<ReportOutcome(const ReportRequest&, transport::Deadline)>;

}  // namespace qorv::service::access
