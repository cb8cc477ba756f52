// Daemons in network and mount namespaces of their own on one LAN, with the
// test sync server and a meet relay on the LAN's gateway: each daemon
// starts with the mesh on, keys and a credential of the test issuer, and
// its own /etc/resolv.conf. Helpers ask a daemon's control socket and wait
// for its mesh view.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/mesh_issuer.hpp"
#include "daemon_tools.hpp"
#include "mesh/state.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "support/tls_server.hpp"

namespace qorv::service::testing {

// One request to the control socket of the daemon `pid` (through its mount
// namespace); the answer's body.
inline core::Json ask_daemon(pid_t pid, const std::string& request) {
  return control_request("/proc/" + std::to_string(pid) + "/root/run/qorv/qorv.sock", request, 100);
}

// The GetMesh view once `done` holds for it, or the last one after
// kPatience.
template <typename F>
core::Json wait_mesh_view(pid_t pid, F done) {
  core::Json view;
  (void)wait_until([&] {
    auto answer = ask_daemon(pid, R"("GetMesh")");
    if (!answer.is_object() || !answer.contains("Mesh")) return false;
    view = answer["Mesh"];
    return view.is_object() && done(view);
  });
  return view.is_object() ? view : core::Json::object();
}

inline std::size_t mesh_member_count(const core::Json& view) {
  return view.contains("members") && view["members"].is_array() ? view["members"].size() : 0;
}

// The view of the daemon `pid` once it is an admitted member of a mesh of
// `members` devices (or the last one after kPatience).
inline core::Json wait_joined(pid_t pid, std::size_t members) {
  return wait_mesh_view(pid, [&](const core::Json& v) {
    return v.value("phase", "") == "admitted" && mesh_member_count(v) == members;
  });
}

// The first member of a view that is (or is not) the device itself.
inline core::Json mesh_member(const core::Json& view, bool self) {
  if (view.contains("members"))
    for (const auto& m : view["members"])
      if (m.value("is_self", false) == self) return m;
  return core::Json::object();
}

// An address behind the exits, on the LAN gateway (the test's own
// namespace), which every device on the LAN also reaches directly; counters
// tell which device's LAN address (10.77.0.N, N up to 3) its packets came
// from.
inline constexpr const char* kOutside = "9.9.9.9";
inline bool add_outside_host() {
  std::string rules = "ip addr add ";
  rules.append(kOutside).append("/32 dev lo && nft add table inet qseen && nft add chain inet qseen in "
                                "'{ type filter hook input priority 0; }'");
  for (int n = 1; n <= 3; ++n) {
    const std::string from = std::to_string(n);
    rules.append(" && nft add rule inet qseen in ip daddr ").append(kOutside).append(" ip saddr 10.77.0.");
    rules.append(from).append(" counter comment from").append(from);
  }
  return testkit::sh(rules).ok();
}

// Packets the outside host took from 10.77.0.N.
inline std::uint64_t outside_seen_from(int n) {
  const std::string listing = testkit::sh("nft list chain inet qseen in").out;
  const std::string tag = "comment \"from" + std::to_string(n) + "\"";
  const auto at = listing.find(tag);
  if (at == std::string::npos) return 0;
  const auto line_start = listing.rfind('\n', at);
  const std::string line = listing.substr(line_start + 1, at - line_start - 1);
  const auto p = line.find("packets ");
  return p == std::string::npos ? 0 : std::stoull(line.substr(p + 8));
}

// A TCP attempt from `host` to port 9 of `to` that the far kernel refuses:
// the packet went out and the answer came back.
inline bool refused_from(testkit::TestHost& host, const std::string& to) {
  const auto r = host.exec({"timeout", "2", "bash", "-c", "exec 3<>/dev/tcp/" + to + "/9"});
  return r.err.find("refused") != std::string::npos;
}

// Whether `cond` came to hold within kPatience.
template <typename F>
bool eventually(F cond) {
  return wait_until(cond);
}

class MeshDaemonLan : public ::testing::Test {
 protected:
  static constexpr const char* kGateway = "10.77.0.254";
  static constexpr const char* kResolvConf = "nameserver 10.77.0.254\n";

  void SetUp() override {
    using testkit::Process;
    ASSERT_TRUE(testkit::namespaces_ready());
    install_tools();
    auto cert = pki_.issue({"sync.test", "meet.test"});
    testkit::write_file(files_ / "sync.pem", cert.cert_pem);
    testkit::write_file(files_ / "sync.key", cert.key_pem, 0600);
    testkit::write_file(files_ / "ca.pem", pki_.ca_pem());
    const auto relay_secret = quantum::crypto::x25519_generate();
    relay_ = Process({QORV_MEET_RELAY, "--listen", kGateway, "--secret", core::hex_encode(relay_secret.bytes()), "--cert",
                      files_ / "sync.pem", "--key", files_ / "sync.key"});
    const std::string relay_port = printed_port(relay_);
    ASSERT_FALSE(relay_port.empty()) << relay_.output();
    const auto relay_public = quantum::crypto::x25519_public(relay_secret);
    const std::string meet_url = "wss://meet.test:" + relay_port + "/relay";
    meet_ = "m1,eu," + meet_url + "," + meet_url + "," + core::base64_encode(relay_public) + ",3478";
    start_sync({});
  }

  // The sync server, with `extra` flags; one already running goes first.
  void start_sync(const std::vector<std::string>& extra) {
    if (sync_.pid() > 0) (void)sync_.stop(SIGKILL);
    std::vector<std::string> argv{QORV_MESH_SYNC_BIN, "--listen", kGateway, "--cert", files_ / "sync.pem",
                                  "--key", files_ / "sync.key", "--meet", meet_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sync_ = testkit::Process(argv);
    port_ = printed_port(sync_);
    ASSERT_FALSE(port_.empty()) << sync_.output();
  }

  // The system tools the daemons meet (install_daemon_tools's unless a
  // test needs others).
  virtual void install_tools() { install_daemon_tools(tools_); }

  // The port a test server prints once it listens.
  static std::string printed_port(testkit::Process& p) {
    for (int i = 0; i < kPatienceTries; ++i) {
      const std::string out = p.output();
      if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != std::string::npos)
        return out.substr(at + 5, out.find('\n', at) - at - 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  // A daemon on the LAN at 10.77.0.N with the mesh switched on, keys and a
  // credential of the test issuer in its state directory, and a private
  // /etc/resolv.conf (kResolvConf at first). `state_files` (name, text) join
  // its state directory; `env` adds to its environment.
  using StateFiles = std::vector<std::pair<std::string, std::string>>;
  testkit::Process start_daemon(testkit::TestHost& host, int n, const StateFiles& state_files = {},
                                const std::vector<std::string>& env = {}) {
    return start_daemon(host, n, issuer_, false, state_files, env);
  }
  // The same for a device of the account `account` (an issuer with the same
  // key and a mesh id of its own); with `owned`, root is the recorded owner
  // of the installation.
  testkit::Process start_daemon(testkit::TestHost& host, int n, const MeshIssuer& account, bool owned = false,
                                const StateFiles& state_files = {}, const std::vector<std::string>& env = {}) {
    host.connect_to(bridge_, "10.77.0." + std::to_string(n) + "/24");
    host.exec({"ip", "route", "add", "default", "via", kGateway});
    testkit::TempDir& prep = *preps_.emplace_back(std::make_unique<testkit::TempDir>());
    EXPECT_TRUE(mesh::save_mesh_state(prep.path(), {true, std::nullopt, true}));
    account.enrol(prep.path());
    if (owned) testkit::write_file(prep / "owner.json", R"({"sid":"uid:0"})", 0600);
    for (const auto& [name, text] : state_files) testkit::write_file(prep / name, text, 0600);
    testkit::TempDir& etc = *preps_.emplace_back(std::make_unique<testkit::TempDir>());
    testkit::write_file(etc / "resolv.conf", kResolvConf);
    // With systemd-resolved, /etc/resolv.conf is its stub's link: an overlay
    // of the daemon's own puts that link over the host's file.
    const std::string resolv =
        resolved_host_ ? "mkdir " + (etc / "up") + " " + (etc / "work") + " && ln -s " +
                             "/run/systemd/resolve/stub-resolv.conf " + (etc / "up/resolv.conf") +
                             " && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (etc / "up") +
                             ",workdir=" + (etc / "work") + " /etc && "
                       : "mount --bind " + (etc / "resolv.conf") + " /etc/resolv.conf && ";
    const std::string script =
        "mkdir -p /run/qorv /var/lib/qorv && mount -t tmpfs tmpfs /run/qorv && mount -t tmpfs tmpfs /var/lib/qorv && " +
        resolv + 
        "cp -a " + prep.path() + "/. /var/lib/qorv/ && chmod 700 /var/lib/qorv && exec " +
        std::string(QORV_TEST_KEYS_SERVICE_BIN) + " --console";
    std::vector<std::string> all = {"QORV_LOG=debug", "QORV_TEST_MESH_ISSUER=" + core::base64_encode(issuer_.public_key()),
                                    "QORV_TEST_MESH_SYNC=wss://sync.test:" + port_,
                                    "QORV_TEST_MESH_CA=" + (files_ / "ca.pem"),
                                    "QORV_TEST_MESH_DIAL=sync.test=10.77.0.254,meet.test=10.77.0.254"};
    all.insert(all.end(), env.begin(), env.end());
    return testkit::Process({"unshare", "-m", "sh", "-c", script}, host.name(), all);
  }

  // A command inside the daemon's network and mount namespaces (its
  // resolv.conf, its state directory).
  static testkit::CommandResult in_daemon(const testkit::Process& daemon, const std::vector<std::string>& argv) {
    std::vector<std::string> full{"nsenter", "-t", std::to_string(daemon.pid()), "-m", "-n"};
    full.insert(full.end(), argv.begin(), argv.end());
    return testkit::run(full);
  }

  bool resolved_host_ = false;  // the daemons' hosts run systemd-resolved
  testkit::FakeTools tools_;
  transport::test::TestPki pki_;
  MeshIssuer issuer_;
  testkit::TempDir files_;
  testkit::Bridge bridge_{"qmsb", "10.77.0.254/24"};
  testkit::Process relay_;
  testkit::Process sync_;
  std::string meet_;
  std::string port_;
  std::vector<std::unique_ptr<testkit::TempDir>> preps_;
};

}  // namespace qorv::service::testing
