// A backend that is slow to answer the connect, on both engines that reach
// it (the access engine, and the reach engine with QORV_NET=0): the ticket
// goes out once and its late answer is taken while the step's deadline
// lasts; past it the connect fails without sending the ticket again. A status read during
// the connect answers at once with the connecting phase, and a disconnect or
// a SIGTERM during it ends it before the backend's answer comes.
//
// Durations are not asserted against the clock: each check says that
// something happened before the backend sent its held-back answer (the
// backend records when it does).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "../support/catalog_signer.hpp"
#include "../support/test_backend.hpp"
#include "daemon_tools.hpp"
#include "qorv-core/json.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/tls_server.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;
using qorv::core::Json;
using namespace qorv::service::testing;

namespace {

const std::string kState = "/var/lib/qorv";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What this namespace shows of a session: links, addresses, rules, routes,
// firewall tables and the resolver file. The kernel's own IPv6 link-local
// lines are left out: their address finishes its duplicate check, and gets
// its local route, whenever the kernel gets to it.
std::string host_view() {
  const std::string all = run({"ip", "-o", "link", "show"}).out + run({"ip", "-o", "addr", "show"}).out +
                          run({"ip", "rule", "show"}).out + run({"ip", "route", "show", "table", "all"}).out +
                          run({"nft", "list", "tables"}).out + read_file("/etc/resolv.conf");
  std::string out;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);)
    if (line.find("fe80::") == std::string::npos) out += line + "\n";
  return out;
}

// A command run on a thread of its own, with the wall-clock time it ended.
struct Timed {
  CommandResult result;
  std::int64_t ended_ms = 0;
};
std::future<Timed> in_background(std::vector<std::string> words) {
  return std::async(std::launch::async, [words = std::move(words)] {
    Timed t{ctl(words), 0};
    t.ended_ms = now_ms();
    return t;
  });
}

struct AccessPath {
  const char* name;
  std::vector<std::string> env;
};
void PrintTo(const AccessPath& path, std::ostream* out) { *out << path.name; }

class SlowBackend : public ::testing::TestWithParam<AccessPath> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    install_daemon_tools(tools_);
    // The tunnel server's address is reachable; nothing answers there, which
    // the connect does not wait for.
    link_ = server_.connect("10.78.0.1/24", "10.78.0.2/24");
    auto epoch = make_voucher_epoch(files_);
    ASSERT_TRUE(epoch);
    epoch_ = *epoch;
    write_file(files_ / "catalog.json", catalog_with_epoch(epoch_).dump());
    write_backend_identity(pki_, files_, connect_hosts());
    hosts_.emplace("/etc/hosts", hosts_naming(connect_hosts()));
    resolv_.emplace("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    ::mkdir(kState.c_str(), 0700);
  }

  // A fresh backend whose connect answers come `delay` late (the catalogue
  // `catalog_delay` late, every ticket issue after the first `issue_delay`
  // late), and a daemon without vouchers on the access path under test.
  Process start(std::chrono::seconds delay, std::chrono::seconds catalog_delay = 0s,
                std::chrono::seconds issue_delay = 0s) {
    if (backend_.running()) backend_.stop();
    ::unlink((files_ / "backend.ready").c_str());
    ::unlink((files_ / "vouchers.log").c_str());
    ::unlink((kState + "/vouchers.bin").c_str());
    ::unlink((kState + "/device.registered").c_str());
    ::unlink("/run/qorv/qorv.sock");
    Json config = connect_backend_config(files_, signer_, epoch_, kState + "/vouchers.bin");
    answer_connects_with_one_hop(config, "10.78.0.2:51820", delay);
    if (catalog_delay > 0s) config["catalog_delay_ms"] = std::chrono::milliseconds(catalog_delay).count();
    if (issue_delay > 0s) {
      config["vouchers"]["issue_delay_ms"] = std::chrono::milliseconds(issue_delay).count();
      config["vouchers"]["issue_delay_from"] = 1;
    }
    ::unlink((files_ / "backend.log").c_str());
    start_test_backend(backend_, files_, config);
    std::vector<std::string> env = {"QORV_LOG=debug", "QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem")};
    env.insert(env.end(), GetParam().env.begin(), GetParam().env.end());
    Process daemon = start_test_daemon(signer_, env);
    EXPECT_TRUE(wait_for_control_socket()) << daemon.output();
    return daemon;
  }

  std::vector<Json> recorded(const std::string& path) const {
    std::vector<Json> out;
    for (auto& line : json_lines(files_ / "vouchers.log"))
      if (line.value("path", "") == path) out.push_back(std::move(line));
    return out;
  }
  // When the backend sent its held-back connect answer; none yet.
  std::optional<std::int64_t> answered_at() const {
    auto lines = recorded("/v1/connect/answered");
    if (lines.empty()) return std::nullopt;
    return lines.front().value("at_ms", std::int64_t{0});
  }
  // Waits until the backend has the connect request (the ticket is out).
  bool wait_for_connect_request() const {
    for (int i = 0; i < 200 && recorded("/v1/connect").empty(); ++i) std::this_thread::sleep_for(50ms);
    return !recorded("/v1/connect").empty();
  }

  // The backend saw one connect and one issue, and no ticket twice.
  void expect_one_ticket(const Process& daemon) const {
    const auto connects = recorded("/v1/connect");
    EXPECT_EQ(connects.size(), 1u) << read_file(files_ / "vouchers.log") << daemon.output();
    EXPECT_EQ(recorded("/v1/tokens/issue").size(), 1u) << read_file(files_ / "vouchers.log");
    for (const auto& c : connects) EXPECT_FALSE(c.value("reused", true)) << c.dump();
  }

  FakeTools tools_;
  TempDir files_;
  TestHost server_{"slowsrv"};
  Link link_;
  CatalogSigner signer_;
  qorv::transport::test::TestPki pki_;
  VoucherEpoch epoch_;
  std::optional<BindFile> hosts_, resolv_;
  Process backend_;
};

// Below the step's deadline (20 s) the late answer is taken; past it the
// connect fails with the deadline's code. Either way one ticket went out.
TEST_P(SlowBackend, TheTicketGoesOutOnceAndAStatusReadAnswersDuringTheWait) {
  struct Case {
    std::chrono::seconds delay;
    bool connects;
  };
  const Case cases[] = {{0s, true}, {5s, true}, {10s, true}, {25s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << GetParam().name << ", answer " << c.delay.count() << " s late");
    Process daemon = start(c.delay);
    const auto began = std::chrono::steady_clock::now();
    auto connect = in_background({"connect", "de-fra"});
    // With the ticket out the connect waits on the backend's answer.
    if (c.delay > 2s) {
      EXPECT_TRUE(wait_for_connect_request()) << daemon.output();
    }
    std::this_thread::sleep_until(began + 2s);
    const auto status = ctl({"status"});
    const std::int64_t status_ms = now_ms();
    const Timed done = connect.get();
    if (c.connects) {
      EXPECT_EQ(done.result.exit_code, 0) << done.result.out << done.result.err << daemon.output();
    } else {
      EXPECT_NE(done.result.exit_code, 0);
      EXPECT_NE((done.result.out + done.result.err).find("cp.unreachable"), std::string::npos)
          << done.result.out << done.result.err << daemon.output();
    }
    if (c.delay > 2s) {
      EXPECT_NE(status.out.find("state: authorizing"), std::string::npos) << status.out << status.err;
      const auto answered = answered_at();
      EXPECT_TRUE(!answered || status_ms < *answered) << "the status read waited for the connect";
    }
    expect_one_ticket(daemon);
    EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
  }
}

// A connect that must fetch the catalogue from a slow catalogue host: while
// the fetch waits, a command that needs the session's lock is answered, and
// the connect then goes on to its ticket, which goes out once.
TEST_P(SlowBackend, ACatalogueFetchDuringAConnectLeavesTheDaemonAnswering) {
  Process daemon = start(0s, 3s);
  auto catalog_lines = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& line : json_lines(files_ / "backend.log"))
      if (line.value("path", "").find(path) != std::string::npos) ++n;
    return n;
  };
  auto connect = in_background({"connect", "de-fra"});
  ASSERT_TRUE(wait_until([&] { return catalog_lines("catalog") > 0; })) << daemon.output();

  // While the catalogue host holds its answer back.
  const Json view = control_request("/run/qorv/qorv.sock", R"("GetMesh")");
  EXPECT_TRUE(view.is_object() && view.contains("Mesh")) << view.dump();
  EXPECT_EQ(catalog_lines("/catalog/answered"), 0u) << "the command waited for the catalogue\n" << daemon.output();

  const Timed done = connect.get();
  EXPECT_EQ(done.result.exit_code, 0) << done.result.out << done.result.err << daemon.output();
  expect_one_ticket(daemon);
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

// The same for a catalogue read that asks for a fresh copy.
TEST_P(SlowBackend, ACatalogueRefreshLeavesTheDaemonAnswering) {
  Process daemon = start(0s, 3s);
  auto catalog_lines = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& line : json_lines(files_ / "backend.log"))
      if (line.value("path", "").find(path) != std::string::npos) ++n;
    return n;
  };
  auto read = std::async(std::launch::async, [] {
    return control_request("/run/qorv/qorv.sock", R"({"GetCatalog":{"refresh":true}})");
  });
  ASSERT_TRUE(wait_until([&] { return catalog_lines("catalog") > 0; })) << daemon.output();

  // While the catalogue host holds its answer back.
  const Json view = control_request("/run/qorv/qorv.sock", R"("GetMesh")");
  EXPECT_TRUE(view.is_object() && view.contains("Mesh")) << view.dump();
  EXPECT_EQ(catalog_lines("/catalog/answered"), 0u) << "the command waited for the catalogue\n" << daemon.output();

  const Json catalog = read.get();
  EXPECT_TRUE(catalog.is_object() && catalog.contains("Catalog")) << catalog.dump() << daemon.output();
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

// The mesh credential's refresh: with the mesh showing keys and no
// credential, the pass after a connect mints a voucher that carries the
// mesh keys. While the issuer holds that answer back, a command that needs
// the session's lock is answered, and a stop ends the wait.
TEST_P(SlowBackend, AMeshCredentialRefreshLeavesTheDaemonAnsweringAndEndsAtTheStop) {
  Process daemon = start(0s, 0s, 30s);
  const auto connected = ctl({"connect", "de-fra"});
  ASSERT_EQ(connected.exit_code, 0) << connected.out << connected.err << daemon.output();
  // The connect's own issue went out before the mesh showed keys.
  const Json on = control_request("/run/qorv/qorv.sock", R"({"Mesh":{"k":"set_enabled","on":true}})");
  ASSERT_EQ(on, Json("Ok")) << on.dump() << daemon.output();
  const auto mesh_issues = [&] {
    std::size_t n = 0;
    for (const auto& line : recorded("/v1/tokens/issue"))
      if (line.contains("mesh") && line["mesh"].is_object()) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return mesh_issues() > 0; })) << read_file(files_ / "vouchers.log") << daemon.output();

  // While the issuer holds its answer back.
  const Json view = control_request("/run/qorv/qorv.sock", R"("GetMesh")");
  EXPECT_TRUE(view.is_object() && view.contains("Mesh")) << view.dump();
  EXPECT_TRUE(recorded("/v1/tokens/issue/answered").empty()) << "the command waited for the issuer\n"
                                                             << daemon.output();

  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
  EXPECT_TRUE(recorded("/v1/tokens/issue/answered").empty()) << "the stop waited for the issuer\n" << daemon.output();
  EXPECT_EQ(mesh_issues(), 1u) << read_file(files_ / "vouchers.log");
}

// A catalogue read whose host never answers (within the read's deadline)
// is called off by a stop: the read ends with the stop's answer, not the
// deadline's, and the daemon stops.
TEST_P(SlowBackend, AStopEndsACatalogueReadWaitingOnTheHost) {
  Process daemon = start(0s, 120s);
  auto catalog_lines = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& line : json_lines(files_ / "backend.log"))
      if (line.value("path", "").find(path) != std::string::npos) ++n;
    return n;
  };
  auto read = std::async(std::launch::async, [] {
    return control_request("/run/qorv/qorv.sock", R"({"GetCatalog":{"refresh":true}})");
  });
  ASSERT_TRUE(wait_until([&] { return catalog_lines("catalog") > 0; })) << daemon.output();

  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
  const Json answer = read.get();
  EXPECT_TRUE(answer.is_object() && answer.contains("Error")) << answer.dump();
  EXPECT_NE(answer.dump().find("ne.service_unavailable"), std::string::npos) << answer.dump() << daemon.output();
  EXPECT_EQ(catalog_lines("/catalog/answered"), 0u);
}

// A disconnect 2 s into the wait ends the connect before the backend's
// answer, and the namespace is as it was before the connect.
TEST_P(SlowBackend, ADisconnectEndsTheWaitingConnect) {
  Process daemon = start(10s);
  const std::string before = host_view();
  auto connect = in_background({"connect", "de-fra"});
  ASSERT_TRUE(wait_for_connect_request()) << daemon.output();
  std::this_thread::sleep_for(2s);
  const auto disconnect = ctl({"disconnect"});
  const Timed done = connect.get();
  const auto answered = answered_at();
  EXPECT_FALSE(answered && done.ended_ms > *answered) << "the connect ran until the backend answered";
  EXPECT_EQ(disconnect.exit_code, 0) << disconnect.out << disconnect.err;
  EXPECT_NE(done.result.exit_code, 0);
  EXPECT_NE(ctl({"status"}).out.find("state: idle"), std::string::npos) << daemon.output();
  EXPECT_EQ(host_view(), before) << daemon.output();
  expect_one_ticket(daemon);
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

// A SIGTERM 2 s into the wait ends the daemon before the backend's answer,
// and with the kill switch off nothing of the session is left.
TEST_P(SlowBackend, ASigtermEndsTheDaemonDuringTheWait) {
  Process daemon = start(10s);
  const std::string before = host_view();
  auto connect = in_background({"connect", "de-fra"});
  ASSERT_TRUE(wait_for_connect_request()) << daemon.output();
  std::this_thread::sleep_for(2s);
  const int status = daemon.stop(SIGTERM);
  const std::int64_t ended_ms = now_ms();
  const auto answered = answered_at();
  EXPECT_FALSE(answered && ended_ms > *answered) << "the daemon ended only after the backend answered";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.output();
  (void)connect.get();
  EXPECT_EQ(host_view(), before);
}

INSTANTIATE_TEST_SUITE_P(AccessPaths, SlowBackend,
                         ::testing::Values(AccessPath{"engine", {}}, AccessPath{"reach", {"QORV_NET=0"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
