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
#include <thread>

#include "qorv-core/json.hpp"
#include "qorv-proto/frame.hpp"
#include "daemon_tools.hpp"
#include "qorv-testkit/testkit.hpp"
#include "../support/catalog_signer.hpp"
#include "qorv-core/build_config.hpp"
#include "support/tls_server.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

const std::string kState = "/var/lib/qorv";
// Generated after the build's floor, and valid long after the test runs.
const std::string kDocument =
    R"({"generated_at":1790000000,"expires_at":4102444800,"locations":[{"id":"de-fra","status":"live"},)"
    R"({"id":"se-sto","status":"live"}]})";

// One request on a fresh connection to the control socket, once the daemon
// listens; the answer's body.
qorv::core::Json ask(const std::string& request) {
  int fd = -1;
  for (int i = 0; i < 400; ++i) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/qorv/qorv.sock");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(50ms);
  }
  if (fd < 0) return "no control socket";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  qorv::core::Json body = "no answer";
  if (qorv::proto::write_frame(fd, R"({"id":3,"body":)" + request + "}"))
    if (auto answer = qorv::proto::read_frame(fd))
      if (auto parsed = qorv::core::parse_strict(*answer)) body = (*parsed)["body"];
  ::close(fd);
  return body;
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
    write_file(kState + "/catalog.json", kDocument, 0600);
    write_file(kState + "/catalog.json.sig", signer_.sig_doc(kDocument), 0600);
  }
  Process start(const std::string& bin) {
    return Process({bin, "--console"}, {}, {"QORV_LOG=info", "QORV_TEST_CATALOG_KEYS=" + signer_.spki});
  }

  FakeTools tools_;
  qorv::service::testing::CatalogSigner signer_;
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
  EXPECT_EQ(read_file(kState + "/catalog.json"), kDocument);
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
  write_file(kState + "/catalog.json", tampered, 0600);
  Process daemon = start(QORV_TEST_KEYS_SERVICE_BIN);
  auto answer = ask(kGetCatalog);
  EXPECT_TRUE(location_ids(answer).empty()) << answer.dump();
  EXPECT_TRUE(answer.is_object() && answer.contains("Error")) << answer.dump();
  EXPECT_EQ(read_file(kState + "/catalog.json"), tampered) << "a bad pair is left for the next fetch to replace";
}

// With nothing cached, GetCatalog fetches the catalogue through the access
// ladder from the test backend, verifies it and caches it 0600; the cached
// pair serves the next daemon while the backend is gone.
TEST_F(DaemonCatalog, AnEmptyCacheIsFilledThroughTheLadder) {
  ::unlink((kState + "/catalog.json").c_str());
  ::unlink((kState + "/catalog.json.sig").c_str());
  TempDir files;
  qorv::transport::test::TestPki pki;
  const std::string catalog_host(qorv::build_config::backend_host_catalog);
  auto cert = pki.issue({catalog_host});
  write_file(files / "ca.pem", pki.ca_pem());
  write_file(files / "api.key", cert.key_pem);
  write_file(files / "api.crt", cert.cert_pem);
  write_file(files / "catalog.json", kDocument);
  qorv::core::Json config = {
      {"role", "backend"},
      {"listen", qorv::core::Json::array({qorv::core::Json::array({"127.0.0.1", 443})})},
      {"key_pem", files / "api.key"},
      {"cert_pem", files / "api.crt"},
      {"log", files / "backend.log"},
      {"ready", files / "backend.ready"},
      {"unsigned_paths", qorv::core::Json::array({"/v3/catalog.json", "/v3/catalog.json.sig"})},
      {"catalog_file", files / "catalog.json"},
      {"catalog_seed_hex", qorv::core::hex_encode(signer_.seed)},
  };
  write_file(files / "backend.json", config.dump());
  BindFile hosts("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + catalog_host + "\n");
  BindFile resolv("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  {
    Process backend({"node", QORV_TEST_BACKEND, files / "backend.json"});
    for (int i = 0; i < 200 && ::access((files / "backend.ready").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::access((files / "backend.ready").c_str(), F_OK), 0) << backend.output();
    Process daemon({QORV_TEST_KEYS_SERVICE_BIN, "--console"}, {},
                   {"QORV_LOG=info", "QORV_TEST_CATALOG_KEYS=" + signer_.spki, "SSL_CERT_FILE=" + (files / "ca.pem")});
    auto answer = ask(kGetCatalog);
    EXPECT_EQ(location_ids(answer), (std::vector<std::string>{"de-fra", "se-sto"})) << answer.dump() << daemon.output();
    EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
  }
  EXPECT_EQ(read_file(kState + "/catalog.json"), kDocument);
  struct stat st {};
  ASSERT_EQ(::stat((kState + "/catalog.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Process daemon = start(QORV_TEST_KEYS_SERVICE_BIN);
  auto answer = ask(kGetCatalog);
  EXPECT_EQ(location_ids(answer), (std::vector<std::string>{"de-fra", "se-sto"})) << answer.dump();
}

}  // namespace

namespace {

// The account requests of the control socket reach the test backend through
// the daemon's access ladder: the device registers, then signs its requests.
class DaemonAccounts : public DaemonCatalog {};

TEST_F(DaemonAccounts, GetMeRegistersTheDeviceAndAsksSigned) {
  TempDir files;
  qorv::transport::test::TestPki pki;
  const std::string api_host(qorv::build_config::backend_host_api);
  const std::string catalog_host(qorv::build_config::backend_host_catalog);
  auto cert = pki.issue({api_host, catalog_host});
  write_file(files / "ca.pem", pki.ca_pem());
  write_file(files / "api.key", cert.key_pem);
  write_file(files / "api.crt", cert.cert_pem);
  write_file(files / "catalog.json", kDocument);
  qorv::core::Json config = {
      {"role", "backend"},
      {"listen", qorv::core::Json::array({qorv::core::Json::array({"127.0.0.1", 443})})},
      {"key_pem", files / "api.key"},
      {"cert_pem", files / "api.crt"},
      {"log", files / "backend.log"},
      {"ready", files / "backend.ready"},
      {"unsigned_paths",
       qorv::core::Json::array({"/v1/device/register", "/v3/catalog.json", "/v3/catalog.json.sig"})},
      {"catalog_file", files / "catalog.json"},
      {"catalog_seed_hex", qorv::core::hex_encode(signer_.seed)},
      {"accounts", qorv::core::Json::array()},
  };
  write_file(files / "backend.json", config.dump());
  BindFile hosts("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + api_host + " " + catalog_host + "\n");
  BindFile resolv("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  Process backend({"node", QORV_TEST_BACKEND, files / "backend.json"});
  for (int i = 0; i < 200 && ::access((files / "backend.ready").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::access((files / "backend.ready").c_str(), F_OK), 0) << backend.output();
  Process daemon({QORV_TEST_KEYS_SERVICE_BIN, "--console"}, {},
                 {"QORV_LOG=info", "QORV_TEST_CATALOG_KEYS=" + signer_.spki, "SSL_CERT_FILE=" + (files / "ca.pem")});

  // GetMe needs no owner confirmation: the device registers, then asks.
  auto me = ask(R"("GetMe")");
  EXPECT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon.output();

  const std::string log = read_file(files / "backend.log");
  EXPECT_NE(log.find(R"("path":"/v1/device/register")"), std::string::npos) << log;
  const auto me_line = log.find(R"("path":"/v1/me")");
  ASSERT_NE(me_line, std::string::npos) << log;
  EXPECT_NE(log.find(R"("verdict":"accepted")", me_line), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("verdict":"unsigned")"), std::string::npos) << log;
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

}  // namespace
