// Route reports end to end in a namespace: the host engine's core wins the
// direct route to the test backend, asks for report tokens (notice 8), the
// test has them blind-signed by the backend's report token issuer and hands
// the signatures back (command 11); once the token may be spent the batch
// reaches the route host, which verifies its PrivateToken with the report
// key. The core's wall clock is pinned to a morning and moved on by hand,
// so the report days and the half hour a token waits do not depend on when
// the test runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "qorv-client/blind_rsa.hpp"
#include "qorv-client/signed_document.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-access-host/engine.hpp"
#include "qorv-access-host/resolver.hpp"
#include "qorv-access-host/streams.hpp"
#include "qorv-access/access_core.hpp"
#include "qorv-access/outbox.hpp"
#include "qorv-testkit/testkit.hpp"
#include "host_engine_support.hpp"
#include "support/tls_server.hpp"

namespace qorv::accesshost {
namespace {

using namespace std::chrono_literals;
using namespace qorv::testkit;

const std::string kReportApi(build_config::backend_host_api);
const std::string kRoute(client::backend_hosts()[5].host);
const std::string kReportBackendIp = "44.0.1.10";
constexpr std::int64_t kDay = 19700;

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The machine's boot and monotonic time; a wall time that starts at 06:00
// UTC of kDay and runs with the boot clock, plus what the test adds.
class MorningClock final : public core::Clock {
 public:
  core::WallTime wall() const override {
    const auto elapsed = core::BootClock::now() - start_;
    return core::WallTime(std::chrono::seconds(kDay * 86400 + 6 * 3600)) +
           std::chrono::duration_cast<core::WallTime::duration>(elapsed) + std::chrono::milliseconds(shift_ms_.load());
  }
  core::MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  core::BootTime boot() const override { return core::BootClock::now(); }
  void shift(std::chrono::milliseconds d) { shift_ms_ += d.count(); }

 private:
  core::BootTime start_ = core::BootClock::now();
  std::atomic<std::int64_t> shift_ms_{0};
};

class ReportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    ASSERT_TRUE(core::start_crypto());
    link_ = host_.connect("44.0.1.1/24", kReportBackendIp + "/24");
    auto cert = pki_.issue({kReportApi, kRoute});
    write_file(files_ / "api.key", cert.key_pem);
    write_file(files_ / "api.crt", cert.cert_pem);
    auto key = client::blind_rsa::PrivateKey::generate(2048);
    ASSERT_TRUE(key);
    report_key_.emplace(std::move(*key));
    const auto der = report_key_->pkcs8_der();
    write_file(files_ / "report.der", std::string(der.begin(), der.end()));
    core::Json config = {
        {"role", "backend"},
        {"listen", core::Json::array({core::Json::array({kReportBackendIp, 443})})},
        {"key_pem", files_ / "api.key"},
        {"cert_pem", files_ / "api.crt"},
        {"log", files_ / "backend.log"},
        {"ready", files_ / "backend.ready"},
        {"unsigned_paths", core::Json::array({"/v1/me", "/v1/tokens/issue", "/v1/route/batch"})},
        {"reports",
         {{"keys", core::Json::array({{{"id", key_id()}, {"key_der", files_ / "report.der"}}})},
          {"record", files_ / "reports.log"}}},
    };
    write_file(files_ / "backend.json", config.dump());
    server_ = host_.spawn({"node", QORV_TEST_BACKEND, files_ / "backend.json"});
    for (int i = 0; i < 200 && !exists(files_ / "backend.ready"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(exists(files_ / "backend.ready")) << server_.output();
    write_file(files_ / "hosts", kReportBackendIp + " " + kReportApi + "\n" + kReportBackendIp + " " + kRoute + "\n");
    write_file(files_ / "resolv.conf", "nameserver 44.0.1.53\n");
  }

  static std::string key_id() { return "report-d" + std::to_string(kDay); }

  std::string catalogue() const {
    const auto start = kDay * 86400;
    return R"({"generated_at":1,"expires_at":2,"report_keys":[{"id":")" + key_id() + R"(","spki":")" +
           core::base64_encode(report_key_->public_key().spki_der()) + R"(","started_at":)" +
           std::to_string(start) + R"(,"expires_at":)" + std::to_string(start + 86400) + "}]}";
  }

  std::shared_ptr<EngineHandle> start_engine() {
    auto host = test::test_engine_host(files_, pki_);
    const std::array<std::uint8_t, 32> seed{9};
    const auto signer = client::keypair_from_secret(seed);
    access::AccessCoreSettings settings;
    settings.own_network = true;
    settings.seed = 5;
    settings.clock = &clock_;
    settings.catalog_keys = {client::ed25519_spki_base64(signer.public_key())};
    EngineStart start;
    settings.built_at = test::boot_ms(*start.clock);
    start.core = access::make_access_core(std::move(settings));
    start.host = host;
    start.callback = [this](const access::HostEvent& event) {
      const auto* n = std::get_if<access::CoreNotice>(&event);
      if (!n || n->kind != access::kTokenRefillNotice) return;
      std::lock_guard l(mu_);
      refill_ = *n;
      cv_.notify_all();
    };
    start.streams = stream_runner(host);
    auto engine = EngineHandle::start(std::move(start));
    EXPECT_TRUE(engine);
    const auto doc = catalogue();
    const auto sig = client::ed25519_sign_bytes(signer, core::as_bytes(doc));
    (*engine)->submit(access::SwitchCommand{access::EngineSwitch::reports, true});
    (*engine)->network_changed({access::NetworkEventKind::changed, 0, std::string("wifi.one")});
    (*engine)->submit(access::CatalogCommand{doc, R"({"sig":")" + core::base64_encode(sig) + "\"}", "de"});
    return *engine;
  }

  std::optional<access::CoreNotice> wait_refill() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 20s, [&] { return refill_.has_value(); });
    return refill_;
  }

  // The lines of the report host's record about `path`.
  std::vector<core::Json> recorded(std::string_view path) const {
    std::vector<core::Json> out;
    if (!exists(files_ / "reports.log")) return out;
    std::istringstream in(read_file(files_ / "reports.log"));
    for (std::string line; std::getline(in, line);) {
      auto j = core::Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("path", "") == path) out.push_back(std::move(j));
    }
    return out;
  }

  TempDir files_;
  TestHost host_{"engrep"};
  Link link_;
  transport::test::TestPki pki_;
  Process server_;
  std::optional<client::blind_rsa::PrivateKey> report_key_;
  MorningClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<access::CoreNotice> refill_;
};

TEST_F(ReportFixture, BatchReachesTheRouteHostWithAnIssuedToken) {
  auto engine = start_engine();
  auto me = engine->request({"POST", "/v1/me", {}, "{}", client::endpoint::me}, 15000);
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(me.result));

  // The pool's request for signatures goes to the issuer the way the
  // service sends it: with a token issue request through the engine.
  const auto refill = wait_refill();
  ASSERT_TRUE(refill);
  ASSERT_EQ(refill->texts.size(), 2u);
  core::Json blinded = core::Json::array();
  for (const auto& b : refill->texts) blinded.push_back(core::hex_encode(core::as_bytes(b)));
  const core::Json issue_body = {{"report_key", key_id()}, {"blinded", blinded}};
  auto issued = engine->request({"POST", "/v1/tokens/issue", {{"content-type", "application/json"}},
                                 issue_body.dump(), client::endpoint::tokens_issue},
                                15000);
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(issued.result));
  const auto& answer = std::get<access::HttpAnswer>(issued.result);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto signatures = core::Json::parse(answer.body).at("signatures").get<std::vector<std::string>>();
  engine->submit(access::TokenSignaturesCommand{key_id(), signatures});

  // Two hours on (records old enough, the token's half hour and the
  // policy's jitter passed, still the same UTC day): the batch goes.
  clock_.shift(2h);
  engine->submit(access::TickCommand{});
  for (int i = 0; i < 200 && recorded("/v1/route/batch").empty(); ++i) std::this_thread::sleep_for(50ms);
  const auto batches = recorded("/v1/route/batch");
  ASSERT_EQ(batches.size(), 1u) << read_file(files_ / "reports.log");
  EXPECT_EQ(batches[0].value("token", ""), "valid");
  EXPECT_EQ(batches[0].value("host", ""), kRoute);
  const auto body = core::Json::parse(batches[0].value("body", ""));
  EXPECT_EQ(body.at("v"), 1);
  ASSERT_FALSE(body.at("records").empty());
  EXPECT_EQ(body.at("records")[0].at("road"), "direct");
  EXPECT_EQ(body.at("records")[0].at("d"), kDay);
}

}  // namespace
}  // namespace qorv::accesshost
