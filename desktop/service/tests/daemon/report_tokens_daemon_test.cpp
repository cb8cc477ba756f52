// Route reports from the daemon, end to end: its access engine reaches the
// test backend directly and asks for report tokens; the daemon's own voucher
// issuance (a connect) carries the blinded tokens to the backend, which signs
// them with the day's report key, and hands the signatures back to the
// engine. Once the token may be spent, the engine's batch of reachability
// records reaches the route host with a PrivateToken the host verifies.
//
// The engine's report clock is pinned to a morning (tomorrow's, so the
// token request has not expired by the machine's clock) and later moved two
// hours on, past the records' minimum age, the policy's jitter and the half
// hour a token waits, without leaving the day.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "../support/catalog_signer.hpp"
#include "../support/test_backend.hpp"
#include "daemon_tools.hpp"
#include "qorv-client/blind_rsa.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/tls_server.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;
using qorv::core::Json;
using namespace qorv::service::testing;

namespace {

const std::string kReportTokensState = "/var/lib/qorv";
const std::string kRouteHost(qorv::client::backend_hosts()[5].host);

class DaemonReportTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    install_daemon_tools(tools_);
    const std::int64_t now = std::time(nullptr);
    day_ = now / 86400 + 1;
    ahead_ = day_ * 86400 + 6 * 3600 - now;
    write_file(files_ / "engine_clock", std::to_string(ahead_));

    auto epoch = make_voucher_epoch(files_);
    ASSERT_TRUE(epoch);
    auto report_key = qorv::client::blind_rsa::PrivateKey::generate(2048);
    ASSERT_TRUE(report_key);
    const auto der = report_key->pkcs8_der();
    write_file(files_ / "report.der", std::string(der.begin(), der.end()));
    const std::string key_id = "report-d" + std::to_string(day_);
    Json document = catalog_with_epoch(*epoch);
    document["report_keys"] = Json::array({{{"id", key_id},
                                            {"spki", qorv::core::base64_encode(report_key->public_key().spki_der())},
                                            {"started_at", day_ * 86400},
                                            {"expires_at", (day_ + 1) * 86400}}});
    const std::string text = document.dump();
    write_file(files_ / "catalog.json", text);
    // The engine takes the catalogue from the daemon's cache at start.
    write_file(kReportTokensState + "/catalog.json", text, 0600);
    write_file(kReportTokensState + "/catalog.json.sig", signer_.sig_doc(text), 0600);

    auto names = connect_hosts();
    names.push_back(kRouteHost);
    write_backend_identity(pki_, files_, names);
    Json config = connect_backend_config(files_, signer_, *epoch, kReportTokensState + "/vouchers.bin");
    config["unsigned_paths"].push_back("/v1/route/batch");
    // The connect fails after its voucher was minted: nothing of a tunnel
    // comes up.
    config["vouchers"]["answer"] = {{"overlay", {{"v4", "10.64.0"}}}};
    config["reports"] = {{"keys", Json::array({{{"id", key_id}, {"key_der", files_ / "report.der"}}})},
                         {"record", files_ / "reports.log"},
                         {"day", day_}};
    hosts_.emplace("/etc/hosts", hosts_naming(names));
    resolv_.emplace("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    start_test_backend(backend_, files_, config);
  }

  // The report host's record of `path`.
  std::vector<Json> recorded(const std::string& path) const {
    std::vector<Json> out;
    for (auto& line : json_lines(files_ / "reports.log"))
      if (line.value("path", "") == path) out.push_back(std::move(line));
    return out;
  }

  bool wait_output(Process& daemon, std::string_view text) const {
    return wait_until([&] { return daemon.output().find(text) != std::string::npos; });
  }

  FakeTools tools_;
  CatalogSigner signer_;
  TempDir files_;
  qorv::transport::test::TestPki pki_;
  std::optional<BindFile> hosts_, resolv_;
  Process backend_;
  std::int64_t day_ = 0;
  std::int64_t ahead_ = 0;
};

TEST_F(DaemonReportTokens, ABatchReachesTheRouteHostWithATokenFromTheDaemonsOwnIssuance) {
  Process daemon = start_test_daemon(
      signer_, {"QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem"), "QORV_TEST_ENGINE_CLOCK_FILE=" + (files_ / "engine_clock")});
  ASSERT_TRUE(wait_for_control_socket()) << daemon.output();
  // A first answer over the direct route: the race's outcome becomes a
  // reachability record.
  auto me = control_request("/run/qorv/qorv.sock", R"("GetMe")");
  EXPECT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon.output();
  ASSERT_TRUE(wait_output(daemon, "the access engine asks for report tokens")) << daemon.output();

  // The connect mints a voucher; the blinded tokens ride along and the
  // signatures go back to the engine.
  EXPECT_NE(ctl({"connect", "de-fra"}).exit_code, 0);
  const auto issues = json_lines(files_ / "vouchers.log");
  ASSERT_FALSE(issues.empty()) << daemon.output();
  EXPECT_NE(issues.front().dump().find("report_blinded"), std::string::npos) << issues.front().dump();
  const auto riders = recorded("/v1/tokens/issue");
  ASSERT_EQ(riders.size(), 1u) << read_file(files_ / "reports.log");
  EXPECT_EQ(riders[0].value("count", 0), 2);
  EXPECT_TRUE(riders[0].value("signed", false));
  EXPECT_TRUE(wait_output(daemon, "report tokens report_sigs=2")) << daemon.output();

  // Two hours on; the next control-plane request wakes the engine, which
  // sends the batch.
  write_file(files_ / "engine_clock", std::to_string(ahead_ + 7200));
  std::this_thread::sleep_for(300ms);
  wait_until([&] {
    control_request("/run/qorv/qorv.sock", R"("GetDevices")");
    return !recorded("/v1/route/batch").empty();
  });
  const auto batches = recorded("/v1/route/batch");
  ASSERT_EQ(batches.size(), 1u) << read_file(files_ / "reports.log") << daemon.output();
  EXPECT_EQ(batches[0].value("token", ""), "valid");
  EXPECT_EQ(batches[0].value("host", ""), kRouteHost);
  const auto body = Json::parse(batches[0].value("body", ""));
  ASSERT_FALSE(body.at("records").empty()) << body.dump();
  EXPECT_EQ(body.at("records")[0].at("road"), "direct");
  EXPECT_EQ(body.at("records")[0].at("d"), day_);
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

}  // namespace
