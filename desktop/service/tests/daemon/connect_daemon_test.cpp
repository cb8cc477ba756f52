// The main road, end to end: `qorvctl connect` against the test backend
// opens qorvd0 towards a tunnel server (our engine, qorv-tunnel-server) in its
// own namespace, traffic reaches an address behind that server through the
// tunnel, and `qorvctl disconnect` leaves this namespace as it found it.
//
// The server is our own engine, or wireguard-go (a black box) for a market
// whose servers speak plain WireGuard. Either learns the session's key when
// the backend answers the connect: the backend's connect hook starts the
// engine with that peer, or adds the peer to wireguard-go with `wg`.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <mutex>
#include <set>
#include <sstream>

#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "../support/catalog_signer.hpp"
#include "../support/test_backend.hpp"
#include "daemon_tools.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-access/reach_memory.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/underlay.hpp"
#include "qorv-proto/event.hpp"
#include "qorv-proto/frame.hpp"
#include "qorv-testkit/testkit.hpp"
#include "session/carrier_memory.hpp"
#include "support/tls_server.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;
using qorv::core::Json;
using namespace qorv::service::testing;

namespace {

const std::string kConnectState = "/var/lib/qorv";
constexpr std::string_view kServerIp = "10.78.0.2";
constexpr std::string_view kBehind = "10.99.0.1";  // an address behind the tunnel server

std::string run_text(const std::vector<std::string>& argv) {
  auto r = run(argv);
  return r.out;
}

// What this namespace shows of the session: link, rules, firewall tables.
std::string host_view() {
  return run_text({"ip", "-o", "link", "show"}) + run_text({"ip", "rule", "show"}) +
         run_text({"nft", "list", "tables"});
}

class DaemonConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    qorv::service::testing::install_daemon_tools(tools_);
    link_ = server_.connect("10.78.0.1/24", std::string(kServerIp) + "/24");

    // The tunnel server's key (Curve25519, made by wg) and the address
    // behind it; the server itself starts when the connect is answered.
    auto key = run({"wg", "genkey"});
    ASSERT_EQ(key.exit_code, 0);
    const std::string private_b64 = key.out.substr(0, key.out.find('\n'));
    write_file(files_ / "server.key", private_b64 + "\n");
    server_pub_ = run_text({"sh", "-c", "wg pubkey < " + (files_ / "server.key")});
    server_pub_ = server_pub_.substr(0, server_pub_.find('\n'));
    auto priv = qorv::core::base64_decode(private_b64);
    ASSERT_TRUE(priv);
    write_file(files_ / "server.conf", "private_key=" + qorv::core::hex_encode(*priv) +
                                           "\nlisten_port=51820\nobfuscation=required\npq_psk=off\n");
    const std::string f = files_.path();
    write_file(files_ / "connect-hook.sh",
               "set -e\n"
               // A server from an earlier connect of the test gives way.
               "if [ -s " + f + "/engine.pid ]; then kill $(cat " + f + "/engine.pid) 2>/dev/null || true; "
               "for i in $(seq 200); do ip -n " + server_.name() + " link show qsrv0 >/dev/null 2>&1 || break; "
               "sleep 0.05; done; fi\n"
               "rm -f " + f + "/engine.ready\n"
               "pub=$(printf %s \"$1\" | base64 -d | od -An -tx1 | tr -d ' \\n')\n"
               "{ cat " + f + "/server.conf; echo \"public_key=$pub\"; echo allowed_ip=10.64.0.2/32; } > " + f +
                   "/engine.conf\n"
               "ip netns exec " + server_.name() + " setsid " + QORV_TUNNEL_SERVER + " --tun qsrv0 --config " + f +
                   "/engine.conf --ready-file " + f + "/engine.ready >" + f + "/engine.log 2>&1 </dev/null &\n"
               "echo $! > " + f + "/engine.pid\n"
               "for i in $(seq 200); do [ -s " + f + "/engine.ready ] && break; sleep 0.05; done\n"
               "ip netns exec " + server_.name() + " sh -c 'ip addr add 10.64.0.1/24 dev qsrv0 && ip link set qsrv0 up'\n");
    ASSERT_EQ(server_.sh("ip addr add " + std::string(kBehind) + "/32 dev lo").exit_code, 0);
    behind_ = server_.spawn({"node", "-e",
                             "require('http').createServer((q, r) => r.end('behind')).listen(8080, '" +
                                 std::string(kBehind) + "')"});

    // The catalogue: one live location and the epoch that signs vouchers.
    auto epoch = make_voucher_epoch(files_);
    ASSERT_TRUE(epoch);
    Json document = catalog_with_epoch(*epoch);
    // Users in XW reach servers that speak plain WireGuard.
    document["markets"] = {{"XW", {{"obfuscation", "off"}}}};
    write_file(files_ / "catalog.json", document.dump());

    write_backend_identity(pki_, files_, connect_hosts());
    Json hop = {{"role", "exit"},         {"endpoint", std::string(kServerIp) + ":51820"},
                {"pubkey", server_pub_},  {"allowed_ips", Json::array({"0.0.0.0/0"})},
                {"transport", "udp"},     {"psk_mode", "none"},
                {"keepalive", 25}};
    backend_config_ = connect_backend_config(files_, signer_, *epoch, kConnectState + "/vouchers.bin");
    backend_config_["vouchers"]["answer"] = {
        {"hops", Json::array({hop})}, {"overlay", {{"v4", "10.64.0.2/32"}}}, {"dns", Json::array({"100.64.0.53"})}};
    // The session's key comes last: $1 of the hook.
    backend_config_["vouchers"]["on_connect"] = Json::array({"sh", files_ / "connect-hook.sh"});
    hosts_.emplace("/etc/hosts", hosts_naming(connect_hosts()));
    resolv_.emplace("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    start_backend();
  }

  // (Re)starts the backend; `answer` replaces members of its connect answer.
  void start_backend(const Json& answer = Json::object()) {
    if (backend_.running()) backend_.stop();
    ::unlink((files_ / "backend.ready").c_str());
    // A new backend knows no device: the daemon registers again.
    ::unlink((kConnectState + "/device.registered").c_str());
    Json config = backend_config_;
    for (const auto& [k, v] : answer.items()) config["vouchers"]["answer"][k] = v;
    start_test_backend(backend_, files_, config);
  }

  Process start_daemon(std::vector<std::string> env = {}) {
    env.push_back("QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem"));
    return start_test_daemon(signer_, env);
  }
  // An HTTP answer from the address behind the server, asked for until one
  // comes or `limit` has passed (once when it is zero).
  bool reaches_behind(std::chrono::seconds limit = kPatience) {
    return wait_until(
        [] {
          auto r = run({"curl", "-s", "--noproxy", "*", "--max-time", "1", "http://" + std::string(kBehind) + ":8080/"});
          return r.exit_code == 0 && r.out == "behind";
        },
        limit);
  }

  // wireguard-go replaces the engine as the tunnel server: it listens on
  // the server's port with the server's key, and the connect hook adds the
  // session's key as its one peer. The user is in XW, whose market asks
  // for plain WireGuard.
  void serve_with_wireguard_go() {
    ::mkdir("/run/wireguard", 0700);
    ASSERT_EQ(::mount("tmpfs", "/run/wireguard", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0);
    wireguard_go_ = server_.spawn({"wireguard-go", "wg0"}, {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(wait_for_files({"/run/wireguard/wg0.sock"}, kPatienceTries)) << wireguard_go_.output();
    ASSERT_EQ(server_.sh("wg set wg0 private-key " + (files_ / "server.key") +
                         " listen-port 51820 && ip addr add 10.64.0.1/24 dev wg0 && ip link set wg0 up")
                  .exit_code,
              0);
    write_file(files_ / "connect-hook.sh",
               "set -e\n"
               "for p in $(ip netns exec " + server_.name() + " wg show wg0 peers); do "
               "ip netns exec " + server_.name() + " wg set wg0 peer \"$p\" remove; done\n"
               "ip netns exec " + server_.name() + " wg set wg0 peer \"$1\" allowed-ips 10.64.0.2/32\n");
    ::mkdir(kConnectState.c_str(), 0700);
    write_file(kConnectState + "/settings.json", R"({"region":"XW","kill_switch":true})", 0600);
  }

  // Connects, checks the tunnel's host side (with the kill switch on when
  // the settings say so) and that the host behind the server answers
  // through it, disconnects and checks that what the session added is gone.
  void connect_reach_disconnect(const std::function<std::string()>& server_view, bool kill_switch = false) {
    const std::string resolv_before = read_file("/etc/resolv.conf");
    Process daemon = start_daemon();
    wait_for_control_socket();
    // With the kill switch on the idle table was armed at start and stays.
    const std::string before = host_view();

    auto connect = ctl({"connect", "de-fra"});
    ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output() << (std::filesystem::exists(files_ / "backend.log") ? read_file(files_ / "backend.log") : std::string("(no backend log)"));
    const std::string addr = run_text({"ip", "-o", "addr", "show", "dev", "qorvd0"});
    EXPECT_NE(addr.find("10.64.0.2/32"), std::string::npos) << addr;
    EXPECT_NE(run_text({"ip", "rule", "show"}).find("lookup 1711279990"), std::string::npos) << run_text({"ip", "rule", "show"});
    EXPECT_NE(read_file("/etc/resolv.conf").find("100.64.0.53"), std::string::npos) << read_file("/etc/resolv.conf");
    if (kill_switch) {
      const std::string tunnel_mode = run_text({"nft", "list", "table", "inet", "qorv"});
      EXPECT_NE(tunnel_mode.find("\"qorvd0\""), std::string::npos) << tunnel_mode;
    }
    EXPECT_TRUE(reaches_behind()) << server_view() << daemon.output();
    // The session pass sees the first handshake.
    CommandResult status;
    wait_until([&] {
      status = ctl({"status"});
      return status.out.find("state: connected") != std::string::npos;
    });
    EXPECT_NE(status.out.find("state: connected"), std::string::npos) << status.out << status.err;

    auto disconnect = ctl({"disconnect"});
    EXPECT_EQ(disconnect.exit_code, 0) << disconnect.out << disconnect.err;
    EXPECT_EQ(host_view(), before) << daemon.output();
    EXPECT_EQ(read_file("/etc/resolv.conf"), resolv_before);
    EXPECT_FALSE(reaches_behind(0s));
    // The log tells each edge of the session once at info, where it went
    // and why it ended; the engine's routine (its threads, sockets and
    // peers) stays below info.
    const std::string out = daemon.output();
    auto count = [&](const char* pattern) {
      const std::regex re(pattern);
      return std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count(R"( INFO  \[APP\] qorv_service: session connected location=de-fra )"), 1) << out;
    EXPECT_EQ(count(R"( INFO  \[APP\] qorv_service: session ended location=de-fra reason=disconnected\n)"), 1) << out;
    EXPECT_EQ(count(R"( INFO  \[NET\] )"), 0) << out;
    EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
  }

  FakeTools tools_;
  TempDir files_;
  TestHost server_{"wgsrv"};
  Link link_;
  qorv::service::testing::CatalogSigner signer_;
  qorv::transport::test::TestPki pki_;
  std::string server_pub_;
  Json backend_config_;
  Process backend_;
  Process behind_;
  Process wireguard_go_;
  std::optional<BindFile> hosts_, resolv_;
};

TEST_F(DaemonConnect, ConnectReachesTheHostBehindTheServerAndDisconnectLeavesNothing) {
  connect_reach_disconnect([&] {
    return read_file(files_ / "engine.log") + sh("ip -s link show qorvd0; ip netns exec wgsrv ip -s link show qsrv0").out;
  });
}

// A market whose servers speak plain WireGuard: wireguard-go carries the
// session, with the kill switch in tunnel mode around it.
// The access engine keeps the connection of an answered request open for
// the next one. The connect turns the routing bypass on: the engine hears
// of it, drops the connection it kept with the plain mark, and the next
// request dials again with the bypass mark.
TEST_F(DaemonConnect, TheBypassOfAConnectMakesTheEngineDialAgain) {
  // A country where the engine keeps direct connections open, and a backend
  // that keeps them as long as the test runs.
  backend_config_["health_cc"] = "DE";
  backend_config_["keep_alive_ms"] = 600000;
  start_backend();
  ASSERT_TRUE(sh("nft add table inet count && nft add chain inet count out "
                 "'{ type filter hook output priority -300; }' && "
                 "nft add rule inet count out 'tcp dport 443 meta mark " + qorv::hostnet::mark_text(qorv::hostnet::kBypassMark) +
                 " tcp flags & (syn | ack) == syn counter'")
                  .ok());
  Process daemon = start_daemon();
  wait_for_control_socket();
  auto me_ports = [&] {
    std::vector<int> ports;
    for (const auto& e : json_lines(files_ / "backend.log"))
      if (e.value("path", "") == "/v1/me") ports.push_back(e.value("port", 0));
    return ports;
  };
  // Once the engine keeps the connection, two requests share it.
  std::vector<int> ports;
  for (int i = 0; i < 6 && (ports.size() < 2 || ports[ports.size() - 2] != ports.back()); ++i) {
    const Json me = control_request("/run/qorv/qorv.sock", R"("GetMe")");
    ASSERT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon.output();
    ports = me_ports();
  }
  ASSERT_GE(ports.size(), 2u);
  ASSERT_EQ(ports[ports.size() - 2], ports.back()) << "the connection was not kept for the next request";
  const std::string bypass_syns = "counter packets 0 ";
  EXPECT_NE(sh("nft list chain inet count out").out.find(bypass_syns), std::string::npos);

  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  const int kept = ports.back();
  const Json me = control_request("/run/qorv/qorv.sock", R"("GetMe")");
  ASSERT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon.output();
  EXPECT_NE(me_ports().back(), kept) << "the connection kept from before the bypass carried the request";
  EXPECT_EQ(sh("nft list chain inet count out").out.find(bypass_syns), std::string::npos)
      << sh("nft list chain inet count out").out;
  EXPECT_EQ(ctl({"disconnect"}).exit_code, 0);
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

TEST_F(DaemonConnect, APlainWireGuardServerCarriesTheSession) {
  serve_with_wireguard_go();
  connect_reach_disconnect([&] { return server_.sh("wg show wg0").out + wireguard_go_.output(); }, true);
}

}  // namespace

namespace {

// With the kill switch on, the connect holds everything but the tunnel
// (the tunnel mode names qorvd0), and a disconnect goes back to the idle
// kill switch rather than opening the machine.
TEST_F(DaemonConnect, TheKillSwitchFollowsTheTunnelAndStaysArmedAfterDisconnect) {
  ::mkdir(kConnectState.c_str(), 0700);
  write_file(kConnectState + "/settings.json", R"({"kill_switch":true})", 0600);
  Process daemon = start_daemon();
  wait_for_control_socket();

  auto connect = ctl({"connect", "de-fra"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  const std::string tunnel_mode = run_text({"nft", "list", "table", "inet", "qorv"});
  EXPECT_NE(tunnel_mode.find("\"qorvd0\""), std::string::npos) << tunnel_mode;
  EXPECT_TRUE(reaches_behind()) << daemon.output();

  auto disconnect = ctl({"disconnect"});
  EXPECT_EQ(disconnect.exit_code, 0) << disconnect.out << disconnect.err;
  EXPECT_NE(run({"ip", "link", "show", "qorvd0"}).exit_code, 0);
  EXPECT_EQ(run_text({"ip", "rule", "show"}).find("1711279990"), std::string::npos);
  auto idle = run({"nft", "list", "table", "inet", "qorv"});
  EXPECT_EQ(idle.exit_code, 0) << "the idle kill switch stays armed";
  EXPECT_EQ(idle.out.find("qorvd0"), std::string::npos) << idle.out;
  EXPECT_FALSE(reaches_behind(0s));
  daemon.stop(SIGINT);
}

}  // namespace

namespace {

// A fault at each bring-up step the real host can be made to refuse: the
// connect answers with the step's code, the phase is Failed with it, and
// the namespace is as it was before the connect.
TEST_F(DaemonConnect, AFailedBringUpLeavesTheNamespaceAsItWas) {
  struct Case {
    const char* name;
    Json answer;               // replaces members of the connect answer
    std::string settings;      // settings.json
    std::string before;        // a shell step that sets the fault up
    std::string code;
  };
  const Case cases[] = {
      {"malformed overlay address", {{"overlay", {{"v4", "10.64.0"}}}}, "{}", "", "cp.bad_request"},
      {"an interface named qorvd0 exists", Json::object(), "{}", "ip tuntap add qorvd0 mode tun",
       "ne.adapter_create_failed"},
      {"split-tunnel entry without a length", Json::object(), R"({"split_tunnel_exclude":["10.0.0.0"]})", "",
       "ne.settings_rejected"},
      {"route plan refused", Json::object(), R"({"split_tunnel_exclude":["0.0.0.0/1"]})", "", "ne.settings_rejected"},
      {"DNS server in a private range", {{"dns", Json::array({"10.64.0.1"})}}, "{}", "", "ne.settings_rejected"},
      {"no usable DNS server", {{"dns", Json::array({"not an address"})}}, "{}", "", "ne.settings_rejected"},
  };
  ::mkdir(kConnectState.c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) {
      ASSERT_EQ(sh(c.before).exit_code, 0);
    }
    start_backend(c.answer);
    write_file(kConnectState + "/settings.json", c.settings, 0600);
    const std::string before = host_view();
    const std::string resolv_before = read_file("/etc/resolv.conf");
    Process daemon = start_daemon();
    wait_for_control_socket();

    auto connect = ctl({"connect", "de-fra"});
    EXPECT_NE(connect.exit_code, 0);
    EXPECT_NE((connect.out + connect.err).find(c.code), std::string::npos) << connect.out << connect.err << daemon.output();
    auto status = ctl({"status"});
    EXPECT_NE(status.out.find("state: failed"), std::string::npos) << status.out;
    EXPECT_EQ(host_view(), before) << daemon.output();
    EXPECT_EQ(read_file("/etc/resolv.conf"), resolv_before);
    daemon.stop(SIGINT);
    // The socket file outlives the daemon: the next case waits for its own.
    ::unlink("/run/qorv/qorv.sock");
    if (!c.before.empty()) sh("ip link del qorvd0");
  }
}

// A connect that throws half-way (here where it opens the tunnel device)
// fails as a failed step does: the answer and the status say cp.internal,
// the host is as it was, and the next connect works.
TEST_F(DaemonConnect, AConnectThatThrowsHalfWayFailsAndTakesBackWhatItMade) {
  ::mkdir(kConnectState.c_str(), 0700);
  write_file(kConnectState + "/settings.json", R"({"kill_switch":true})", 0600);
  const std::string fault = files_ / "device-fault";
  write_file(fault, "");
  Process daemon = start_daemon({"QORV_TEST_DEVICE_FAULT_FILE=" + fault});
  wait_for_control_socket();
  const std::string before = host_view();
  const std::string resolv_before = read_file("/etc/resolv.conf");

  auto connect = ctl({"connect", "de-fra"});
  EXPECT_NE(connect.exit_code, 0);
  EXPECT_NE((connect.out + connect.err).find("cp.internal"), std::string::npos)
      << connect.out << connect.err << daemon.output();
  EXPECT_FALSE(file_exists(fault)) << "the fault did not fire";
  EXPECT_TRUE(ctl({"status"}).out.starts_with("state: failed (cp.internal)\n")) << ctl({"status"}).out;
  EXPECT_EQ(host_view(), before) << daemon.output();
  EXPECT_EQ(read_file("/etc/resolv.conf"), resolv_before);
  EXPECT_NE(daemon.output().find("the connect ended on an exception; taking back what it made"), std::string::npos)
      << daemon.output();

  connect = ctl({"connect", "de-fra"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  EXPECT_TRUE(reaches_behind()) << daemon.output();
  EXPECT_EQ(ctl({"disconnect"}).exit_code, 0);
  EXPECT_EQ(host_view(), before) << daemon.output();
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

}  // namespace

namespace {

// The IPv4 packets this namespace sends on one interface, as
// "proto src:port > dst:port", read from a packet socket.
class UplinkCapture {
 public:
  explicit UplinkCapture(const std::string& ifname) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    ok_ = fd_ >= 0 && sll.sll_ifindex > 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) == 0;
    timeval tv{0, 100000};
    if (ok_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~UplinkCapture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  void run() {
    std::uint8_t buf[2048];
    while (!stop_) {
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 34 || from.sll_pkttype != PACKET_OUTGOING) continue;
      if (buf[12] != 0x08 || buf[13] != 0x00) continue;  // IPv4 only
      const std::uint8_t* ip = buf + 14;
      const unsigned ihl = (ip[0] & 0x0f) * 4u;
      const std::uint8_t proto = ip[9];
      char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, ip + 12, src, sizeof(src));
      ::inet_ntop(AF_INET, ip + 16, dst, sizeof(dst));
      std::string text = proto == 17 ? "udp "
                         : proto == 6  ? "tcp "
                         : proto == 1 && n > static_cast<ssize_t>(14 + ihl)
                             ? "icmp" + std::to_string(ip[ihl]) + " "
                             : "ip" + std::to_string(proto) + " ";
      if ((proto == 17 || proto == 6) && n >= static_cast<ssize_t>(14 + ihl + 4)) {
        const std::uint8_t* l4 = ip + ihl;
        text += std::string(src) + ":" + std::to_string(l4[0] << 8 | l4[1]) + " > " + dst + ":" +
                std::to_string(l4[2] << 8 | l4[3]);
      } else {
        text += std::string(src) + " > " + dst;
      }
      std::lock_guard lock(mu_);
      packets_.push_back(std::move(text));
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> packets_;
};

// With the kill switch on and the local network not allowed, the uplink
// carries the tunnel's UDP to the server and nothing else: while idle,
// while connected, after a disconnect, after the daemon is killed and
// after it starts again. A stranger on the uplink is asked for a page at
// every stage; none of those requests may leave.
TEST_F(DaemonConnect, WithTheKillSwitchTheUplinkCarriesOnlyTheTunnel) {
  ASSERT_EQ(server_.sh("ip addr add 10.78.0.3/24 dev eth0").exit_code, 0);
  ::mkdir(kConnectState.c_str(), 0700);
  write_file(kConnectState + "/settings.json", R"({"kill_switch":true,"allow_local_network":false})", 0600);
  UplinkCapture capture(link_.local_if);
  ASSERT_TRUE(capture.ok());
  auto poke_stranger = [] {
    (void)run({"curl", "-s", "--noproxy", "*", "--max-time", "1", "http://10.78.0.3:8080/"});
  };
  auto wait_socket = [] {
    wait_for_control_socket();
  };

  Process daemon = start_daemon();
  wait_socket();
  poke_stranger();
  auto connect = ctl({"connect", "de-fra"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  EXPECT_TRUE(reaches_behind()) << daemon.output();
  poke_stranger();
  EXPECT_EQ(ctl({"disconnect"}).exit_code, 0);
  poke_stranger();

  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  EXPECT_TRUE(reaches_behind());
  daemon.stop(SIGKILL);
  ::unlink("/run/qorv/qorv.sock");
  poke_stranger();
  Process again = start_daemon();
  wait_socket();
  poke_stranger();
  again.stop(SIGINT);

  std::size_t tunnel = 0;
  for (const auto& p : capture.packets()) {
    if (p.starts_with("udp 10.78.0.1:") && p.ends_with(" > 10.78.0.2:51820")) {
      ++tunnel;
      continue;
    }
    // The kernel's "port unreachable" for the server's late tunnel datagrams
    // once the engine's socket is gone.
    if (p == "icmp3 10.78.0.1 > 10.78.0.2") continue;
    ADD_FAILURE() << "left the uplink outside the tunnel: " << p;
  }
  EXPECT_GT(tunnel, 0u);
}

}  // namespace

namespace {

using qorv::service::testing::connect_control_socket;

// The daemon's event stream as a subscriber reads it.
class Subscriber {
 public:
  Subscriber() : fd_(connect_control_socket(1)) {
    ok_ = fd_ >= 0 && qorv::proto::write_frame(fd_, R"({"id":1,"body":"Subscribe"})").has_value() &&
          qorv::proto::read_frame(fd_).value_or("") == R"({"id":1,"body":"Ok"})";
  }
  ~Subscriber() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Reads events until one equal to `event` arrives; false when none came
  // within `limit`. Every event read is kept.
  bool wait_for(const qorv::proto::ServiceEvent& event, std::chrono::seconds limit) {
    const std::string want = qorv::proto::to_text(event);
    for (const auto& seen : seen_)
      if (seen == want) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto frame = qorv::proto::read_frame(fd_);
      if (!frame) continue;
      seen_.push_back(*frame);
      if (*frame == want) return true;
    }
    return false;
  }
  std::string seen() const {
    std::string out;
    for (const auto& s : seen_) out += s + "\n";
    return out;
  }

 private:
  int fd_;
  bool ok_ = false;
  std::vector<std::string> seen_;
};

namespace ev = qorv::proto::service_event;
using qorv::proto::ReasonCode;
using qorv::proto::ServiceEvent;
using qorv::proto::SessionPhase;
using Kind = SessionPhase::Kind;

class DaemonUpkeep : public DaemonConnect {
 protected:
  void SetUp() override {
    DaemonConnect::SetUp();
    // The session's DNS server lives on the tunnel server, so a liveness
    // probe is answered (with "port unreachable": nothing serves DNS).
    ASSERT_EQ(server_.sh("ip addr add 100.64.0.53/32 dev lo").exit_code, 0);
  }
  void wait_socket() {
    wait_for_control_socket();
  }
  // The status once it starts with `state`, or the last one read when that
  // did not happen within `limit`.
  std::string wait_state(const std::string& state, std::chrono::seconds limit = kPatience) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      out = ctl({"status"}).out;
      if (out.starts_with(state)) return out;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return out;
  }
};

// Nothing is sent through the tunnel after the connect: the first liveness
// probe brings the handshake, and the quiet session stays Connected well
// past the 15 s wait and the first keepalive.
TEST_F(DaemonUpkeep, AnIdleSessionHandshakesOnItsOwnAndStaysConnected) {
  Process daemon = start_daemon();
  wait_socket();
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  EXPECT_TRUE(wait_state("state: connected").starts_with("state: connected")) << daemon.output();
  std::this_thread::sleep_for(35s);
  const std::string status = ctl({"status"}).out;
  EXPECT_TRUE(status.starts_with("state: connected")) << status << daemon.output();
  EXPECT_EQ(status.find("blocked"), std::string::npos) << status;
  daemon.stop(SIGINT);
}

// A server whose answers never arrive: the connect itself succeeds, and the
// wait for the first handshake ends the session 15 s later. The carrier
// ladder then tries the location once more with a carrier required; when
// that session gets no handshake either, it has nothing left to try and
// the session ends failed.
TEST_F(DaemonUpkeep, AServerThatNeverAnswersFailsTheSessionAtTheHandshake) {
  start_backend({{"install", "sent"}});
  ASSERT_EQ(sh("nft add table inet drop_server && nft add chain inet drop_server in "
               "'{ type filter hook input priority -10; }' && "
               "nft add rule inet drop_server in ip saddr " + std::string(kServerIp) + " udp sport 51820 drop")
                .exit_code,
            0);
  Process daemon = start_daemon();
  wait_socket();
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(ctl({"status"}).out.starts_with("state: handshaking")) << daemon.output();
  EXPECT_TRUE(wait_until([&] { return daemon.output().contains("RetrySameLocationRequireCarrier"); }))
      << daemon.output();
  EXPECT_TRUE(wait_until([&] { return daemon.output().contains("Tell(1)"); })) << daemon.output();
  const std::string status = wait_state("state: failed");
  EXPECT_TRUE(status.starts_with("state: failed (net.blocked_at_handshake)")) << status << daemon.output();
  EXPECT_NE(run({"ip", "link", "show", "qorvd0"}).exit_code, 0) << "the tunnel was taken down";
  daemon.stop(SIGINT);
  sh("nft delete table inet drop_server");
}

// On a network whose carrier memory says a carrier carries there, a session
// whose first handshake never comes makes the carrier ladder require a
// carrier. No location offers one; the ladder's next step tries the
// location again through a transit hop of the user's market.
TEST_F(DaemonUpkeep, NoCandidateForARequiredCarrierRetriesThroughTransit) {
  Json document = Json::parse(read_file(files_ / "catalog.json"));
  document["markets"]["XT"] = {{"use_relay", true}};
  write_file(files_ / "catalog.json", document.dump());
  backend_config_["vouchers"]["refuse_require"] = {{"carrier-ready", "no_candidate"}};
  start_backend({{"install", "sent"}});
  ::mkdir(kConnectState.c_str(), 0700);
  write_file(kConnectState + "/settings.json", R"({"region":"XT"})", 0600);
  Process daemon = start_daemon();
  wait_socket();
  // A first session finds the route to the server, which names the network.
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  ASSERT_TRUE(wait_state("state: connected").starts_with("state: connected")) << daemon.output();
  ASSERT_EQ(ctl({"disconnect"}).exit_code, 0);
  const std::string network = qorv::service::session::network_key_of(
      qorv::hostnet::lookup_underlay_route(qorv::core::IpAddress::parse(kServerIp), std::nullopt));
  write_file(kConnectState + "/carrier.memory",
             network + "\te2;u:" + std::to_string(std::time(nullptr) + 3600) + "\n", 0600);

  ASSERT_EQ(sh("nft add table inet drop_server && nft add chain inet drop_server in "
               "'{ type filter hook input priority -10; }' && "
               "nft add rule inet drop_server in ip saddr " + std::string(kServerIp) + " udp sport 51820 drop")
                .exit_code,
            0);
  const std::size_t before = json_lines(files_ / "vouchers.log").size();
  // The connect requests the backend saw from here on.
  auto connects = [&] {
    std::vector<Json> out;
    const auto lines = json_lines(files_ / "vouchers.log");
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].value("path", "") == "/v1/connect") out.push_back(Json::parse(lines[i].value("body", "{}")));
    return out;
  };
  auto through_transit = [&] {
    bool required = false;
    for (const auto& c : connects()) {
      if (c["require"] == Json::array({"carrier-ready"})) required = true;
      else if (required && c["require"].empty() && c["hops"] == 2 && c.value("transit_cc", "") == "XT") return true;
    }
    return false;
  };
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  EXPECT_TRUE(wait_until(through_transit)) << daemon.output() << read_file(files_ / "vouchers.log");
  const auto seen = connects();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front()["require"], Json::array()) << seen.front().dump();
  EXPECT_EQ(seen.front()["hops"], 1) << seen.front().dump();
  EXPECT_TRUE(daemon.output().contains("RetrySameLocationViaTransit")) << daemon.output();
  daemon.stop(SIGINT);
  sh("nft delete table inet drop_server");
}

// The transit country of a connect is where the access engine saw the
// device before the region the settings name: both countries' markets
// send their users through a transit hop, and the connect asks for the
// engine's. (The engine starts from the winner and country it remembers
// for the network; the fallback to the region is shown above.)
TEST_F(DaemonUpkeep, TheTransitCountryIsTheEnginesBeforeTheRegionHint) {
  Json document = Json::parse(read_file(files_ / "catalog.json"));
  document["markets"]["XT"] = {{"use_relay", true}};
  document["markets"]["XU"] = {{"use_relay", true}};
  write_file(files_ / "catalog.json", document.dump());
  ::mkdir(kConnectState.c_str(), 0700);
  write_file(kConnectState + "/settings.json", R"({"region":"XU"})", 0600);
  // The daemon names the network the engine starts on "other".
  const std::string net = qorv::access::network_key_text(*qorv::access::network_key_of_name("other"));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  write_file(kConnectState + "/access_hint.json",
             R"({"net":"other","rung":"d","at":)" + std::to_string(now_ms) + "}", 0600);
  write_file(kConnectState + "/access_net_cc.json", R"({")" + net + R"(":"XT"})", 0600);
  Process daemon = start_daemon();
  wait_socket();
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  std::vector<Json> connects;
  for (const auto& line : json_lines(files_ / "vouchers.log"))
    if (line.value("path", "") == "/v1/connect") connects.push_back(Json::parse(line.value("body", "{}")));
  ASSERT_FALSE(connects.empty()) << read_file(files_ / "vouchers.log");
  EXPECT_EQ(connects.front().value("transit_cc", ""), "XT") << connects.front().dump() << daemon.output();
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

// Traffic flows, then the server's datagrams stop arriving: subscribers see
// the verdict turn blocked and the phase follow.
TEST_F(DaemonUpkeep, WhenTheServersDatagramsStopTheSessionTurnsBlocked) {
  Process daemon = start_daemon();
  wait_socket();
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  ASSERT_TRUE(reaches_behind()) << daemon.output();
  ASSERT_TRUE(wait_state("state: connected").starts_with("state: connected"));
  Subscriber events;
  ASSERT_TRUE(events.ok());
  Process traffic({"ping", "-q", "-i", "0.2", std::string(kBehind)});
  ASSERT_EQ(sh("nft add table inet drop_server && nft add chain inet drop_server in "
               "'{ type filter hook input priority -10; }' && "
               "nft add rule inet drop_server in ip saddr " + std::string(kServerIp) + " udp sport 51820 drop")
                .exit_code,
            0);
  EXPECT_TRUE(events.wait_for(ServiceEvent(ev::Verdict{ReasonCode::NetBlockedAfterHandshake}), 90s))
      << events.seen() << daemon.output();
  EXPECT_TRUE(events.wait_for(
      ServiceEvent(ev::State{SessionPhase::with_code(Kind::Blocked, ReasonCode::NetBlockedAfterHandshake)}), kPatience))
      << events.seen();
  const std::string status = ctl({"status"}).out;
  EXPECT_TRUE(status.starts_with("state: blocked")) << status;
  EXPECT_NE(status.find("verdict: net.blocked_after_handshake"), std::string::npos) << status;
  const Json blocked = control_request("/run/qorv/qorv.sock", R"("GetStatus")")["Status"];
  EXPECT_EQ(blocked["truth"]["headline"], "needs_you") << blocked.dump();
  EXPECT_EQ(blocked["truth"]["told"], "net.blocked_after_handshake") << blocked.dump();

  // The datagrams come back: the session is well again, and its truth still
  // names what the user was told.
  sh("nft delete table inet drop_server");
  EXPECT_TRUE(wait_state("state: connected").starts_with("state: connected")) << daemon.output();
  const Json again = control_request("/run/qorv/qorv.sock", R"("GetStatus")")["Status"];
  EXPECT_EQ(again["truth"]["headline"], "protected") << again.dump();
  EXPECT_EQ(again["truth"]["proof"]["phase"], "proven") << again.dump();
  EXPECT_EQ(again["truth"]["told"], "net.blocked_after_handshake") << again.dump();
  const Json shown = Json::parse(ctl({"--json", "status"}).out);
  EXPECT_TRUE(shown["truth"]["line"].get<std::string>().starts_with("protected (verified both ways")) << shown.dump();
  traffic.stop(SIGINT);
  daemon.stop(SIGINT);
}

// The uplink goes down and comes back: the session reasserts itself on a
// fresh source port, the server answers there, and it is Connected again.
TEST_F(DaemonUpkeep, AFlappedUplinkReassertsOnAFreshPortAndConnectsAgain) {
  UplinkCapture capture(link_.local_if);
  ASSERT_TRUE(capture.ok());
  Process daemon = start_daemon();
  wait_socket();
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  ASSERT_TRUE(reaches_behind()) << daemon.output();
  ASSERT_TRUE(wait_state("state: connected").starts_with("state: connected"));
  auto tunnel_ports = [&] {
    std::set<std::string> ports;
    for (const auto& p : capture.packets())
      if (p.starts_with("udp 10.78.0.1:") && p.ends_with(" > 10.78.0.2:51820"))
        ports.insert(p.substr(4, p.find(' ', 4) - 4));
    return ports;
  };
  const auto before = tunnel_ports();
  ASSERT_EQ(before.size(), 1u);
  Subscriber events;
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(sh("ip link set " + link_.local_if + " down").exit_code, 0);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(sh("ip link set " + link_.local_if + " up").exit_code, 0);
  EXPECT_TRUE(events.wait_for(ServiceEvent(ev::State{SessionPhase::of(Kind::Reasserting)}), kPatience)) << events.seen();
  EXPECT_TRUE(events.wait_for(ServiceEvent(ev::State{SessionPhase::of(Kind::Connected)}), kPatience))
      << events.seen() << daemon.output();
  EXPECT_TRUE(reaches_behind()) << daemon.output();
  const auto after = tunnel_ports();
  EXPECT_GT(after.size(), before.size()) << "no datagram left from a fresh port";
  daemon.stop(SIGINT);
}

// A restart record asking for the smart choice: the daemon picks the one
// live location of the catalogue and connects to it; so does a connect
// request for "smart".
TEST_F(DaemonUpkeep, ASmartResumePicksALocationFromTheCatalogueAndConnects) {
  ::mkdir("/run/qorv", 0755);
  write_file("/run/qorv/resume.json", R"({"location":"smart","hops":"automatic","kill_switch":false})");
  Process daemon = start_daemon();
  wait_socket();
  const std::string status = wait_state("state: connected");
  EXPECT_TRUE(status.starts_with("state: connected")) << status << daemon.output();
  const std::string json = ctl({"--json", "status"}).out;
  EXPECT_NE(json.find("\"location\":\"de-fra\""), std::string::npos) << json;
  EXPECT_TRUE(reaches_behind()) << daemon.output();
  // The same choice for a connect request that names "smart".
  EXPECT_EQ(ctl({"disconnect"}).exit_code, 0);
  auto connect = ctl({"connect", "smart"});
  EXPECT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  EXPECT_TRUE(reaches_behind()) << daemon.output();
  daemon.stop(SIGINT);
}

// A live session reports what its connect gave: the catalogue's city of the
// location, the exit hop's places, the MTU and the entry hop of the
// backend's answer, and the smart request. Its address report probes the
// public address through the tunnel, against a trace page behind the
// server. Turning the network-aware routing off reaches the running access
// engine at once, and a changed uplink reaches it as the network's key.
TEST_F(DaemonUpkeep, ALiveSessionReportsWhatItsConnectGave) {
  Json document = Json::parse(read_file(files_ / "catalog.json"));
  document["locations"][0]["city"] = "Frankfurt";
  write_file(files_ / "catalog.json", document.dump());
  Json exit = {{"role", "exit"},        {"endpoint", std::string(kServerIp) + ":51820"},
               {"pubkey", server_pub_}, {"allowed_ips", Json::array({"0.0.0.0/0"})},
               {"transport", "udp"},    {"psk_mode", "none"},
               {"keepalive", 25},       {"via", Json::array({{{"cc", "SE"}, {"city", "Stockholm"}}})},
               {"route_reason", "reach"}};
  Json entry = exit;
  entry["role"] = "entry";
  entry["endpoint"] = std::string(kServerIp) + ":51821";
  entry.erase("via");
  entry.erase("route_reason");
  start_backend({{"hops", Json::array({entry, exit})}, {"better", {{"location", "nl-ams"}, {"boxes", 3}}}});

  const auto trace = pki_.issue({std::string(kBehind)});
  write_file(files_ / "trace.key", trace.key_pem);
  write_file(files_ / "trace.crt", trace.cert_pem);
  Process page = server_.spawn(
      {"node", "-e",
       "const fs = require('fs'); require('https').createServer({key: fs.readFileSync('" + (files_ / "trace.key") +
           "'), cert: fs.readFileSync('" + (files_ / "trace.crt") +
           "')}, (q, r) => r.end('fl=1\\nip=' + q.socket.remoteAddress + '\\n')).listen(8443, '" +
           std::string(kBehind) + "', () => fs.writeFileSync('" + (files_ / "trace.ready") + "', ''))"});
  ASSERT_TRUE(wait_for_files({files_ / "trace.ready"})) << page.output();

  Process daemon = start_test_daemon(signer_, {"QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem"),
                                               "QORV_TEST_TRACE=" + std::string(kBehind) + ":8443",
                                               "QORV_TEST_TRACE_CA=" + (files_ / "ca.pem")});
  wait_socket();
  auto connect = ctl({"connect", "smart", "--hops", "1"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  ASSERT_TRUE(wait_state("state: connected", 15s).starts_with("state: connected")) << daemon.output();

  const Json status = control_request("/run/qorv/qorv.sock", R"("GetStatus")")["Status"];
  EXPECT_EQ(status["exit_city"], "Frankfurt") << status.dump();
  EXPECT_EQ(status["via"], Json::array({{{"cc", "SE"}, {"city", "Stockholm"}}})) << status.dump();
  EXPECT_EQ(status["route_reason"], "reach") << status.dump();
  EXPECT_EQ(status["route"], "two") << status.dump();
  EXPECT_EQ(status["mtu"], 1416) << status.dump();
  EXPECT_EQ(status["smart"], true) << status.dump();
  EXPECT_EQ(status["chosen_location"], "de-fra") << status.dump();
  // `qorvctl diag` heads its report with the same state and city.
  const std::string diag = ctl({"diag"}).out;
  EXPECT_TRUE(std::regex_search(diag, std::regex(R"(^state: (connected|degraded \([a-z_.]+\))\nverdict: [a-z_.]+\n)"
                                                 R"(exit_city: Frankfurt\nuptime_secs: \d+\n)")))
      << diag;
  EXPECT_EQ(status["better"], Json({{"location", "nl-ams"}, {"boxes", 3}})) << status.dump();
  // The MTU in force is what the tunnel interface carries, until someone
  // sets another there.
  auto mtu_applied = [] {
    return control_request("/run/qorv/qorv.sock", R"("GetStatus")")["Status"].value("mtu_applied", false);
  };
  EXPECT_TRUE(wait_until(mtu_applied)) << daemon.output();
  ASSERT_EQ(sh("ip link set qorvd0 mtu 1300").exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return !mtu_applied(); }));
  ASSERT_EQ(sh("ip link set qorvd0 mtu 1416").exit_code, 0);
  EXPECT_TRUE(wait_until(mtu_applied));
  // The port the engine's datagrams go to, once a status pass has read it:
  // the tunnel server's, whose handshake the session has.
  Json port;
  EXPECT_TRUE(wait_until([&] {
    port = control_request("/run/qorv/qorv.sock", R"("GetStatus")")["Status"]["live_remote_port"];
    return !port.is_null();
  }));
  EXPECT_EQ(port, 51820);

  // The first report starts the probes; a later one has the tunnel's view.
  Json addresses;
  for (int i = 0; i < 100; ++i) {
    addresses = control_request("/run/qorv/qorv.sock", R"({"GetAddresses":{"force":false}})")["Addresses"];
    if (addresses["public_v4"]["state"] != "checking") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(addresses["tunnel_v4"], "10.64.0.2") << addresses.dump();
  EXPECT_EQ(addresses["public_v4"], Json({{"state", "found"}, {"ip", "10.64.0.2"}})) << addresses.dump();
  EXPECT_EQ(addresses["public_v6"], Json({{"state", "none"}, {"why", "tunnel_has_none"}})) << addresses.dump();
  EXPECT_TRUE(addresses["session_public_key"].is_string()) << addresses.dump();

  const std::size_t before_setting = daemon.output().size();
  const Json set = control_request("/run/qorv/qorv.sock", R"({"SetSettings":{"routing":{"networkAware":false}}})");
  EXPECT_EQ(set, "Ok") << set.dump();
  EXPECT_NE(daemon.output().find("engine: route hints on=false"), std::string::npos) << daemon.output();
  // The running engine took the switch.
  EXPECT_TRUE(wait_until(
      [&] { return daemon.output().find("route hints switched on=false", before_setting) != std::string::npos; }))
      << daemon.output().substr(before_setting);
  EXPECT_TRUE(qorv::testkit::file_exists(kConnectState + "/route_hints_off"));

  ASSERT_EQ(sh("ip link set " + link_.local_if + " down").exit_code, 0);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(sh("ip link set " + link_.local_if + " up").exit_code, 0);
  const std::regex news("engine: network news network=eth\\.[0-9a-f]{8}");
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i) {
    heard = std::regex_search(daemon.output(), news);
    if (!heard) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(heard) << daemon.output();
  daemon.stop(SIGINT);
}

// While the backend's names do not resolve, a connect fails and is retried
// with growing delays. Once the names resolve again the retry comes early,
// on the DNS probe's word, before its scheduled time, and connects. (The
// catalogue is cached, so nothing reached the backend before: no address
// the access paths remember stands in for the names.)
TEST_F(DaemonUpkeep, ARetryComesEarlyOnceTheBlockedNamesResolve) {
  ::mkdir(kConnectState.c_str(), 0700);
  const std::string catalog = read_file(files_ / "catalog.json");
  write_file(kConnectState + "/catalog.json", catalog, 0600);
  write_file(kConnectState + "/catalog.json.sig", signer_.sig_doc(catalog), 0600);
  const std::string named = read_file("/etc/hosts");
  write_file("/etc/hosts", "127.0.0.1 localhost\n");
  Process daemon = start_daemon();
  wait_socket();
  auto connect = ctl({"connect", "de-fra"});
  EXPECT_NE(connect.exit_code, 0) << connect.out << connect.err;
  // The probe looks every 2 s during the first minute of blocked names and
  // every 30 s after it: the names come back after a try whose next one
  // is far enough out that the early retry is sure to come first.
  const std::regex scheduled("next try scheduled in_s=([0-9]+) early_on_dns=true");
  std::size_t seen = 0;
  std::optional<std::chrono::steady_clock::time_point> first_blocked;
  auto far_out = [&] {
    const std::string out = daemon.output();
    std::vector<int> delays;
    for (std::sregex_iterator it(out.begin(), out.end(), scheduled), end; it != end; ++it)
      delays.push_back(std::stoi((*it)[1]));
    const auto now = std::chrono::steady_clock::now();
    if (!delays.empty() && !first_blocked) first_blocked = now;
    bool far = false;
    for (; seen < delays.size(); ++seen)
      far = delays[seen] >= (now - *first_blocked < 40s ? 12 : 75);
    return far;
  };
  ASSERT_TRUE(wait_until(far_out, 6 * kPatience)) << daemon.output();
  // While the names stay blocked, each try waits the time its line names,
  // counted from the end of the try before (log stamps are whole seconds).
  {
    const std::string out = daemon.output();
    const std::regex line("T([0-9]{2}):([0-9]{2}):([0-9]{2})Z [^\n]*(next try scheduled in_s=([0-9]+)|retrying the connect)");
    int planned_at = -1, planned_delay = 0;  // the last plan's stamp and delay
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
      const int stamp = std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]);
      if ((*it)[5].matched) {
        planned_at = stamp;
        planned_delay = std::stoi((*it)[5]);
      } else if (planned_at >= 0) {
        const int waited = (stamp - planned_at + 86400) % 86400;
        EXPECT_GE(waited, planned_delay - 1) << (*it)[0] << "\n" << out;
        planned_at = -1;
      }
    }
  }
  auto tries = [&] {
    const std::string out = daemon.output();
    std::size_t n = 0;
    for (auto at = out.find("retrying the connect"); at != std::string::npos; at = out.find("retrying the connect", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = tries();
  write_file("/etc/hosts", named);
  ASSERT_TRUE(wait_until([&] { return tries() > before; })) << daemon.output();
  EXPECT_TRUE(daemon.output().contains("name resolution works again; retrying early")) << daemon.output();
  EXPECT_TRUE(wait_state("state: connected").starts_with("state: connected")) << daemon.output();
  EXPECT_TRUE(reaches_behind()) << daemon.output();
  daemon.stop(SIGINT);
}

// The route to the tunnel server moves to a second uplink and back: the
// engine that carries the requests (the access engine, or with QORV_NET=0
// the dial engine) hears each network by its own key, and what it learns
// of reaching the backend is kept per network, one entry for each of them.
// The backend is on this host's loopback and no uplink holds a default
// route: with the tunnel up, the engine still reaches it on each network.
class DaemonNetworks : public DaemonUpkeep {
 protected:
  void two_networks(const std::vector<std::string>& env);
};

TEST_F(DaemonNetworks, TwoNetworksGetTwoEntriesInTheReachMemory) {
  two_networks({"QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem")});
}

TEST_F(DaemonNetworks, TwoNetworksGetTwoEntriesInTheDialEnginesReachMemory) {
  two_networks({"QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem"), "QORV_NET=0"});
}

void DaemonNetworks::two_networks(const std::vector<std::string>& env) {
  // A second link to the server: "wgsrv1" here, eth1 there.
  ASSERT_EQ(sh("ip link add wgsrv1 type veth peer name eth1 netns " + server_.name() +
               " && ip addr add 10.79.0.1/24 dev wgsrv1 && ip link set wgsrv1 up && ip -n " + server_.name() +
               " addr add 10.79.0.2/24 dev eth1 && ip -n " + server_.name() + " link set eth1 up")
                .exit_code,
            0);
  Process daemon = start_test_daemon(signer_, env);
  wait_socket();
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  ASSERT_TRUE(wait_state("state: connected").starts_with("state: connected")) << daemon.output();
  // The networks the engine heard of, in order.
  const std::regex news("engine: network news network=(eth\\.[0-9a-f]{8})");
  auto networks = [&] {
    std::vector<std::string> names;
    const std::string out = daemon.output();
    for (std::sregex_iterator it(out.begin(), out.end(), news), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
  };
  // On each network an account request makes the engine reach the backend.
  auto next_network = [&](const std::string& route_change) {
    const std::size_t heard = networks().size();
    EXPECT_EQ(sh(route_change).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return networks().size() > heard; })) << daemon.output();
    const Json me = control_request("/run/qorv/qorv.sock", R"("GetMe")");
    EXPECT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon.output() << read_file(files_ / "backend.log");
    return networks().empty() ? std::string() : networks().back();
  };
  const std::string server(kServerIp);
  const std::string there = next_network("ip route add " + server + "/32 via 10.79.0.2 dev wgsrv1");
  const std::string back = next_network("ip route del " + server + "/32");
  EXPECT_NE(there, back);
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();

  const Json memory = Json::parse(read_file(kConnectState + "/reach.json"));
  for (const auto& name : {there, back}) {
    const auto key = qorv::access::network_key_of_name(name);
    ASSERT_TRUE(key) << name;
    EXPECT_TRUE(memory["k"].contains(qorv::access::network_key_text(*key))) << name << " " << memory.dump();
  }
}


// SIGUSR1 restarts the daemon: it leaves a restart record, and the next
// start resumes the session into a working tunnel.
TEST_F(DaemonUpkeep, ARestartResumesIntoAWorkingTunnel) {
  Process daemon = start_daemon();
  wait_socket();
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  ASSERT_TRUE(reaches_behind()) << daemon.output();
  daemon.stop(SIGUSR1);
  EXPECT_NE(read_file("/run/qorv/resume.json").find("de-fra"), std::string::npos) << daemon.output();
  ::unlink("/run/qorv/qorv.sock");
  Process again = start_daemon();
  wait_socket();
  const std::string status = wait_state("state: connected");
  EXPECT_TRUE(status.starts_with("state: connected")) << status << again.output();
  EXPECT_TRUE(reaches_behind()) << again.output();
  again.stop(SIGINT);
}

}  // namespace

namespace {

// The carrier capabilities of each connect request the backend recorded,
// joined by spaces, one entry per request.
std::vector<std::string> connect_carrier_caps(const std::string& record) {
  std::vector<std::string> out;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    auto entry = qorv::core::parse_strict(line);
    if (!entry || (*entry)["path"] != "/v1/connect") continue;
    const Json body = qorv::core::parse_strict((*entry)["body"].get<std::string>()).value_or(Json::object());
    std::string caps;
    for (const auto& cap : body.value("caps", Json::array())) {
      const std::string name = cap.get<std::string>();
      if (name.starts_with("carrier_") || name == "fwd_v1") caps += (caps.empty() ? "" : " ") + name;
    }
    out.push_back(caps);
  }
  return out;
}

// With UDP to the server dropped on the way out, the session rides the
// exit hop's carrier: a TLS WebSocket leg to a carrier server in the
// server's namespace, which hands each message to the tunnel server as a
// UDP datagram. The carrier cuts the first leg in the middle of a transfer
// and the shim's next leg carries on; later that leg falls silent and the
// standby leg it dials takes over. The next connect on the same network
// starts with UDP known to be policed.
TEST_F(DaemonConnect, WithUdpBlockedACarrierLegCarriesTheSession) {
  const std::string carrier_host = "carrier.test.example";
  auto carrier_cert = pki_.issue({carrier_host});
  write_file(files_ / "carrier.key", carrier_cert.key_pem);
  write_file(files_ / "carrier.crt", carrier_cert.cert_pem);
  Json carrier_config = {
      {"role", "carrier"},
      {"listen", Json::array({Json::array({std::string(kServerIp), 8443})})},
      {"key_pem", files_ / "carrier.key"},
      {"cert_pem", files_ / "carrier.crt"},
      {"log", files_ / "carrier.log"},
      {"ready", files_ / "carrier.ready"},
      {"carrier_path", "/carrier"},
      {"udp_target", Json::array({std::string(kServerIp), 51820})},
      {"carrier_drop", 1},
      {"carrier_drop_after", 300},
      {"carrier_stall", 2},
      {"carrier_stall_after", 1500},
  };
  write_file(files_ / "carrier.json", carrier_config.dump());
  Process carrier = server_.spawn({"node", QORV_TEST_BACKEND, files_ / "carrier.json"});
  ASSERT_TRUE(wait_for_files({files_ / "carrier.ready"}, kPatienceTries)) << carrier.output();

  // 4 MiB whose digest the server side writes down.
  Process blob = server_.spawn(
      {"node", "-e",
       "const b = Buffer.alloc(4 << 20); for (let i = 0; i < b.length; i++) b[i] = (i * 7 + (i >> 11)) & 255;"
       "require('fs').writeFileSync('" + (files_ / "blob.sha256") + "', require('crypto').createHash('sha256').update(b).digest('hex'));"
       "require('http').createServer((q, r) => r.end(b)).listen(8081, '" + std::string(kBehind) + "')"});

  const std::string api_host(qorv::build_config::backend_host_api);
  const std::string catalog_host(qorv::build_config::backend_host_catalog);
  const std::string session_host(qorv::build_config::backend_host_session);
  hosts_.reset();
  hosts_.emplace("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + api_host + " " + catalog_host + " " + session_host +
                                   "\n" + std::string(kServerIp) + " " + carrier_host + "\n");
  Json hop = {{"role", "exit"},        {"endpoint", std::string(kServerIp) + ":51820"},
              {"pubkey", server_pub_}, {"allowed_ips", Json::array({"0.0.0.0/0"})},
              {"transport", "udp"},    {"psk_mode", "none"},
              {"keepalive", 25},       {"carrier", {{"url", "wss://" + carrier_host + ":8443/carrier"}}}};
  start_backend({{"hops", Json::array({hop})}});
  ASSERT_EQ(sh("nft add table inet blockudp && "
               "nft add chain inet blockudp out '{ type filter hook output priority 0; }' && "
               "nft add rule inet blockudp out ip daddr " + std::string(kServerIp) + " udp dport 51820 drop")
                .exit_code,
            0);
  ::mkdir(kConnectState.c_str(), 0700);
  write_file(kConnectState + "/settings.json", R"({"kill_switch":true})", 0600);

  Process daemon = start_daemon();
  wait_for_control_socket();
  const std::string before = host_view();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first connect" : "second connect");
    auto connect = ctl({"connect", "de-fra"});
    ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
    EXPECT_NE(run_text({"nft", "list", "table", "inet", "qorv"}).find("\"qorvd0\""), std::string::npos);
    EXPECT_NE(run_text({"ip", "rule", "show"}).find("lookup 1711279990"), std::string::npos);
    EXPECT_TRUE(reaches_behind()) << daemon.output() << read_file(files_ / "carrier.log") << read_file(files_ / "engine.log");
    if (round == 0) {
      auto digest = sh("curl -s --noproxy '*' --max-time 60 http://" + std::string(kBehind) + ":8081/ | sha256sum");
      EXPECT_EQ(digest.out.substr(0, 64), read_file(files_ / "blob.sha256")) << daemon.output();
      const std::string log = read_file(files_ / "carrier.log");
      EXPECT_NE(log.find("\"DROP\""), std::string::npos) << log;
      EXPECT_NE(log.find("\"connection\":2"), std::string::npos) << "no second leg: " << log;
      // The second leg fell silent: its standby, dialed while it was held,
      // took over, and nothing else was dialed.
      EXPECT_NE(log.find("\"STALL\""), std::string::npos) << log;
      EXPECT_NE(log.find("\"connection\":3"), std::string::npos) << "no standby leg: " << log;
      EXPECT_EQ(log.find("\"connection\":4"), std::string::npos) << log;
      const std::string out = daemon.output();
      const auto stall = out.find("carrier: leg standby");
      EXPECT_NE(stall, std::string::npos) << out;
      EXPECT_NE(out.find("carrier: leg promote", stall), std::string::npos) << out;
    }
    auto disconnect = ctl({"disconnect"});
    EXPECT_EQ(disconnect.exit_code, 0) << disconnect.out << disconnect.err;
    EXPECT_EQ(host_view(), before) << daemon.output();
  }
  // The second attach knew that UDP does not get through here and opened
  // the carrier road first.
  const std::string out = daemon.output();
  const auto second = out.find("qlink runtime: hop", out.find("qlink runtime: hop") + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_NE(out.find("udp_policed=true", second), std::string::npos) << out;
  EXPECT_LT(out.find("qlink: open kind=cdn", second), out.find("qlink: open kind=udp", second)) << out;
  // Both connects asked for the carrier; the second, knowing UDP policed
  // here, for a WebSocket carrier and forwarding too.
  EXPECT_EQ(connect_carrier_caps(read_file(files_ / "vouchers.log")),
            (std::vector<std::string>{"carrier_race_v1", "carrier_race_v1 carrier_ws_v1 fwd_v1"}))
      << read_file(files_ / "vouchers.log");
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

}  // namespace

namespace {

// A catalogue that holds cdn roads for this client keeps a session whose
// exit hop names a carrier on its plain UDP endpoint: no road is attached
// (nothing listens at the carrier's address either).
TEST_F(DaemonConnect, ACatalogueHoldOnCdnRoadsKeepsACarrierSessionOnItsEndpoint) {
  Json catalog = qorv::core::parse_strict(read_file(files_ / "catalog.json")).value();
  catalog["engine_hold"] = Json::array({"desktop:qlinkcdn:0-4294967295"});
  write_file(files_ / "catalog.json", catalog.dump());
  Json hop = {{"role", "exit"},        {"endpoint", std::string(kServerIp) + ":51820"},
              {"pubkey", server_pub_}, {"allowed_ips", Json::array({"0.0.0.0/0"})},
              {"transport", "udp"},    {"psk_mode", "none"},
              {"keepalive", 25},       {"carrier", {{"url", "wss://carrier.test.example:8443/carrier"}}}};
  start_backend({{"hops", Json::array({hop})}});

  Process daemon = start_daemon();
  wait_for_control_socket();
  auto connect = ctl({"connect", "de-fra"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  EXPECT_TRUE(reaches_behind()) << daemon.output();
  const std::string out = daemon.output();
  EXPECT_EQ(out.find("qlink runtime: hop"), std::string::npos) << out;
  EXPECT_EQ(out.find("qlink: not attached"), std::string::npos) << out;
  EXPECT_EQ(ctl({"disconnect"}).exit_code, 0);
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

// An account whose carrier allowance is used up does not ask the backend
// for the carrier.
TEST_F(DaemonConnect, AnExhaustedCarrierAllowanceLeavesTheCarrierUnasked) {
  backend_config_["me_carrier"] = {{"state", "exhausted"}, {"resets_at", std::time(nullptr) + 86400}};
  start_backend();
  Process daemon = start_daemon();
  auto me = qorv::service::testing::control_request("/run/qorv/qorv.sock", R"("GetMe")");
  ASSERT_TRUE(me.is_object() && me.contains("Me")) << me.dump() << daemon.output();
  auto connect = ctl({"connect", "de-fra"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  EXPECT_EQ(ctl({"disconnect"}).exit_code, 0);
  EXPECT_EQ(connect_carrier_caps(read_file(files_ / "vouchers.log")), std::vector<std::string>{""});
  EXPECT_NE(daemon.output().find("carrier not asked single_hop=true"), std::string::npos) << daemon.output();
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

}  // namespace

namespace {

// A session with every extension of the engine on: the server asks for the
// header mask, the v2 trailer and the post-quantum key, and publishes a port
// set that the session's port rotation dials into. The server is our engine
// on 51820; its namespace hands every band port to that port, so answers
// leave from the port the client dialled.
class DaemonExtensions : public DaemonUpkeep {
 protected:
  void SetUp() override {
    DaemonUpkeep::SetUp();
    const std::string f = files_.path();
    const std::string key_hex = read_file(files_ / "server.conf").substr(0, read_file(files_ / "server.conf").find('\n'));
    write_file(files_ / "server.conf", key_hex + "\nlisten_port=51820\nadvertised_ports=51820,10001-10004\n"
                                                 "obfuscation=required\nrotation_ready=true\npq_psk=respond\n");
    ASSERT_EQ(server_.sh("nft add table ip bands && nft add chain ip bands pre "
                         "'{ type nat hook prerouting priority dstnat; }' && "
                         "nft add rule ip bands pre udp dport '{ 10000-14999, 25000-29999, 30000-34999, "
                         "50000-52999, 54000-57999 }' redirect to :51820")
                  .exit_code,
              0);
    // As the usual hook, with a status file the test asks for with SIGUSR1.
    std::string hook = read_file(files_ / "connect-hook.sh");
    const std::string ready = "--ready-file " + f + "/engine.ready";
    hook.replace(hook.find(ready), ready.size(), ready + " --status-file " + f + "/engine.status");
    write_file(files_ / "connect-hook.sh", hook);

    Json catalog = qorv::core::parse_strict(read_file(files_ / "catalog.json")).value();
    catalog["markets"] = {{"XQ", {{"obfuscation", "required"}, {"pq_psk", true}}}};
    write_file(files_ / "catalog.json", catalog.dump());
    ::mkdir(kConnectState.c_str(), 0700);
    write_file(kConnectState + "/settings.json", R"({"region":"XQ"})", 0600);
    Json hop = {{"role", "exit"},         {"endpoint", std::string(kServerIp) + ":51820"},
                {"pubkey", server_pub_},  {"allowed_ips", Json::array({"0.0.0.0/0"})},
                {"transport", "udp"},     {"psk_mode", "pq-v1"},
                {"keepalive", 25},        {"header_mask", true},
                {"trailer_v2", true},     {"wide_dial", true}};
    start_backend({{"hops", Json::array({hop})}});

    // Datagrams between this namespace and the server, counted both ways,
    // and those of them that start with a plain WireGuard header: a type
    // of 1 to 4 and three zero bytes.
    const std::string to = "ip daddr " + std::string(kServerIp) + " meta l4proto udp ";
    const std::string from = "ip saddr " + std::string(kServerIp) + " meta l4proto udp ";
    const std::string plain = "@ih,0,8 '{ 1, 2, 3, 4 }' @ih,8,24 0 counter comment plain";
    ASSERT_EQ(sh("nft add table inet wire && "
                 "nft add chain inet wire out '{ type filter hook output priority 0; }' && "
                 "nft add chain inet wire in '{ type filter hook input priority 0; }' && "
                 "nft add rule inet wire out " + to + plain + " && nft add rule inet wire in " + from + plain +
                 " && nft add rule inet wire out " + to + "counter comment tunnel && "
                 "nft add rule inet wire in " + from + "counter comment tunnel")
                  .exit_code,
              0);
    blob_ = server_.spawn(
        {"node", "-e",
         "const b = Buffer.alloc(4 << 20); for (let i = 0; i < b.length; i++) b[i] = (i * 7 + (i >> 11)) & 255;"
         "require('fs').writeFileSync('" + (files_ / "blob.sha256") + "', require('crypto').createHash('sha256').update(b).digest('hex'));"
         "require('http').createServer((q, r) => r.end(b)).listen(8081, '" + std::string(kBehind) + "')"});
  }
  // The packets of the counters named `comment`, summed.
  std::uint64_t counted(const std::string& comment) {
    std::uint64_t total = 0;
    std::istringstream lines(run_text({"nft", "list", "table", "inet", "wire"}));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("counter packets ");
      if (at == std::string::npos || !line.ends_with("comment \"" + comment + "\"")) continue;
      total += std::stoull(line.substr(at + 16));
    }
    return total;
  }
  // The server engine's get reply.
  std::string server_status() {
    const std::string file = files_ / "engine.status";
    ::unlink(file.c_str());
    const pid_t pid = std::stoi(read_file(files_ / "engine.pid"));
    if (::kill(pid, SIGUSR1) != 0) return "";
    for (int i = 0; i < 100 && ::access(file.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(50ms);
    return std::filesystem::exists(file) ? read_file(file) : std::string();
  }
  static std::uint64_t number(const std::string& status, const std::string& key) {
    const auto at = status.find("\n" + key + "=");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + key.size() + 2));
  }
  // The server port of the newest tunnel datagram this namespace sent.
  static std::optional<std::uint16_t> server_port(UplinkCapture& capture) {
    const std::string to = " > " + std::string(kServerIp) + ":";
    auto packets = capture.packets();
    for (auto it = packets.rbegin(); it != packets.rend(); ++it)
      if (it->starts_with("udp ") && it->find(to) != std::string::npos)
        return static_cast<std::uint16_t>(std::stoi(it->substr(it->find(to) + to.size())));
    return std::nullopt;
  }
  bool transfer_checks_out() {
    auto digest = sh("curl -s --noproxy '*' --max-time 60 http://" + std::string(kBehind) + ":8081/ | sha256sum");
    return digest.out.substr(0, 64) == read_file(files_ / "blob.sha256");
  }

  Process blob_;
};

TEST_F(DaemonExtensions, MaskTrailerAndPostQuantumKeyCarryASessionThroughAFlapAndAPortBlock) {
  UplinkCapture capture(link_.local_if);
  ASSERT_TRUE(capture.ok());
  Process daemon = start_daemon();
  wait_socket();
  auto connect = ctl({"connect", "de-fra"});
  ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
  ASSERT_TRUE(reaches_behind()) << daemon.output() << read_file(files_ / "engine.log") << server_status();
  EXPECT_TRUE(transfer_checks_out()) << daemon.output();

  // Both ends run the post-quantum key and exchange ledgers.
  std::string json, server;
  for (int i = 0; i < 100; ++i) {
    json = qorv::service::testing::control_request("/run/qorv/qorv.sock", R"("GetStatus")").dump();
    server = server_status();
    if (json.find("\"pq_state\":\"on\"") != std::string::npos && server.find("\npq_state=on\n") != std::string::npos &&
        number(server, "rx_ledgers") > 0 && number(server, "tx_ledgers") > 0)
      break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(json.find("\"pq_state\":\"on\""), std::string::npos) << json;
  EXPECT_NE(server.find("\npq_state=on\n"), std::string::npos) << server;
  EXPECT_GT(number(server, "rx_ledgers"), 0u) << server;
  EXPECT_GT(number(server, "tx_ledgers"), 0u) << server;
  // The session's first initiation dialed a random port of the default
  // bands before it fell back to the home port.
  bool dialed_away = false;
  for (const auto& p : capture.packets())
    dialed_away = dialed_away || (p.starts_with("udp ") && p.find(" > " + std::string(kServerIp) + ":") != std::string::npos &&
                                  !p.ends_with(":51820"));
  EXPECT_TRUE(dialed_away) << "no rotation dial";

  // The uplink goes away and comes back: the engine roams, forgets the
  // ports it learnt on the old network and dials the server's port set
  // again, and the session carries on.
  Subscriber events;
  ASSERT_TRUE(events.ok());
  const std::size_t before_flap = capture.packets().size();
  ASSERT_EQ(sh("ip link set " + link_.local_if + " down").exit_code, 0);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(sh("ip link set " + link_.local_if + " up").exit_code, 0);
  EXPECT_TRUE(events.wait_for(ServiceEvent(ev::State{SessionPhase::of(Kind::Connected)}), 30s))
      << events.seen() << daemon.output();
  ASSERT_TRUE(reaches_behind(30s)) << daemon.output() << read_file(files_ / "engine.log");
  const auto after_flap = server_port(capture);
  ASSERT_TRUE(after_flap);

  // The port the session uses is blocked on the way out: rotation rescues
  // the session onto another port of the server's set while traffic runs.
  ASSERT_EQ(sh("nft add table inet blockport && "
               "nft add chain inet blockport out '{ type filter hook output priority -10; }' && "
               "nft add rule inet blockport out ip daddr " + std::string(kServerIp) + " udp dport " +
               std::to_string(*after_flap) + " drop")
                .exit_code,
            0);
  Process traffic({"ping", "-q", "-i", "0.2", std::string(kBehind)});
  std::optional<std::uint16_t> rescued;
  for (int i = 0; i < 300 && (!rescued || *rescued == *after_flap); ++i) {
    std::this_thread::sleep_for(200ms);
    rescued = server_port(capture);
  }
  traffic.stop(SIGINT);
  ASSERT_TRUE(rescued);
  EXPECT_NE(*rescued, *after_flap) << daemon.output();
  EXPECT_TRUE(reaches_behind(30s)) << daemon.output() << server_status();
  EXPECT_TRUE(transfer_checks_out()) << daemon.output();
  // Still the live session: back to connected once its next handshake is
  // seen (the health verdict may call it degraded after the changes).
  std::string state;
  for (int i = 0; i < 150 && !state.starts_with("state: connected") && !state.starts_with("state: degraded"); ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    state = ctl({"status"}).out;
  }
  EXPECT_TRUE(state.starts_with("state: connected") || state.starts_with("state: degraded")) << state << daemon.output();
  // Since the flap the rotation dialed away from the home port again.
  bool dialed_again = false;
  const auto packets = capture.packets();
  for (std::size_t i = before_flap; i < packets.size(); ++i)
    dialed_again = dialed_again || (packets[i].find(" > " + std::string(kServerIp) + ":") != std::string::npos &&
                                    !packets[i].ends_with(":51820"));
  EXPECT_TRUE(dialed_again) << daemon.output();

  // Nothing on the wire, either way and at any point, showed a plain header.
  EXPECT_GT(counted("tunnel"), 100u);
  EXPECT_EQ(counted("plain"), 0u) << run_text({"nft", "list", "table", "inet", "wire"});
  EXPECT_EQ(ctl({"disconnect"}).exit_code, 0);
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
}

// `qorvctl --json status`'s uptime_secs; none when it is null or missing.
std::optional<std::uint64_t> uptime_of(const std::string& json) {
  auto parsed = qorv::core::parse_strict(json.substr(0, json.find('\n')));
  if (!parsed || !parsed->is_object() || !parsed->contains("uptime_secs")) return std::nullopt;
  const Json& v = (*parsed)["uptime_secs"];
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

// The lines of the daemon's output that hold `text`.
std::string lines_with(const std::string& out, std::string_view text) {
  std::string found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find(text) != std::string::npos) found += line + "\n";
  return found;
}

// A daemon whose session to de-fra is Connected and carries traffic.
class DaemonRecovery : public DaemonUpkeep {
 protected:
  Process connected_daemon() {
    Process daemon = start_daemon();
    wait_socket();
    auto connect = ctl({"connect", "de-fra"});
    EXPECT_EQ(connect.exit_code, 0) << connect.out << connect.err << daemon.output();
    EXPECT_TRUE(reaches_behind()) << daemon.output();
    EXPECT_TRUE(wait_state("state: connected", 10s).starts_with("state: connected")) << daemon.output();
    return daemon;
  }
  // Drops (or stops dropping) the server's datagrams on their way in.
  void drop_server_datagrams(bool drop) {
    const std::string script =
        drop ? "nft add table inet drop_server && nft add chain inet drop_server in "
               "'{ type filter hook input priority -10; }' && "
               "nft add rule inet drop_server in ip saddr " + std::string(kServerIp) + " udp sport 51820 drop"
             : "nft delete table inet drop_server";
    ASSERT_EQ(sh(script).exit_code, 0);
  }
};

// Uptime is there from the live connection on, and it grows; the stop
// removes the control socket.
TEST_F(DaemonRecovery, UptimeOfAConnectedSessionIsShownAndGrows) {
  Process daemon = connected_daemon();
  if (HasFailure()) return;
  const auto first = uptime_of(ctl({"--json", "status"}).out);
  ASSERT_TRUE(first) << ctl({"--json", "status"}).out;
  std::optional<std::uint64_t> later;
  for (int i = 0; i < 100 && !(later && *later > *first); ++i) {
    std::this_thread::sleep_for(100ms);
    later = uptime_of(ctl({"--json", "status"}).out);
  }
  ASSERT_TRUE(later);
  EXPECT_GT(*later, *first);
  EXPECT_NE(ctl({"status"}).out.find("uptime: "), std::string::npos);
  EXPECT_NE(ctl({"diag"}).out.find("uptime_secs: "), std::string::npos);
  EXPECT_EQ(ctl({"diag"}).out.find("uptime_secs: 0\n"), std::string::npos);
  EXPECT_NE(ctl({"diag"}).out.find("\nlocation: de-fra\n"), std::string::npos) << "the bundle names where it aims";
  // A stopped daemon leaves no socket behind: qorvctl says it is not
  // running.
  EXPECT_EQ(daemon.stop(SIGINT), 0) << daemon.output();
  EXPECT_NE(::access("/run/qorv/qorv.sock", F_OK), 0);
  auto after = ctl({"status"});
  EXPECT_EQ(after.exit_code, 3);
  EXPECT_EQ(after.err, "qorvctl: qorv-service is not running (no socket at /run/qorv/qorv.sock)\n");
}

// Another program deletes qorvd0 under a session with the kill switch on:
// the engine's fatal TUN error goes through the log, the session never
// shows itself connected without a device, it reconnects in place and
// traffic passes again; nothing tries to route into the missing device.
// The new device deleted at once again ends the session with
// ne.no_tun_fd, the kill switch still holding.
TEST_F(DaemonRecovery, ADeletedTunnelDeviceReconnectsInPlaceThenFailsWhenLostAgain) {
  ::mkdir(kConnectState.c_str(), 0700);
  write_file(kConnectState + "/settings.json", R"({"kill_switch":true})", 0600);
  Process daemon = connected_daemon();
  if (HasFailure()) return;
  const unsigned old_index = ::if_nametoindex("qorvd0");

  ASSERT_EQ(sh("ip link del qorvd0").exit_code, 0);
  // Until the session's next pass the status may still say connected;
  // then it does not, until a new device is up.
  std::string left;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    left = ctl({"status"}).out;
  } while (left.starts_with("state: connected") && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(left.starts_with("state: connected")) << left << daemon.output();
  const std::string back = wait_state("state: connected", 30s);
  ASSERT_TRUE(back.starts_with("state: connected")) << back << daemon.output();
  const unsigned new_index = ::if_nametoindex("qorvd0");
  EXPECT_NE(new_index, 0u);
  EXPECT_NE(new_index, old_index);
  EXPECT_TRUE(reaches_behind()) << daemon.output();

  ASSERT_EQ(sh("ip link del qorvd0").exit_code, 0);
  const std::string failed = wait_state("state: failed", 10s);
  EXPECT_TRUE(failed.starts_with("state: failed (ne.no_tun_fd)")) << failed << daemon.output();
  EXPECT_FALSE(reaches_behind(0s));
  EXPECT_EQ(run({"nft", "list", "table", "inet", "qorv"}).exit_code, 0) << "the kill switch holds";

  const std::string out = daemon.output();
  const std::string fatal = lines_with(out, "Fatal read error on tun interface");
  // One line per loss, however many of the engine's workers met it.
  EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 2) << out;
  EXPECT_EQ(fatal, lines_with(fatal, "ERROR")) << "an engine line outside the log: " << fatal;
  // The log tells the session's edges: connected, ended to reconnect in
  // place, connected again, ended by the second loss.
  const std::string edges = lines_with(lines_with(out, " INFO  [APP] qorv_service: session "), "location=de-fra");
  const std::regex edge_lines(R"([^\n]*session connected location=de-fra [^\n]*\n)"
                              R"([^\n]*session ended location=de-fra reason=reconnecting\n)"
                              R"([^\n]*session connected location=de-fra [^\n]*\n)"
                              R"([^\n]*session ended location=de-fra reason=ne.no_tun_fd\n)");
  EXPECT_TRUE(std::regex_match(edges, edge_lines)) << edges;
  EXPECT_EQ(lines_with(out, "putting it back failed"), "") << out;
  daemon.stop(SIGINT);
}

// `qorvctl dns reset` during a session: the host's own resolv.conf comes
// back for a moment, the integrity watcher puts the session's back within
// two seconds and says so, and the disconnect still restores the host's.
TEST_F(DaemonRecovery, ADnsResetDuringTheSessionIsPutBackAndLogged) {
  const std::string own = read_file("/etc/resolv.conf");
  Process daemon = start_daemon();
  wait_socket();
  ASSERT_EQ(ctl({"connect", "de-fra"}).exit_code, 0) << daemon.output();
  const std::string session_dns = read_file("/etc/resolv.conf");
  ASSERT_NE(session_dns.find("100.64.0.53"), std::string::npos) << session_dns;

  // The reset put the host's own file back; the daemon's watch may already
  // have put the session's back in turn, so only the reset's own word is
  // read here.
  auto reset = run({QORVCTL_BIN, "dns", "reset"});
  ASSERT_EQ(reset.exit_code, 0) << reset.out << reset.err;
  ASSERT_EQ(reset.out, "dns restored\n") << reset.err;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (read_file("/etc/resolv.conf") != session_dns && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file("/etc/resolv.conf"), session_dns) << daemon.output();
  std::string logged;
  for (int i = 0; i < 50 && logged.empty(); ++i) {
    logged = lines_with(lines_with(daemon.output(), "it is back"), "our DNS");
    if (logged.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(logged, "") << daemon.output();

  EXPECT_EQ(ctl({"disconnect"}).exit_code, 0);
  EXPECT_EQ(read_file("/etc/resolv.conf"), own);
  daemon.stop(SIGINT);
}

// The server's datagrams are dropped for 40 s while we keep sending: the
// session shows the verdict of a path that answers nothing (not an MTU
// blackhole), and once the server is heard again it is Connected within
// 10 s.
TEST_F(DaemonRecovery, AServerSilentFor40SecondsIsBlockedThenConnectedAgain) {
  Process daemon = connected_daemon();
  if (HasFailure()) return;
  Subscriber events;
  ASSERT_TRUE(events.ok());
  Process traffic({"ping", "-q", "-i", "0.2", std::string(kBehind)});
  drop_server_datagrams(true);
  const auto dropped_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(events.wait_for(ServiceEvent(ev::Verdict{ReasonCode::NetBlockedAfterHandshake}), 38s))
      << events.seen() << daemon.output();
  std::this_thread::sleep_until(dropped_at + 40s);
  const std::string silent = ctl({"status"}).out;
  EXPECT_TRUE(silent.starts_with("state: blocked (net.blocked_after_handshake)")) << silent;
  drop_server_datagrams(false);
  const std::string status = wait_state("state: connected", 10s);
  EXPECT_TRUE(status.starts_with("state: connected")) << status << events.seen() << daemon.output();
  EXPECT_EQ(events.seen().find("net.mtu_blackhole"), std::string::npos) << events.seen();
  EXPECT_TRUE(reaches_behind()) << daemon.output();
  traffic.stop(SIGINT);
  daemon.stop(SIGINT);
}

// Two losses of carrier and one administrative down and up of the uplink
// within a minute: the session ends in a working tunnel again, within
// 30 s of the last flap.
TEST_F(DaemonRecovery, AFlappingUplinkEndsInAWorkingTunnel) {
  Process daemon = connected_daemon();
  if (HasFailure()) return;
  Process traffic({"ping", "-q", "-i", "0.5", std::string(kBehind)});
  auto flap = [&](const std::string& down, const std::string& up) {
    ASSERT_EQ(sh(down).exit_code, 0);
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(sh(up).exit_code, 0);
    std::this_thread::sleep_for(8s);
  };
  // The server's end of the link going down takes our carrier away.
  const std::string peer = "ip netns exec " + server_.name() + " ip link set eth0 ";
  flap(peer + "down", peer + "up");
  flap(peer + "down", peer + "up");
  flap("ip link set " + link_.local_if + " down", "ip link set " + link_.local_if + " up");
  const std::string status = wait_state("state: connected", 30s);
  EXPECT_TRUE(status.starts_with("state: connected")) << status << daemon.output();
  EXPECT_TRUE(reaches_behind(30s)) << daemon.output();
  traffic.stop(SIGINT);
  daemon.stop(SIGINT);
}

}  // namespace

namespace {

// A session whose server writes its status on SIGUSR1, so that a test can
// count the ledgers it has sent: the rounds of the session's loss rules.
class DaemonSteadyLink : public DaemonRecovery {
 protected:
  void SetUp() override {
    DaemonRecovery::SetUp();
    if (HasFatalFailure()) return;
    std::string hook = read_file(files_ / "connect-hook.sh");
    const auto at = hook.find(" --ready-file ");
    ASSERT_NE(at, std::string::npos) << hook;
    hook.insert(at, " --status-file " + (files_ / "engine.status"));
    write_file(files_ / "connect-hook.sh", hook);
  }
  // The ledgers the server has sent to the session so far; none when its
  // status could not be read.
  std::optional<std::uint64_t> server_ledgers() {
    const std::string path = files_ / "engine.status";
    ::unlink(path.c_str());
    const std::string pid = read_file(files_ / "engine.pid");
    if (pid.empty() || ::kill(std::stoi(pid), SIGUSR1) != 0) return std::nullopt;
    if (!wait_for_files({path}, kPatienceTries)) return std::nullopt;
    const std::string status = read_file(path);
    const auto at = status.find("\ntx_ledgers=");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(status.substr(at + 12));
  }
  // Keeps the session's traffic going until the server has sent `rounds`
  // more ledgers, or until `event` arrives; true when it did.
  bool seen_within_ledgers(Subscriber& events, const ServiceEvent& event, std::uint64_t rounds) {
    const auto first = server_ledgers();
    if (!first) {
      ADD_FAILURE() << "the server's status could not be read";
      return false;
    }
    std::uint64_t seen = *first;
    auto progress_at = std::chrono::steady_clock::now();
    while (seen < *first + rounds) {
      if (events.wait_for(event, 2s)) return true;
      const auto now = server_ledgers();
      if (!now) {
        ADD_FAILURE() << "the server's status could not be read";
        return false;
      }
      if (*now > seen) progress_at = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - progress_at > kPatience) {
        ADD_FAILURE() << "the server sends no more ledgers (" << seen << ")";
        return false;
      }
      seen = *now;
    }
    return false;
  }
  // Cuts the server off both ways (or ends the cut): nothing of the session
  // reaches it, nothing of it reaches us.
  void cut_server_off(bool cut) {
    drop_server_datagrams(cut);
    const std::string script = cut ? "nft add table inet cut && nft add chain inet cut in "
                                     "'{ type filter hook input priority -10; }' && "
                                     "nft add rule inet cut in udp dport 51820 drop"
                                   : "nft delete table inet cut";
    ASSERT_EQ(server_.sh(script).exit_code, 0);
  }
};

// Steady traffic over a clean link for 32 of the server's ledgers, about
// two minutes: the loss rules weigh every one of them, and none calls the
// link degraded.
TEST_F(DaemonSteadyLink, ACleanLinkWithSteadyTrafficStaysConnected) {
  Process daemon = connected_daemon();
  if (HasFailure()) return;
  Subscriber events;
  ASSERT_TRUE(events.ok());
  Process traffic({"ping", "-q", "-i", "0.02", std::string(kBehind)});
  EXPECT_FALSE(seen_within_ledgers(events, ServiceEvent(ev::Verdict{ReasonCode::NetDegraded}), 32))
      << events.seen() << daemon.output();
  EXPECT_EQ(events.seen().find("degraded"), std::string::npos) << events.seen();
  EXPECT_EQ(events.seen().find("blocked"), std::string::npos) << events.seen();
  const std::string status = ctl({"status"}).out;
  EXPECT_TRUE(status.starts_with("state: connected")) << status;
  traffic.stop(SIGINT);
  daemon.stop(SIGINT);
}

// The server cut off both ways for 40 s under steady traffic: blocked while
// it is, Connected again once it answers, and Connected it stays for 16 of
// the server's ledgers: what went missing during the cut weighs on no
// later verdict.
TEST_F(DaemonSteadyLink, AServerCutOffAndBackIsConnectedAgainAndStaysSo) {
  Process daemon = connected_daemon();
  if (HasFailure()) return;
  Subscriber events;
  ASSERT_TRUE(events.ok());
  Process traffic({"ping", "-q", "-i", "0.05", std::string(kBehind)});
  cut_server_off(true);
  const auto cut_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(events.wait_for(
      ServiceEvent(ev::State{SessionPhase::with_code(Kind::Blocked, ReasonCode::NetBlockedAfterHandshake)}),
      kPatience))
      << events.seen() << daemon.output();
  std::this_thread::sleep_until(cut_at + 40s);
  cut_server_off(false);
  // Connected again: the first such state after the blocked one (the
  // subscription began with a replay of the connect's states).
  const std::string blocked = qorv::proto::to_text(
      ServiceEvent(ev::State{SessionPhase::with_code(Kind::Blocked, ReasonCode::NetBlockedAfterHandshake)}));
  const std::string connected = qorv::proto::to_text(ServiceEvent(ev::State{SessionPhase::of(Kind::Connected)}));
  std::size_t back = std::string::npos;
  ASSERT_TRUE(wait_until([&] {
    // Reads what comes for a second: a stopping state never does here.
    events.wait_for(ServiceEvent(ev::State{SessionPhase::of(Kind::Stopping)}), 1s);
    const std::string seen = events.seen();
    const auto at = seen.find(connected, seen.find(blocked));
    if (at != std::string::npos) back = at + connected.size();
    return back != std::string::npos;
  })) << events.seen() << daemon.output();
  EXPECT_FALSE(seen_within_ledgers(events, ServiceEvent(ev::Verdict{ReasonCode::NetDegraded}), 16))
      << events.seen() << daemon.output();
  const std::string after = events.seen().substr(back);
  EXPECT_EQ(after.find("degraded"), std::string::npos) << after;
  EXPECT_EQ(after.find("blocked"), std::string::npos) << after;
  const std::string status = ctl({"status"}).out;
  EXPECT_TRUE(status.starts_with("state: connected")) << status;
  traffic.stop(SIGINT);
  daemon.stop(SIGINT);
}

}  // namespace
