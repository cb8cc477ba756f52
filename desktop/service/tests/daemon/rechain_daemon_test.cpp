// A session outlives its connect answer by a re-chain, end to end: the
// daemon's clock is moved on to the re-chain's time, the backend answers the
// second connect with another tunnel server (its own key and address), and a
// ping running through the tunnel carries on to the host behind that server.
//
// Each server is our engine (qorv-tunnel-server) in its own namespace, started
// by the backend's connect hook with the session's key; the hook learns from
// the backend which connect it serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <thread>

#include "../support/catalog_signer.hpp"
#include "../support/test_backend.hpp"
#include "daemon_tools.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/tls_server.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;
using qorv::core::Json;
using namespace qorv::service::testing;

namespace {

const std::string kRechainState = "/var/lib/qorv";
constexpr std::string_view kBehind = "10.99.0.1";  // behind either server
constexpr auto kPingInterval = 200ms;
// A new chain that has not answered within this long is given up for a
// fresh connect: the longest silence a re-chain may cause.
constexpr auto kHandshakeWait = 15s;

// One tunnel server: its namespace, uplink, key and the pings it saw.
struct Server {
  TestHost host;
  Link link;
  std::string address;
  std::string public_key;

  Server(const std::string& name, const std::string& net, const TempDir& files)
      : host(name), link(host.connect(net + ".1/24", net + ".2/24")), address(net + ".2") {
    const std::string dir = files / name;
    sh_ok("mkdir -p " + dir + " && wg genkey > " + dir + "/server.key");
    public_key = sh_ok("wg pubkey < " + dir + "/server.key");
    public_key = public_key.substr(0, public_key.find('\n'));
    std::string private_b64 = read_file(dir + "/server.key");
    auto raw = qorv::core::base64_decode(private_b64.substr(0, private_b64.find('\n')));
    write_file(dir + "/server.conf", "private_key=" + qorv::core::hex_encode(*raw) +
                                         "\nlisten_port=51820\nobfuscation=required\npq_psk=off\n");
    // The host behind the server, the session's DNS server (so that a
    // liveness probe is answered) and a count of the pings that got here.
    auto set_up = host.sh("ip addr add " + std::string(kBehind) + "/32 dev lo && ip addr add 100.64.0.53/32 dev lo && "
            "nft add table inet seen && nft add chain inet seen in '{ type filter hook input priority 0; }' && "
            "nft add rule inet seen in ip daddr " + std::string(kBehind) + " icmp type echo-request counter");
    if (!set_up.ok()) throw std::runtime_error(set_up.err);
  }
  Json hop() const {
    return {{"role", "exit"},         {"endpoint", address + ":51820"},
            {"pubkey", public_key},   {"allowed_ips", Json::array({"0.0.0.0/0"})},
            {"transport", "udp"},     {"psk_mode", "none"},
            {"keepalive", 25}};
  }
  std::uint64_t pings_seen() {
    const std::string table = host.sh("nft list table inet seen").out;
    std::smatch m;
    if (!std::regex_search(table, m, std::regex("packets ([0-9]+)"))) return 0;
    return std::stoull(m[1]);
  }
};

// The replies' sequence numbers in ping's output.
std::vector<long> reply_numbers(const std::string& output) {
  std::vector<long> out;
  static const std::regex reply("icmp_seq=([0-9]+) ttl=");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), reply); it != std::sregex_iterator(); ++it)
    out.push_back(std::stol((*it)[1]));
  return out;
}

class DaemonRechain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    qorv::service::testing::install_daemon_tools(tools_);
    first_.emplace("rcsrv1", "10.78.0", files_);
    second_.emplace("rcsrv2", "10.79.0", files_);
    // With the tunnel up the control plane leaves beside it, through the
    // uplink that holds the default route.
    sh_ok("ip route add default via 10.78.0.2");

    // The hook starts the engine of the server the connect was answered
    // with: the first for the first connect, the second from then on.
    const std::string f = files_.path();
    write_file(files_ / "connect-hook.sh",
               "set -e\n"
               "if [ \"$QORV_CONNECT_INDEX\" = 0 ]; then ns=rcsrv1; else ns=rcsrv2; fi\n"
               "d=" + f + "/$ns\n"
               "pub=$(printf %s \"$1\" | base64 -d | od -An -tx1 | tr -d ' \\n')\n"
               "printf %s \"$1\" > $d/session.pub\n"
               "{ cat $d/server.conf; echo \"public_key=$pub\"; echo allowed_ip=10.64.0.2/32; } > $d/engine.conf\n"
               "ip netns exec $ns setsid " + QORV_TUNNEL_SERVER + " --tun qsrv0 --config $d/engine.conf "
               "--ready-file $d/engine.ready >$d/engine.log 2>&1 </dev/null &\n"
               "for i in $(seq 200); do [ -s $d/engine.ready ] && break; sleep 0.05; done\n"
               "ip netns exec $ns sh -c 'ip addr add 10.64.0.1/24 dev qsrv0 && ip link set qsrv0 up'\n");

    auto epoch = make_voucher_epoch(files_);
    ASSERT_TRUE(epoch);
    write_file(files_ / "catalog.json", catalog_with_epoch(*epoch).dump());

    write_backend_identity(pki_, files_, connect_hosts());
    Json config = connect_backend_config(files_, signer_, *epoch, kRechainState + "/vouchers.bin");
    // The daemon signs with its moved clock.
    config["minute_skew"] = 10;
    auto& vouchers = config["vouchers"];
    // Short answers: the re-chain is due 181-300 s after the connect.
    vouchers["expires_in"] = 300;
    vouchers["answer"] = {{"overlay", {{"v4", "10.64.0.2/32"}}}, {"dns", Json::array({"100.64.0.53"})}};
    vouchers["answers"] = Json::array({{{"hops", Json::array({first_->hop()})}}, {{"hops", Json::array({second_->hop()})}}});
    vouchers["on_connect"] = Json::array({"sh", files_ / "connect-hook.sh"});
    backend_knobs(vouchers);
    hosts_.emplace("/etc/hosts", hosts_naming(connect_hosts()));
    resolv_.emplace("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    ASSERT_NO_FATAL_FAILURE(start_test_backend(backend_, files_, config));
    write_file(files_ / "clock", "0\n");
  }

  virtual void backend_knobs(Json&) {}

  Process start_daemon(std::vector<std::string> env = {}) {
    env.push_back("QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem"));
    env.push_back("QORV_TEST_CLOCK_FILE=" + (files_ / "clock"));
    return start_test_daemon(signer_, env);
  }
  std::string server_logs() {
    std::string out;
    for (const char* name : {"rcsrv1/engine.log", "rcsrv2/engine.log", "vouchers.log", "backend.log"})
      if (file_exists(files_ / name)) out += read_file(files_ / name);
    return out;
  }

  // The backend's record of `path` requests.
  std::vector<Json> recorded(const std::string& path) {
    std::vector<Json> out;
    if (!file_exists(files_ / "vouchers.log")) return out;
    for (auto& line : json_lines(files_ / "vouchers.log"))
      if (line.value("path", "") == path) out.push_back(std::move(line));
    return out;
  }

  FakeTools tools_;
  TempDir files_;
  std::optional<Server> first_, second_;
  qorv::service::testing::CatalogSigner signer_;
  qorv::transport::test::TestPki pki_;
  Process backend_;
  std::optional<BindFile> hosts_, resolv_;
};

TEST_F(DaemonRechain, ARechainMovesARunningPingToTheSecondServer) {
  Process daemon = start_daemon();
  wait_for_control_socket();
  auto connect = ctl({"connect", "de-fra"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  ASSERT_TRUE(wait_until([&] { return ctl({"status"}).out.starts_with("state: connected"); }))
      << ctl({"status"}).out << daemon.output();

  Process ping({"stdbuf", "-oL", "ping", "-n", "-i", "0.2", std::string(kBehind)});
  ASSERT_TRUE(wait_until([&] { return reply_numbers(ping.output()).size() >= 10; }))
      << ping.output() << daemon.output() << server_logs();
  EXPECT_EQ(second_->pings_seen(), 0u);

  // The answer's end comes near: the re-chain is due.
  write_file(files_ / "clock", "200\n");
  ASSERT_TRUE(wait_until([&] { return daemon.output().find("chain switched") != std::string::npos; }))
      << daemon.output() << server_logs();
  const auto before = reply_numbers(ping.output());
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(wait_until([&] { return second_->pings_seen() >= 25; }))
      << ping.output() << daemon.output() << server_logs();
  const std::uint64_t first_seen = first_->pings_seen();
  std::this_thread::sleep_for(2s);
  ping.stop(SIGINT);

  // The pings go to the second server alone now, with a new session key.
  EXPECT_EQ(first_->pings_seen(), first_seen) << "the first server still gets the pings";
  const std::string key1 = read_file(files_ / "rcsrv1/session.pub");
  const std::string key2 = read_file(files_ / "rcsrv2/session.pub");
  EXPECT_FALSE(key1.empty());
  EXPECT_FALSE(key2.empty());
  EXPECT_NE(key1, key2);
  // The new server's address is reached beside the tunnel; the old one's
  // host route went with it.
  const std::string routes = sh_ok("ip route show table 1711279990");
  EXPECT_NE(routes.find("throw " + second_->address + " "), std::string::npos) << routes;
  EXPECT_EQ(routes.find("throw " + first_->address + " "), std::string::npos) << routes;

  // The ping never went quiet for as long as the new chain may take.
  const auto replies = reply_numbers(ping.output());
  ASSERT_GT(replies.size(), before.size());
  long widest = 0;
  for (std::size_t i = 1; i < replies.size(); ++i) widest = std::max(widest, replies[i] - replies[i - 1]);
  EXPECT_LT(widest * kPingInterval, kHandshakeWait) << ping.output();
  EXPECT_GT(replies.back(), before.back() + 10) << ping.output();

  // One switch, seen through by the handshake watch; no reconnect. The
  // watch may still be waiting when the pings have moved: a network change
  // the host reports just after the switch re-arms it for the roam's
  // handshake.
  EXPECT_TRUE(wait_until([&] {
    return daemon.output().find("rotation: roads offered, then seconds until the handshake") != std::string::npos;
  })) << daemon.output();
  std::string status;
  EXPECT_TRUE(wait_until([&] { return (status = ctl({"status"}).out).starts_with("state: connected"); })) << status;
  const std::string out = daemon.output();
  EXPECT_EQ(out.find("retrying the connect"), std::string::npos) << out;
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

// A pass of the session timing thread that throws is logged and the passes
// after it go on: the status follows the traffic that starts afterwards,
// and the session is re-chained when its answer nears its end.
TEST_F(DaemonRechain, ATimingPassThatThrowsIsLoggedAndTheNextPassesPublishAndRenew) {
  const std::string fault = files_ / "timing-fault";
  Process daemon = start_daemon({"QORV_TEST_TIMING_FAULT_FILE=" + fault});
  wait_for_control_socket();
  auto connect = ctl({"connect", "de-fra"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  ASSERT_TRUE(wait_until([&] { return ctl({"status"}).out.starts_with("state: connected"); }))
      << ctl({"status"}).out << daemon.output();

  write_file(fault, "");
  ASSERT_TRUE(wait_until([&] { return !file_exists(fault); })) << daemon.output();
  EXPECT_TRUE(wait_until([&] {
    return daemon.output().find("ERROR [APP] qorv: a pass of a thread's loop ended by an exception; the next one "
                                "runs thread=qorv-session pass=session timing error=a fault the test injected") !=
           std::string::npos;
  })) << daemon.output();

  // What the passes read of the tunnel still reaches the status: the age of
  // the last proof that it carries both ways moves on.
  const auto truth = [] {
    const std::string status = ctl({"status"}).out;
    const auto at = status.find("truth: ");
    return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
  };
  const std::string first = truth();
  EXPECT_NE(first.find("verified both ways"), std::string::npos) << ctl({"status"}).out;
  std::string later;
  EXPECT_TRUE(wait_until([&] { return (later = truth()) != first; })) << first << daemon.output();
  EXPECT_NE(later.find("verified both ways"), std::string::npos) << later;

  Process ping({"stdbuf", "-oL", "ping", "-n", "-i", "0.2", std::string(kBehind)});
  // The answer's end comes near: the re-chain is due and runs.
  write_file(files_ / "clock", "200\n");
  EXPECT_TRUE(wait_until([&] { return second_->pings_seen() >= 10; })) << ping.output() << daemon.output();
  EXPECT_NE(daemon.output().find("chain switched"), std::string::npos) << daemon.output();
  ping.stop(SIGINT);
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

// The backend holds the re-chain's answer back for 10 s (the first
// connect is answered at once).
class DaemonRechainSlowBackend : public DaemonRechain {
 protected:
  void backend_knobs(Json& vouchers) override {
    vouchers["connect_delay_ms"] = 10000;
    vouchers["connect_delay_from"] = 1;
  }
};

// While the re-chain waits on the backend, a command that needs the
// session's lock is answered; the answer then switches the chain, and the
// re-chain's request went out once. Nothing is timed: the command's answer
// is checked to come before the backend sent its held-back answer.
TEST_F(DaemonRechainSlowBackend, ARechainWaitingOnTheBackendLeavesTheDaemonAnswering) {
  Process daemon = start_daemon();
  wait_for_control_socket();
  auto connect = ctl({"connect", "de-fra"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  ASSERT_TRUE(wait_until([&] { return ctl({"status"}).out.starts_with("state: connected"); }))
      << ctl({"status"}).out << daemon.output();
  ASSERT_EQ(recorded("/v1/connect").size(), 1u);

  write_file(files_ / "clock", "200\n");
  ASSERT_TRUE(wait_until([&] { return recorded("/v1/connect").size() == 2; })) << daemon.output() << server_logs();

  // While the backend holds the re-chain's answer back.
  const Json view = control_request("/run/qorv/qorv.sock", R"("GetMesh")");
  EXPECT_TRUE(view.is_object() && view.contains("Mesh")) << view.dump();
  EXPECT_TRUE(recorded("/v1/connect/answered").empty()) << "the command waited for the re-chain's backend answer\n"
                                                       << daemon.output();

  ASSERT_TRUE(wait_until([&] { return daemon.output().find("chain switched") != std::string::npos; }))
      << daemon.output() << server_logs();
  EXPECT_EQ(recorded("/v1/connect").size(), 2u) << "the re-chain's ticket went out once";
  std::string status;
  EXPECT_TRUE(wait_until([&] { return (status = ctl({"status"}).out).starts_with("state: connected"); }))
      << status << daemon.output();
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

}  // namespace
