// The two readings of a report's upload URL: whether the daemon takes it as
// a report target at all, and the Host and request target each way of the
// upload then sends.
#include <gtest/gtest.h>

#include "access/report_upload.hpp"
#include "accounts/report.hpp"
#include "qorv-core/build_config.hpp"

namespace qorv::service {
namespace {

using access::ReportUrlParts;

TEST(ReportUrl, TargetRuleAndUploadPartsAgreeOnEveryShape) {
  const std::string report(build_config::backend_host_report);
  const std::string api(build_config::backend_host_api);
  struct Case {
    std::string url;
    bool target;                          // is_report_target
    std::optional<ReportUrlParts> parts;  // report_url_parts
  };
  const Case cases[] = {
      {"https://" + report + "/v1/support/report", true, ReportUrlParts{report, "/v1/support/report"}},
      {"https://" + api + ":443/v1/support/report", true, ReportUrlParts{api, "/v1/support/report"}},
      {"https://" + report + "/", true, ReportUrlParts{report, "/"}},
      {"https://" + report + "/v1/up?a=1&b=2", true, ReportUrlParts{report, "/v1/up?a=1&b=2"}},
      {"https://" + report + "/v1/up/?next=/x", true, ReportUrlParts{report, "/v1/up/?next=/x"}},
      // A fragment goes out with the target, as written.
      {"https://" + report + "/v1/up#part", true, ReportUrlParts{report, "/v1/up#part"}},
      {"https://" + report + "/v1/up?a=1#part?b", true, ReportUrlParts{report, "/v1/up?a=1#part?b"}},
      {"https://" + report + "/v1/a:b@c", true, ReportUrlParts{report, "/v1/a:b@c"}},
      // Any port but 443 (as written) is not a report target; the upload
      // itself names the host alone.
      {"https://" + report + ":8443/v1/up", false, ReportUrlParts{report, "/v1/up"}},
      {"https://" + report + ":0443/v1/up", false, ReportUrlParts{report, "/v1/up"}},
      {"https://" + report + ":443", false, std::nullopt},
      {"https://" + report, false, std::nullopt},
      {"https://" + report + "?x=1", false, std::nullopt},
      {"https://example.invalid/v1/support/report", false, ReportUrlParts{"example.invalid", "/v1/support/report"}},
      {"https://" + report + "/v1/up\r\nX: y", false, ReportUrlParts{report, "/v1/up\r\nX: y"}},
      {"http://" + report + "/v1/support/report", false, std::nullopt},
      {"wss://" + report + "/v1/support/report", false, std::nullopt},
      {"HTTPS://" + report + "/v1/support/report", false, std::nullopt},
      {report + "/v1/support/report", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounts::is_report_target(c.url), c.target) << c.url;
    EXPECT_EQ(access::report_url_parts(c.url), c.parts) << c.url;
  }
}

// Authorities no report target has: refused as a target, and never split
// into a Host header.
TEST(ReportUrl, MalformedAuthoritiesAreRefused) {
  const std::string report(build_config::backend_host_report);
  const std::string urls[] = {
      "https://" + report + "?x=/v1/up", "https://" + report + "#f/v1/up", "https://u@" + report + "/v1/up",
      "https://" + report + ":/v1/up",   "https://" + report + ":abc/v1/up", "https://" + report + ":443:1/v1/up",
  };
  for (const auto& url : urls) {
    EXPECT_FALSE(accounts::is_report_target(url)) << url;
    EXPECT_FALSE(access::report_url_parts(url)) << url;
  }
}

}  // namespace
}  // namespace qorv::service
