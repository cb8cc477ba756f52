// The daemon serves the cached catalogue on its control socket: across a
// restart, and never when the stored pair does not verify.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "qorv-core/json.hpp"
#include "qorv-proto/frame.hpp"
#include "daemon_tools.hpp"
#include "qorv-testkit/testkit.hpp"
#include "../support/catalog_signer.hpp"
#include "../support/test_backend.hpp"
#include "qorv-core/build_config.hpp"
#include "support/tls_server.hpp"
#include "../support/polkit_bus.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

const std::string kCatalogState = "/var/lib/qorv";
// Generated after the build's floor, and valid long after the test runs.
const std::string kDocument =
    R"({"generated_at":1790000000,"expires_at":4102444800,"locations":[{"id":"de-fra","status":"live"},)"
    R"({"id":"se-sto","status":"live"}]})";

// One request to the control socket; the answer's body.
qorv::core::Json ask(const std::string& request) {
  return qorv::service::testing::control_request("/run/qorv/qorv.sock", request);
}

std::vector<std::string> location_ids(const qorv::core::Json& answer) {
  std::vector<std::string> ids;
  if (!answer.is_object() || !answer.contains("Catalog")) return ids;
  auto catalog = qorv::core::parse_strict(answer["Catalog"].get<std::string>());
  if (!catalog) return ids;
  for (const auto& l : (*catalog)["locations"]) ids.push_back(l["id"].get<std::string>());
  return ids;
}

class DaemonCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    qorv::service::testing::install_daemon_tools(tools_);
    write_file(kCatalogState + "/catalog.json", kDocument, 0600);
    write_file(kCatalogState + "/catalog.json.sig", signer_.sig_doc(kDocument), 0600);
  }
  Process start(const std::string& bin) { return qorv::service::testing::start_test_daemon(signer_, {}, bin); }
  // Nothing cached; the test backend serves the catalogue for the catalogue
  // host on 127.0.0.1 (its CA in files/ca.pem).
  void serve_catalog_only_from(const TempDir& files, Process& backend) {
    ::unlink((kCatalogState + "/catalog.json").c_str());
    ::unlink((kCatalogState + "/catalog.json.sig").c_str());
    const std::string catalog_host(qorv::build_config::backend_host_catalog);
    qorv::service::testing::write_backend_identity(pki_, files, {catalog_host});
    write_file(files / "catalog.json", kDocument);
    auto config =
        qorv::service::testing::backend_config(files, "127.0.0.1", {"/v3/catalog.json", "/v3/catalog.json.sig"});
    config["catalog_file"] = files / "catalog.json";
    config["catalog_seed_hex"] = qorv::core::hex_encode(signer_.seed);
    names_.emplace("/etc/hosts", qorv::service::testing::hosts_naming({catalog_host}));
    nameserver_.emplace("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    ASSERT_NO_FATAL_FAILURE(qorv::service::testing::start_test_backend(backend, files, config));
  }

  FakeTools tools_;
  qorv::service::testing::CatalogSigner signer_;
  qorv::transport::test::TestPki pki_;
  std::optional<BindFile> names_, nameserver_;
};

const std::string kGetCatalog = R"({"GetCatalog":{"refresh":false}})";

TEST_F(DaemonCatalog, CachedCatalogueIsServedAndStillThereAfterARestart) {
  for (int run = 0; run < 2; ++run) {
    Process daemon = start(QORV_TEST_KEYS_SERVICE_BIN);
    auto answer = ask(kGetCatalog);
    EXPECT_EQ(location_ids(answer), (std::vector<std::string>{"de-fra", "se-sto"})) << answer.dump() << daemon.output();
    // Byte for byte as stored.
    if (answer.contains("Catalog")) {
      EXPECT_EQ(answer["Catalog"], kDocument);
    }
    EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
  }
  EXPECT_EQ(read_file(kCatalogState + "/catalog.json"), kDocument);
}

TEST_F(DaemonCatalog, APairThatDoesNotVerifyIsNeverServed) {
  // Signed by a key the program was not built with.
  {
    Process daemon = start(QORV_SERVICE_BIN);
    auto answer = ask(kGetCatalog);
    EXPECT_TRUE(location_ids(answer).empty()) << answer.dump();
    EXPECT_TRUE(answer.is_object() && answer.contains("Error")) << answer.dump();
    daemon.stop(SIGINT);
  }
  // A document changed after it was signed.
  std::string tampered = kDocument;
  tampered.replace(tampered.find("se-sto"), 6, "xx-evl");
  write_file(kCatalogState + "/catalog.json", tampered, 0600);
  Process daemon = start(QORV_TEST_KEYS_SERVICE_BIN);
  auto answer = ask(kGetCatalog);
  EXPECT_TRUE(location_ids(answer).empty()) << answer.dump();
  EXPECT_TRUE(answer.is_object() && answer.contains("Error")) << answer.dump();
  EXPECT_EQ(read_file(kCatalogState + "/catalog.json"), tampered) << "a bad pair is left for the next fetch to replace";
}

// The backend's trust is the build's anchors (in this daemon the tests'
// CA, QORV_TEST_TRUST_ANCHORS) on both engines' paths: a host trust store
// that names the backend's CA does not make the daemon accept it, so with
// nothing cached no catalogue comes, and the backend never saw a request.
TEST_F(DaemonCatalog, AHostTrustStoreDoesNotMakeTheBackendTrusted) {
  TempDir files;
  Process backend;
  ASSERT_NO_FATAL_FAILURE(serve_catalog_only_from(files, backend));
  const std::vector<std::string> host_store = {"SSL_CERT_FILE=" + (files / "ca.pem"), "SSL_CERT_DIR=" + files.path()};
  for (const char* net : {"1", "0"}) {
    auto env = host_store;
    env.push_back(std::string("QORV_NET=") + net);
    Process daemon = qorv::service::testing::start_test_daemon(signer_, env);
    auto answer = ask(kGetCatalog);
    EXPECT_TRUE(answer.is_object() && answer.contains("Error")) << net << answer.dump() << daemon.output();
    EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
    EXPECT_FALSE(file_exists(kCatalogState + "/catalog.json")) << net;
  }
  EXPECT_FALSE(file_exists(files / "backend.log")) << read_file(files / "backend.log");
  // The same daemon with the CA as its anchors takes the catalogue.
  Process daemon = qorv::service::testing::start_test_daemon(signer_, {"QORV_TEST_TRUST_ANCHORS=" + (files / "ca.pem")});
  auto answer = ask(kGetCatalog);
  EXPECT_EQ(location_ids(answer), (std::vector<std::string>{"de-fra", "se-sto"})) << answer.dump() << daemon.output();
}

// With nothing cached, GetCatalog fetches the catalogue through the access
// engine from the test backend, verifies it and caches it 0600; the cached
// pair serves the next daemon while the backend is gone.
TEST_F(DaemonCatalog, AnEmptyCacheIsFilledThroughTheAccessEngine) {
  TempDir files;
  {
    Process backend;
    ASSERT_NO_FATAL_FAILURE(serve_catalog_only_from(files, backend));
    Process daemon = qorv::service::testing::start_test_daemon(signer_, {"QORV_TEST_TRUST_ANCHORS=" + (files / "ca.pem")});
    auto answer = ask(kGetCatalog);
    EXPECT_EQ(location_ids(answer), (std::vector<std::string>{"de-fra", "se-sto"})) << answer.dump() << daemon.output();
    EXPECT_NE(daemon.output().find("access engine's own network path is on"), std::string::npos) << daemon.output();
    EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
  }
  EXPECT_EQ(read_file(kCatalogState + "/catalog.json"), kDocument);
  struct stat st {};
  ASSERT_EQ(::stat((kCatalogState + "/catalog.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Process daemon = start(QORV_TEST_KEYS_SERVICE_BIN);
  auto answer = ask(kGetCatalog);
  EXPECT_EQ(location_ids(answer), (std::vector<std::string>{"de-fra", "se-sto"})) << answer.dump();
}

}  // namespace

namespace {

// The account requests of the control socket reach the test backend through
// the daemon's access engine: the device registers, then signs its requests.
class DaemonAccounts : public DaemonCatalog {
 protected:
  // The test backend on 127.0.0.1:443 for the API, catalogue and report
  // hosts, and the daemon that trusts its CA.
  // `ip`: where the backend listens; `net`: the daemon's QORV_NET (none:
  // unset, the access engine carries the requests).
  void start_backend_and_daemon(const std::string& ip = "127.0.0.1", std::optional<std::string> net = {}) {
    const std::string api_host(qorv::build_config::backend_host_api);
    const std::string catalog_host(qorv::build_config::backend_host_catalog);
    const std::string report_host(qorv::build_config::backend_host_report);
    qorv::service::testing::write_backend_identity(pki_, files_, {api_host, catalog_host, report_host});
    write_file(files_ / "catalog.json", kDocument);
    auto config = qorv::service::testing::backend_config(
        files_, ip, {"/v1/device/register", "/v3/catalog.json", "/v3/catalog.json.sig", "/v1/support/report"});
    config["catalog_file"] = files_ / "catalog.json";
    config["catalog_seed_hex"] = qorv::core::hex_encode(signer_.seed);
    config["accounts"] = qorv::core::Json::array();
    config["report_host"] = report_host;
    if (ip != "127.0.0.1") {
      ASSERT_TRUE(sh("ip addr add " + ip + "/32 dev lo").ok());
    }
    hosts_.emplace("/etc/hosts", qorv::service::testing::hosts_naming({api_host, catalog_host, report_host}, ip));
    resolv_.emplace("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    ASSERT_NO_FATAL_FAILURE(qorv::service::testing::start_test_backend(backend_, files_, config));
    std::vector<std::string> env = {"QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem")};
    if (net) env.push_back("QORV_NET=" + *net);
    daemon_ = qorv::service::testing::start_test_daemon(signer_, env);
  }
  std::vector<qorv::core::Json> backend_log() { return qorv::service::testing::json_lines(files_ / "backend.log"); }
  // The account API requests the backend saw from the given log line on
  // (catalogue fetches left out), with their verdicts.
  std::vector<std::string> api_requests(std::size_t from) {
    std::vector<std::string> out;
    auto log = backend_log();
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i].contains("verdict") && log[i]["path"].get<std::string>().starts_with("/v1/"))
        out.push_back(log[i]["path"].get<std::string>() + (log[i]["verdict"] == "accepted" ? "" : " refused"));
    return out;
  }

  void every_account_request(std::optional<std::string> net);

  TempDir files_;
  std::optional<BindFile> hosts_, resolv_;
  Process backend_;
  Process daemon_;
};

TEST_F(DaemonAccounts, GetMeRegistersTheDeviceAndAsksSigned) {
  start_backend_and_daemon();
  if (HasFatalFailure()) return;
  // GetMe needs no owner confirmation: the device registers, then asks.
  auto me = ask(R"("GetMe")");
  EXPECT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon_.output();

  const std::string log = read_file(files_ / "backend.log");
  EXPECT_NE(log.find(R"("path":"/v1/device/register")"), std::string::npos) << log;
  const auto me_line = log.find(R"("path":"/v1/me")");
  ASSERT_NE(me_line, std::string::npos) << log;
  EXPECT_NE(log.find(R"("verdict":"accepted")", me_line), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("verdict":"unsigned")"), std::string::npos) << log;
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
}

// The same request carried by the daemon's access engine, straight to the
// backend at a public address, which no CDN prefix of the build vouches for.
TEST_F(DaemonAccounts, GetMeOverTheAccessEngine) {
  start_backend_and_daemon("44.0.0.10");
  if (HasFatalFailure()) return;
  auto me = ask(R"("GetMe")");
  EXPECT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon_.output();
  // The engine may send the first request over its default route before
  // any race has run, so no health probe need reach the backend here; the
  // race itself is shown by the engine's own namespace tests.
  const std::string log = read_file(files_ / "backend.log");
  const auto me_line = log.find(R"("path":"/v1/me")");
  ASSERT_NE(me_line, std::string::npos) << log;
  EXPECT_NE(log.find(R"("verdict":"accepted")", me_line), std::string::npos) << log;
  EXPECT_NE(daemon_.output().find("access engine's own network path is on"), std::string::npos);
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
}

// QORV_NET=0 keeps the access engine off: the reach engine carries the
// requests over the daemon's own connectors, and of the engine memory
// only "reach.json" is kept.
TEST_F(DaemonAccounts, GetMeOverTheReachEngineWithTheAccessEngineOff) {
  start_backend_and_daemon("127.0.0.1", "0");
  if (HasFatalFailure()) return;
  auto me = ask(R"("GetMe")");
  EXPECT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon_.output();
  EXPECT_EQ(daemon_.output().find("access engine's own network path is on"), std::string::npos);
  EXPECT_NE(daemon_.output().find("control-plane answers come over another route"), std::string::npos)
      << daemon_.output();
  for (int i = 0; i < 100 && !file_exists(kCatalogState + "/reach.json"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
  EXPECT_TRUE(file_exists(kCatalogState + "/reach.json"));
  for (const char* name : {"report_outbox", "ech_gate", "net_cc", "edges", "hint", "route_outbox"})
    EXPECT_FALSE(file_exists(kCatalogState + "/access_" + name + ".json")) << name;
}

// Every account, device, number-change and support request of the control
// socket, in the order a user could send them, from root as the account's
// owner confirmed by a real polkitd: each reaches the backend through its
// verb and comes back as its kind of answer. Then another user is the
// recorded owner, and root gets the owner gate's answer without the backend
// hearing of it.
//
// Over either engine, the test backend's 404 without an API error body for
// removing a device it does not know reaches the removal, which reports
// that device as not available.
void DaemonAccounts::every_account_request(std::optional<std::string> net) {
  qorv::service::testing::PolkitBus polkit;
  polkit.start(files_, "root");
  if (HasFatalFailure() || IsSkipped()) return;
  // QORV_NET=0: the reach engine carries the requests, and support
  // reports go out through the ladder.
  const bool access_engine = net != "0";
  start_backend_and_daemon("127.0.0.1", net);
  if (HasFatalFailure()) return;

  // Values later requests use, taken from earlier answers.
  std::map<std::string, std::string> values;
  auto fill = [&](std::string text) {
    for (const auto& [name, value] : values)
      for (auto at = text.find("{" + name + "}"); at != std::string::npos; at = text.find("{" + name + "}"))
        text.replace(at, name.size() + 2, value);
    return text;
  };
  auto keep = [&](const qorv::core::Json& answer) {
    if (answer.contains("AccountNumber")) values["number"] = answer["AccountNumber"].get<std::string>();
    if (answer.contains("Devices")) values["device"] = answer["Devices"][0]["id"].get<std::string>();
    if (answer.contains("PairCode")) values["code"] = answer["PairCode"]["code"].get<std::string>();
    if (answer.contains("NumberChange") && answer["NumberChange"].contains("Prepared"))
      values["fresh"] = answer["NumberChange"]["Prepared"]["account_number"].get<std::string>();
  };
  struct Row {
    std::string request;
    std::string answer;  // the answer's variant
    std::vector<std::string> backend;
  } rows[] = {
      {R"("GetMe")", "Me", {"/v1/device/register", "/v1/me"}},
      {R"("MintSupportCode")", "SupportCode", {"/v1/support/ticket"}},
      {R"("CreateAccount")", "AccountNumber", {"/v1/account/create"}},
      // Linking names the device after the host.
      {R"({"Link":{"account_number":"{number}"}})", "Ok", {"/v1/account/link", "/v1/account/devices/rename"}},
      {R"("GetDevices")", "Devices", {"/v1/account/devices"}},
      {R"({"GetDevicesPage":{"limit":10,"cursor":null,"q":null,"platforms":[]}})", "DevicesPage",
       {"/v1/account/devices"}},
      {R"({"RenameDevice":{"id":"{device}","name":"Desk"}})", "Ok", {"/v1/account/devices/rename"}},
      {R"("PairMint")", "PairCode", {"/v1/device/pair"}},
      {R"({"PairClaim":{"code":"{code}"}})", "Ok", {"/v1/device/pair/claim"}},
      {R"("RevealAccountNumber")", "AccountNumber", {}},
      {R"("PrepareNumberChange")", "NumberChange", {"/v1/account/number/prepare"}},
      {R"({"CommitNumberChange":{"typed":"{fresh}"}})", "NumberChange", {"/v1/account/number/commit"}},
      {R"({"SaveCurrentNumber":{"account_number":"{fresh}"}})", "NumberChange", {"/v1/account/link"}},
      {R"({"AskTurn":{"body":"{}"}})", "Ask", {"/v1/ask/turn"}},
      {R"({"AskConfirm":{"body":"{}"}})", "Ask", {"/v1/ask/confirm"}},
      {R"({"SubmitReport":{"body":"what happened"}})", "SupportCode", {"/v1/support/ticket", "/v1/support/report"}},
      // This device is never removed through the list; another one the
      // backend does not know.
      {R"({"RemoveDevice":{"id":"{device}","account_number":null}})", "Error", {}},
      {R"({"RemoveDevice":{"id":")" + std::string(64, 'a') + R"(","account_number":null}})",
       "DeviceRemoval", {"/v1/account/devices/remove"}},
      {R"("Unlink")", "Ok", {}},
      {R"({"Link":{"account_number":"{fresh}"}})", "Ok", {"/v1/account/link", "/v1/account/devices/rename"}},
      {R"("DeleteAccount")", "Ok", {"/v1/account/delete"}},
  };
  std::chrono::steady_clock::time_point minted;
  for (const auto& row : rows) {
    // One ticket per caller every 10 s, counted from the minting (which the
    // answer follows, however slow the daemon runs).
    if (row.request.contains("SubmitReport")) std::this_thread::sleep_until(minted + 10500ms);
    const std::size_t before = backend_log().size();
    auto answer = ask(fill(row.request));
    if (row.request.contains("MintSupportCode")) minted = std::chrono::steady_clock::now();
    const std::string name = answer.is_string() ? answer.get<std::string>()
                             : answer.is_object() ? answer.begin().key()
                                                  : answer.dump();
    EXPECT_EQ(name, row.answer) << row.request << " -> " << answer.dump();
    EXPECT_EQ(api_requests(before), row.backend) << row.request << " -> " << answer.dump();
    keep(answer);
  }
  bool delivered = false;
  for (const auto& e : backend_log())
    delivered = delivered || (e.contains("report") && e["text"] == "what happened");
  EXPECT_TRUE(delivered) << read_file(files_ / "backend.log");
  // With the access engine the report went through its report outbox.
  EXPECT_EQ(daemon_.output().find("access engine's verdict verdict=delivered") != std::string::npos, access_engine);

  // Another user owns the installation now: root's owner-gated requests get
  // the gate's answer and never reach the backend.
  write_file(kCatalogState + "/owner.json", R"({"sid":"uid:1000"})", 0600);
  for (const char* gated : {R"("PairMint")", R"("RevealAccountNumber")", R"({"AskConfirm":{"body":"{}"}})"}) {
    const std::size_t before = backend_log().size();
    auto answer = ask(gated);
    EXPECT_EQ(answer, qorv::core::Json::parse(R"({"Error":"ne.reauth_required"})")) << gated << answer.dump();
    EXPECT_TRUE(api_requests(before).empty()) << gated;
  }
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
}

TEST_F(DaemonAccounts, EveryAccountRequestReachesTheBackendAndComesBackShaped) { every_account_request({}); }

TEST_F(DaemonAccounts, EveryAccountRequestOverTheReachEngine) { every_account_request("0"); }

}  // namespace
