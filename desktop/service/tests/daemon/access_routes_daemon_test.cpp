// The daemon's control-plane requests travel on its access engine: the
// test backend, a fronting name of the catalogue, a pinned CONNECT relay and
// an access edge whose WebSocket leads to that relay live in another
// namespace on private addresses (which only the test build of the daemon
// dials). With the way to the backend blocked by nft, the answers come over
// the front; with the front blocked too, over the relay; once the engine
// has fetched the access edges and the relay is blocked as well, over the
// edge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "../support/catalog_signer.hpp"
#include "daemon_tools.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-access/reach_memory.hpp"
#include "qorv-testkit/testkit.hpp"
#include "qorv-transport/tls.hpp"
#include "support/tls_server.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

const std::string kAccessRoutesState = "/var/lib/qorv";
const std::string kApi(qorv::build_config::backend_host_api);
const std::string kCatalogHost(qorv::build_config::backend_host_catalog);
const std::string kReportHost(qorv::build_config::backend_host_report);
const std::string kFrontApi = "api.front-a.invalid";
const std::string kFrontSess = "sess.front-a.invalid";
const std::string kBackendIp = "10.79.0.10";
const std::string kFrontIp = "10.79.0.11";
const std::string kRelayIp = "10.79.0.12";
const std::string kEdgeIp = "10.79.0.13";
const std::string kEdgeHost = "edge.test.invalid";

bool path_exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

class DaemonAccessRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    qorv::service::testing::install_daemon_tools(tools_);
    link_ = host_.connect("10.79.0.1/24", kBackendIp + "/24");
    for (const auto& ip : {kFrontIp, kRelayIp, kEdgeIp}) ASSERT_TRUE(host_.sh("ip addr add " + ip + "/24 dev eth0").ok());

    auto backend = pki_.issue({kApi, kCatalogHost, kReportHost, kFrontApi, kFrontSess});
    auto edge = pki_.issue({kEdgeHost});
    auto relay = qorv::transport::test::TestPki::self_signed("relay.test.invalid", true);
    write_file(files_ / "ca.pem", pki_.ca_pem());
    write_file(files_ / "api.key", backend.key_pem);
    write_file(files_ / "api.crt", backend.cert_pem);
    write_file(files_ / "edge.key", edge.key_pem);
    write_file(files_ / "edge.crt", edge.cert_pem);
    write_file(files_ / "relay.key", relay.key_pem);
    write_file(files_ / "relay.crt", relay.cert_pem);
    const std::string pin = qorv::core::base64_encode(*qorv::transport::spki_pin_of_certificate(relay.cert_pem));
    // The front is the backend itself under a fronting name at a second
    // address: the device it registered is known there too.
    const std::string document =
        R"({"generated_at":1790000000,"expires_at":4102444800,"locations":[{"id":"de-fra","status":"live"}],)"
        R"("fronts":[{"id":"f1","api":")" + kFrontApi + R"(","sess":")" + kFrontSess + R"("}],)"
        R"("relays":[{"id":"r1","hostname":"relay.test.invalid","ip4":")" + kRelayIp +
        R"(","port":8443,"protocol":"https-connect","status":"live","tls_spki_pin":")" + pin + R"("}])" +
        (access_hold_ ? R"(,"engine_hold":["desktop:access:0-4000000000"]})" : "}");
    write_file(files_ / "catalog.json", document);
    write_file(kAccessRoutesState + "/catalog.json", document, 0600);
    write_file(kAccessRoutesState + "/catalog.json.sig", signer_.sig_doc(document), 0600);

    using qorv::core::Json;
    std::vector<std::pair<std::string, Json>> roles = {
        {"backend",
         {{"role", "backend"},
          {"listen", Json::array({Json::array({kBackendIp, 443}), Json::array({kFrontIp, 443})})},
          {"key_pem", files_ / "api.key"},
          {"cert_pem", files_ / "api.crt"},
          {"log", files_ / "backend.log"},
          {"unsigned_paths", Json::array({"/v1/device/register", "/v3/catalog.json", "/v3/catalog.json.sig",
                                          "/v1/support/report"})},
          {"catalog_file", files_ / "catalog.json"},
          {"catalog_seed_hex", qorv::core::hex_encode(signer_.seed)},
          {"accounts", Json::array()},
          {"report_host", kReportHost},
          {"access_edges", Json::array({kEdgeHost})},
          {"health_cc", health_cc_}}},
        {"relay",
         {{"role", "relay"},
          {"listen", Json::array({Json::array({kRelayIp, 8443, "ok"})})},
          {"key_pem", files_ / "relay.key"},
          {"cert_pem", files_ / "relay.crt"},
          {"log", files_ / "relay.log"},
          {"targets", Json::object({{kApi + ":443", Json::array({kBackendIp, 443})}})}}},
        // Behind an edge with no relay of its own stands the catalogue's.
        {"edge",
         {{"role", "edge"},
          {"listen", Json::array({Json::array({kEdgeIp, 443})})},
          {"key_pem", files_ / "edge.key"},
          {"cert_pem", files_ / "edge.crt"},
          {"log", files_ / "edge.log"},
          {"edge_path", "/r"},
          {"relay", Json::array({kRelayIp, 8443})}}},
    };
    for (auto& [name, config] : roles) {
      config["ready"] = files_ / (name + ".ready");
      write_file(files_ / (name + ".json"), config.dump());
      servers_.push_back(host_.spawn({"node", QORV_TEST_BACKEND, files_ / (name + ".json")}));
    }
    wait_for_files({files_ / "backend.ready", files_ / "relay.ready", files_ / "edge.ready"},
                   qorv::service::testing::kPatienceTries);
    for (std::size_t i = 0; i < roles.size(); ++i)
      ASSERT_TRUE(path_exists(files_ / (roles[i].first + ".ready"))) << servers_[i].output();

    hosts_.emplace("/etc/hosts", "127.0.0.1 localhost\n" + kBackendIp + " " + kApi + " " + kCatalogHost + " " +
                                     kReportHost + "\n" + kFrontIp + " " + kFrontApi + " " + kFrontSess + "\n" + kEdgeIp + " " +
                                     kEdgeHost + "\n");
    resolv_.emplace("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  }

  void start_daemon(const std::string& bin) {
    daemon_ = Process({bin, "--console"}, {},
                      {"QORV_LOG=info", "QORV_TEST_CATALOG_KEYS=" + signer_.spki, "QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem")});
  }

  // GetMe through the control socket; the route the engine logged for the
  // answers since `from` (the daemon's output length before the request).
  std::string get_me_route(std::size_t from) {
    auto me = qorv::service::testing::control_request("/run/qorv/qorv.sock", R"("GetMe")");
    EXPECT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon_.output();
    return logged_route(from);
  }

  std::string logged_route(std::size_t from) {
    const std::string out = daemon_.output();
    const auto at = out.rfind("route=");
    if (at == std::string::npos || at < from) return "";
    return out.substr(at + 6, out.find_first_of(" \n", at) - at - 6);
  }

  // Packets to `ip`:`port` leave no more: dropped (no answer at all) or
  // refused with a reset.
  static void block(const std::string& ip, const std::string& verdict, int port = 443) {
    ASSERT_TRUE(
        sh("nft add rule inet qorvblock out ip daddr " + ip + " tcp dport " + std::to_string(port) + " " + verdict).ok());
  }

  std::string health_cc_;  // the country the backend's probe answer names; none when empty
  bool access_hold_ = false;  // the catalogue holds the engines off for this build
  FakeTools tools_;
  qorv::service::testing::CatalogSigner signer_;
  TempDir files_;
  TestHost host_{"cproutes"};
  Link link_;
  qorv::transport::test::TestPki pki_;
  std::vector<Process> servers_;
  std::optional<BindFile> hosts_, resolv_;
  Process daemon_;
};

TEST_F(DaemonAccessRoutes, AnswersComeOverDirectThenFrontThenRelayThenEdge) {
  start_daemon(QORV_TEST_KEYS_SERVICE_BIN);
  EXPECT_EQ(get_me_route(0), "direct");
  ASSERT_TRUE(sh("nft add table inet qorvblock && nft add chain inet qorvblock out "
                 "'{ type filter hook output priority 0; }'")
                  .ok());

  // A black hole on the way to the backend: the request that went direct
  // times out and is sent again over the front.
  block(kBackendIp, "drop");
  std::size_t from = daemon_.output().size();
  EXPECT_EQ(get_me_route(from), "front");

  // Both refuse at once: the relay carries the request, to the API host.
  ASSERT_TRUE(sh("nft flush chain inet qorvblock out").ok());
  block(kBackendIp, "reject with tcp reset");
  block(kFrontIp, "reject with tcp reset");
  from = daemon_.output().size();
  EXPECT_EQ(get_me_route(from), "relay");
  EXPECT_NE(read_file(files_ / "relay.log").find(kApi + ":443"), std::string::npos);

  // About a minute after it started the engine asks for the access edges,
  // signed with the device's key, over the route that works, and keeps the
  // list it got in the state directory.
  const std::string edges_file = kAccessRoutesState + "/access_edges.json";
  for (int i = 0; i < 1000 && !path_exists(edges_file); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(path_exists(edges_file)) << daemon_.output();
  EXPECT_EQ(read_file(edges_file), R"({"edges":[")" + kEdgeHost + R"("]})");
  std::size_t fetches = 0;
  std::istringstream backend_log(read_file(files_ / "backend.log"));
  for (std::string line; std::getline(backend_log, line);) {
    auto entry = qorv::core::Json::parse(line);
    if (entry["path"] != "/v1/access/edges") continue;
    ++fetches;
    EXPECT_EQ(entry["verdict"], "accepted") << line;
  }
  EXPECT_EQ(fetches, 1u);

  // The relay refuses too: the edge's WebSocket carries the relay's session
  // from the far side. (While the backend was last reached through a relay
  // the daemon answers GetMe from its copy for up to 75 s; the device list
  // always asks. This device has no account: the backend says so.)
  block(kRelayIp, "reject with tcp reset", 8443);
  from = daemon_.output().size();
  auto devices = qorv::service::testing::control_request("/run/qorv/qorv.sock", R"("GetDevices")");
  EXPECT_TRUE(devices.is_object() && devices.contains("Error")) << devices.dump();
  EXPECT_EQ(logged_route(from), "edge") << daemon_.output().substr(from);
  EXPECT_NE(read_file(files_ / "backend.log").find(R"("path":"/v1/account/devices")"), std::string::npos);
  ASSERT_TRUE(path_exists(files_ / "edge.log"));
  EXPECT_NE(read_file(files_ / "edge.log").find(R"("method":"UPGRADE","path":"/r")"), std::string::npos);
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
}

// QORV_NET=0: the dial engine carries every request, through the daemon's
// own connectors. With the backend's address and the relay refused, it
// reaches the backend through the catalogue's front alone, the device's
// registration included.
TEST_F(DaemonAccessRoutes, TheDialEngineReachesTheBackendThroughTheFront) {
  ASSERT_TRUE(sh("nft add table inet qorvblock && nft add chain inet qorvblock out "
                 "'{ type filter hook output priority 0; }'")
                  .ok());
  block(kBackendIp, "reject with tcp reset");
  block(kRelayIp, "reject with tcp reset", 8443);
  daemon_ = qorv::service::testing::start_test_daemon(
      signer_, {"QORV_NET=0", "QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem")});
  EXPECT_EQ(get_me_route(0), "front");
  EXPECT_EQ(daemon_.output().find("access engine's own network path is on"), std::string::npos);
  const std::string backend = read_file(files_ / "backend.log");
  for (const char* path : {"/v1/device/register", "/v1/me"})
    EXPECT_NE(backend.find(std::string(R"("path":")") + path + R"(")"), std::string::npos) << path << backend;
  EXPECT_TRUE(!path_exists(files_ / "relay.log") || read_file(files_ / "relay.log").find(kApi) == std::string::npos);
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
}

// The access edges a run fetched are where the next run starts from: with
// every way but the edge refused, the daemon's first requests (its device
// registration among them) come over the edge without a fetch of their own.
TEST_F(DaemonAccessRoutes, SavedEdgesCarryTheFirstRequestsAfterARestart) {
  write_file(kAccessRoutesState + "/access_edges.json", R"({"edges":[")" + kEdgeHost + R"("]})", 0600);
  ASSERT_TRUE(sh("nft add table inet qorvblock && nft add chain inet qorvblock out "
                 "'{ type filter hook output priority 0; }'")
                  .ok());
  for (const auto& ip : {kBackendIp, kFrontIp}) block(ip, "reject with tcp reset");
  block(kRelayIp, "reject with tcp reset", 8443);
  start_daemon(QORV_TEST_KEYS_SERVICE_BIN);
  EXPECT_EQ(get_me_route(0), "edge");
  const std::string backend = read_file(files_ / "backend.log");
  EXPECT_NE(backend.find(R"("path":"/v1/device/register")"), std::string::npos) << backend;
  EXPECT_EQ(backend.find(R"("path":"/v1/access/edges")"), std::string::npos) << backend;
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
}

// The backend's probe answer names the country "DE".
class DaemonSavedSlots : public DaemonAccessRoutes {
 protected:
  DaemonSavedSlots() { health_cc_ = "DE"; }

  std::size_t probes() const {
    std::size_t n = 0;
    std::istringstream backend_log(read_file(files_ / "backend.log"));
    for (std::string line; std::getline(backend_log, line);)
      if (qorv::core::Json::parse(line)["path"] == "/healthz") ++n;
    return n;
  }
};

// The engine starts from the slots it finds in the state directory: a
// remembered winner with the network's country is taken without probing
// anything, and the per-network ECH gate is kept (it goes out again with
// only its usable entry once the engine learns a country).
TEST_F(DaemonSavedSlots, TheEngineStartsFromTheSlotsItFinds) {
  // The daemon names every network "other".
  const std::string net = qorv::access::network_key_text(*qorv::access::network_key_of_name("other"));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  write_file(kAccessRoutesState + "/access_hint.json", R"({"net":"other","rung":"d","at":)" + std::to_string(now_ms) + "}", 0600);
  write_file(kAccessRoutesState + "/access_net_cc.json", R"({")" + net + R"(":"DE"})", 0600);
  const std::string gate_file = kAccessRoutesState + "/access_ech_gate.json";
  const std::string gate = R"({ ")" + net + R"(": [2, 1900000000], "zz": [1, 1] })";
  write_file(gate_file, gate, 0600);

  start_daemon(QORV_TEST_KEYS_SERVICE_BIN);
  EXPECT_EQ(get_me_route(0), "direct");
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
  EXPECT_EQ(probes(), 0u) << "neither a race nor a verify probe";
  EXPECT_EQ(read_file(gate_file), gate) << "nothing changed";

  // Without the countries a probe learns "DE" again; the gate goes out
  // with it.
  ASSERT_EQ(::unlink((kAccessRoutesState + "/access_net_cc.json").c_str()), 0);
  start_daemon(QORV_TEST_KEYS_SERVICE_BIN);
  EXPECT_EQ(get_me_route(0), "direct");
  const std::string kept = R"({")" + net + R"(":[2,1900000000]})";
  qorv::service::testing::wait_until([&] { return read_file(gate_file) == kept; });
  EXPECT_EQ(read_file(gate_file), kept);
  EXPECT_GE(probes(), 1u);
  EXPECT_FALSE(path_exists(kAccessRoutesState + "/access_net_cc.json"));
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
}

// The catalogue's access hold for this build keeps both engines off: the
// ladder carries the daemon's requests, direct while that works. With the
// way to the backend refused, the failed attempt moves the ladder to the
// front and the request goes again, to the front's API name there.
class DaemonLadder : public DaemonAccessRoutes {
 protected:
  DaemonLadder() { access_hold_ = true; }

  // Where the backend took the requests for `path` (its address, and the
  // name the request was for).
  std::vector<std::string> taken(const std::string& path) const {
    std::vector<std::string> out;
    std::istringstream backend_log(read_file(files_ / "backend.log"));
    for (std::string line; std::getline(backend_log, line);) {
      auto entry = qorv::core::Json::parse(line);
      if (entry["path"] == path) out.push_back(entry.value("local", "") + " " + entry.value("host", ""));
    }
    return out;
  }
};

TEST_F(DaemonLadder, TheLadderCarriesRequestsDirectThenOverTheFront) {
  start_daemon(QORV_TEST_KEYS_SERVICE_BIN);
  auto me = qorv::service::testing::control_request("/run/qorv/qorv.sock", R"("GetMe")");
  ASSERT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon_.output();
  EXPECT_EQ(taken("/v1/me"), std::vector<std::string>{kBackendIp + " " + kApi}) << daemon_.output();

  ASSERT_TRUE(sh("nft add table inet qorvblock && nft add chain inet qorvblock out "
                 "'{ type filter hook output priority 0; }'")
                  .ok());
  block(kBackendIp, "reject with tcp reset");
  auto devices = qorv::service::testing::control_request("/run/qorv/qorv.sock", R"("GetDevices")");
  EXPECT_TRUE(devices.is_object() && devices.contains("Error")) << devices.dump();
  EXPECT_EQ(taken("/v1/account/devices"), std::vector<std::string>{kFrontIp + " " + kFrontApi}) << daemon_.output();
  EXPECT_NE(daemon_.output().find("access: left direct"), std::string::npos) << daemon_.output();
  EXPECT_EQ(daemon_.output().find("control-plane answers come over another route"), std::string::npos)
      << "an engine carried a request";
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
}

// The daemon as shipped takes a private address for a backend name for a
// forgery: it never connects, and the request fails.
TEST_F(DaemonAccessRoutes, TheDaemonAsShippedDialsNoPrivateAddressForTheBackend) {
  start_daemon(QORV_SERVICE_BIN);
  auto me = qorv::service::testing::control_request("/run/qorv/qorv.sock", R"("GetMe")");
  EXPECT_FALSE(me.is_object() && me.contains("Me")) << me.dump();
  EXPECT_NE(me, qorv::core::Json("no control socket"));
  EXPECT_NE(daemon_.output().find("access engine's own network path is on"), std::string::npos) << daemon_.output();
  EXPECT_FALSE(path_exists(files_ / "backend.log")) << read_file(files_ / "backend.log");
  EXPECT_EQ(daemon_.stop(SIGINT), 0) << daemon_.output();
}

}  // namespace
