// The multipath link on real sockets: a client engine with two UDP roads and
// a TCP road to a server engine. The TCP road is the least road the test
// needs in place of the carrier roads: on the link's open request a shim
// takes the engine's datagrams on a loopback UDP socket and carries them,
// length-prefixed, over a TCP connection to a relay beside the server
// engine. nft drops UDP to the server and the link moves to TCP; UDP comes
// back and the link returns to it, while a checksummed transfer runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "datapath/traffic.hpp"
#include "device/test_util.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/qlink_device.hpp"

using namespace qorv::quantum;
using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;
using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Moves datagrams between a UDP socket and a TCP stream (2-byte length,
// then the datagram) until either side ends or `stop` is set. `udp_to`
// (none: the source of the first datagram read) is where stream frames go.
void pump(int udp, int tcp, std::optional<sockaddr_in> udp_to, const std::atomic<bool>& stop,
          std::atomic<std::uint64_t>* carried = nullptr) {
  std::vector<std::uint8_t> buf(65536);
  while (!stop) {
    pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    if (p[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp, buf.data() + 2, buf.size() - 2, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        if (!udp_to) udp_to = from;
        buf[0] = static_cast<std::uint8_t>(n >> 8);
        buf[1] = static_cast<std::uint8_t>(n);
        // A road the link closed ends this pump; it must not end the test program with SIGPIPE.
        if (!qorv::core::write_all(tcp, std::span(buf.data(), static_cast<std::size_t>(n) + 2),
                                   qorv::core::BrokenPipe::error))
          return;
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint8_t head[2];
      if (!read_exact(tcp, head, 2)) return;
      std::size_t n = (std::size_t{head[0]} << 8) | head[1];
      if (!read_exact(tcp, buf.data(), n)) return;
      if (udp_to) ::sendto(udp, buf.data(), n, 0, reinterpret_cast<const sockaddr*>(&*udp_to), sizeof *udp_to);
      if (carried) ++*carried;
    }
  }
}

// Beside the server engine: accepts the TCP road's connections and hands
// their datagrams to the engine's UDP port on loopback.
struct Relay {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> carried{0};  // datagrams handed to the server engine
  std::thread thread;
  std::vector<std::thread> conns;
  explicit Relay(const TestHost& host) {
    std::promise<void> ready;
    auto up = ready.get_future();
    thread = std::thread([this, &host, &ready] {
      EnterNetns in(host);
      qorv::core::UniqueFd ls(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(ls.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = v4("10.9.0.3", 8443);
      ::bind(ls.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(ls.get(), 8);
      ready.set_value();
      while (!stop) {
        pollfd p{ls.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto engine = v4("127.0.0.1", 51821);
        conns.emplace_back([this, c, u, engine] {
          pump(u, c, engine, stop, &carried);
          ::close(u);
          ::close(c);
        });
      }
    });
    up.wait();
  }
  ~Relay() {
    stop = true;
    thread.join();
    for (auto& t : conns) t.join();
  }
};

// The road layer of the test: takes the link's requests from its sink,
// opens and closes TCP shims, reports them, and ticks the link.
struct RoadDriver {
  DeviceHandle& handle;
  PeerId peer;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<RoadRequest> requests;
  std::atomic<bool> stop{false};
  std::atomic<int> opens{0};
  struct Shim {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };
  std::map<std::uint64_t, Shim> shims;
  std::thread thread;

  RoadDriver(DeviceHandle& h, PeerId id) : handle(h), peer(id) {
    thread = std::thread([this] { run(); });
  }
  ~RoadDriver() {
    stop = true;
    wake.notify_all();
    thread.join();
    for (auto& [id, s] : shims) close_shim(s);
  }
  RoadRequestSink sink() {
    return [this](const RoadRequest& r) {
      std::lock_guard lock(mutex);
      requests.push_back(r);
      wake.notify_all();
    };
  }
  static void close_shim(Shim& s) {
    *s.stop = true;
    if (s.thread.joinable()) s.thread.join();
  }
  void open(std::uint64_t road) {
    ++opens;
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto local = v4("127.0.0.1", 0);
    ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &len);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto server = v4("10.9.0.3", 8443);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(udp);
      ::close(tcp);
      qlink_report_roads(handle, peer, {{road, std::nullopt}});
      return;
    }
    Shim& s = shims[road];
    close_shim(s);
    s = Shim{};
    s.thread = std::thread([udp, tcp, flag = s.stop] {
      pump(udp, tcp, std::nullopt, *flag);
      ::close(udp);
      ::close(tcp);
    });
    SocketAddress at = *SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    qlink_report_roads(handle, peer, {{road, at}});
  }
  void run() {
    while (!stop) {
      std::deque<RoadRequest> work;
      {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, 50ms, [&] { return stop || !requests.empty(); });
        work.swap(requests);
      }
      for (const RoadRequest& r : work) {
        if (r.kind == RoadRequest::Kind::Open) open(r.road_id);
        if (r.kind == RoadRequest::Kind::Close)
          if (auto it = shims.find(r.road_id); it != shims.end()) close_shim(it->second);
      }
      (void)qlink_timer_tick(handle, peer);
    }
  }
};

// On the server host: port 51822 is a second UDP road to the engine's port
// 51821, and the empty chain "block" runs before that redirect.
void second_port_and_block_chain(const TestHost& srv) {
  EnterNetns in(srv);
  auto r = sh(R"(nft -f - <<'EOF'
table ip ml {
  chain block { type filter hook prerouting priority -300; policy accept; }
  chain ports { type nat hook prerouting priority dstnat; policy accept; udp dport 51822 redirect to :51821; }
}
EOF)");
  ASSERT_TRUE(r.ok()) << r.err;
}

// Sends a small UDP datagram to `to` every 20 ms from `ns` (nullptr: the
// test's own namespace) until stopped.
struct UdpStream {
  std::atomic<bool> stop{false};
  std::thread thread;
  UdpStream(const TestHost* ns, const char* ip, std::uint16_t port) {
    thread = std::thread([this, ns, ip, port] {
      std::optional<EnterNetns> in;
      if (ns) in.emplace(*ns);
      qorv::core::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      auto to = v4(ip, port);
      std::uint8_t payload[100]{};
      while (!stop) {
        ::sendto(s.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~UdpStream() {
    stop = true;
    thread.join();
  }
};

// A checksummed TCP transfer from the test's namespace to `ip` in `host`,
// a chunk every 20 ms, that goes on until finish(); leaving the scope ends
// it too.
struct RunningTransfer {
  std::atomic<bool> stop{false};
  std::future<Received> result;
  RunningTransfer(const TestHost& host, const char* ip)
      : result(std::async(std::launch::async, [this, &host, ip] {
          return tcp_transfer(&host, ip, nullptr, 0, 20ms, &stop);
        })) {}
  ~RunningTransfer() { stop = true; }
  Received finish() {
    stop = true;
    return result.get();
  }
};

std::vector<std::string> status_values(const std::string& status, const std::string& key) {
  std::vector<std::string> out;
  for (std::size_t at = status.find("\n" + key + "="); at != std::string::npos;
       at = status.find("\n" + key + "=", at + 1)) {
    std::size_t from = at + key.size() + 2;
    out.push_back(status.substr(from, status.find('\n', from) - from));
  }
  return out;
}

TEST(QlinkNs, DroppingUdpMovesToTcpAndBackWithATransferRunning) {
  TestHost srv("mpsrv");
  srv.connect("10.9.0.1/24", "10.9.0.2/24");
  ASSERT_TRUE(srv.sh("ip addr add 10.9.0.3/24 dev eth0").ok());
  Engine client, server;
  ASSERT_NO_FATAL_FAILURE(start_engine(server, &srv, "qs0", 51821, client, "", "10.100.0.1/32", "10.100.0.2/24", "",
                                       "rotation_ready=true\nobfuscation=auto\n"));
  ASSERT_NO_FATAL_FAILURE(second_port_and_block_chain(srv));
  Relay relay(srv);
  ASSERT_NO_FATAL_FAILURE(start_engine(client, nullptr, "qc0", 51820, server, "10.9.0.2:51821", "10.100.0.2/32",
                                       "10.100.0.1/24", "", "obfuscation=auto\n"));

  const PeerId id{PeerIdentity::Session, server.public_key};
  {
    RoadDriver driver(*client.handle, id);
    std::vector<QlinkRoad> roads = {{RoadKind::Udp, SocketAddress::parse("10.9.0.2:51821")},
                                    {RoadKind::Udp, SocketAddress::parse("10.9.0.2:51822")},
                                    {RoadKind::Tcp, SocketAddress::parse("10.9.0.3:8443")}};
    QlinkOptions options;
    options.seed = 7;
    auto [result, counts] = qlink_attach(*client.handle, id, roads, options, driver.sink());
    ASSERT_EQ(result, QlinkAttachResult::Attached);
    EXPECT_EQ(counts.attached, 3u);

    // Traffic for the search; a ping sent while it still tries its roads may
    // go unanswered, and what the search settles on is waited for below.
    (void)ping(nullptr, "10.100.0.2", 2);
    auto current = [&] { return status_value(client.status(), "qlink_current"); };
    // The search prefers udp. A handshake slower than the search's patience
    // for a silent road (a loaded machine, a sanitizer build) lets it settle
    // on tcp instead; a restart, as after a network change, searches again.
    auto settle_on_udp = [&] {
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 100 && current() != "udp"; ++i) std::this_thread::sleep_for(100ms);
        if (current() == "udp") return;
        QlinkRestart again;
        again.keep_policed = false;
        qlink_rebind(*client.handle, id, again);
        (void)ping(nullptr, "10.100.0.2", 2);  // traffic for the search to see answered
      }
    };
    settle_on_udp();
    ASSERT_EQ(current(), "udp") << client.status();
    const int opens_on_udp = driver.opens;

    // The transfer runs until both moves are done, however long they take.
    RunningTransfer transfer(srv, "10.100.0.2");
    std::this_thread::sleep_for(2s);

    ASSERT_TRUE(srv.sh("nft add rule ip ml block iifname eth0 udp dport '{ 51821, 51822 }' drop").ok());
    // A tcp road whose first challenge answer is later than its confirming
    // deadline (a loaded machine) fails, and is tried again a minute on.
    for (int i = 0; i < 900 && current() != "tcp"; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(current(), "tcp") << client.status();
    EXPECT_GT(driver.opens, opens_on_udp);
    // The transfer picks up over the TCP road (after its own retransmission
    // back-off).
    const std::uint64_t before = relay.carried;
    for (int i = 0; i < 200 && relay.carried - before < 200; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_GE(relay.carried - before, 200u);
    EXPECT_EQ(current(), "tcp");

    // UDP is back. Losing it started an hour's policed hold, which the
    // session's restart on a network change clears; the restarted search
    // prefers udp.
    ASSERT_TRUE(srv.sh("nft flush chain ip ml block").ok());
    QlinkRestart restart;
    restart.keep_policed = false;
    qlink_rebind(*client.handle, id, restart);
    settle_on_udp();
    ASSERT_EQ(current(), "udp") << client.status();

    Received got = transfer.finish();
    EXPECT_EQ(got.error, "");
    EXPECT_GT(got.chunks_sent, 0u);
    EXPECT_EQ(got.bytes, got.chunks_sent * kChunk);
    EXPECT_EQ(got.hash, expected_hash(got.chunks_sent));
    const std::string status = client.status();
    EXPECT_GE(std::stoi(status_value(status, "qlink_promotions")), 3) << status;
    qlink_detach(*client.handle, id);
  }
  for (auto* e : {&client, &server}) close_and_wait(e->handle);
}

// Only the uplink of the current road is lost: the server's data keeps
// arriving on it, so nothing but the server's ledgers (its count of packets
// received from the client) shows the loss. The link marks the road lossy and
// moves to the second UDP road.
TEST(QlinkNs, LedgerShowingTheUplinkLostMovesToTheOtherUdpRoad) {
  TestHost srv("mpled");
  srv.connect("10.9.0.1/24", "10.9.0.2/24");
  Engine client, server;
  ASSERT_NO_FATAL_FAILURE(start_engine(server, &srv, "qs1", 51821, client, "", "10.100.0.1/32", "10.100.0.2/24", "",
                                       "rotation_ready=true\nobfuscation=auto\n"));
  ASSERT_NO_FATAL_FAILURE(second_port_and_block_chain(srv));
  ASSERT_NO_FATAL_FAILURE(start_engine(client, nullptr, "qc1", 51820, server, "10.9.0.2:51821", "10.100.0.2/32",
                                       "10.100.0.1/24", "", "obfuscation=auto\n"));
  const PeerId id{PeerIdentity::Session, server.public_key};
  std::vector<QlinkRoad> roads = {{RoadKind::Udp, SocketAddress::parse("10.9.0.2:51821")},
                                  {RoadKind::Udp, SocketAddress::parse("10.9.0.2:51822")}};
  QlinkOptions options;
  options.seed = 11;
  auto [result, counts] = qlink_attach(*client.handle, id, roads, options, {});
  ASSERT_EQ(result, QlinkAttachResult::Attached);
  // Traffic for the search; a ping sent while it still tries its roads may
  // go unanswered, and what the search settles on is waited for below.
  (void)ping(nullptr, "10.100.0.2", 2);
  auto road_states = [&] { return status_values(client.status(), "qlink_road"); };
  // The search takes the first road; a handshake slower than its patience
  // for a silent road (a loaded machine, a sanitizer build) gives that road
  // up for the second, and a restart searches again.
  for (int round = 0; round < 5 && road_states().front() != "udp:current"; ++round) {
    for (int i = 0; i < 100 && road_states().front() != "udp:current"; ++i) std::this_thread::sleep_for(100ms);
    if (road_states().front() == "udp:current") break;
    QlinkRestart again;
    again.keep_policed = false;
    qlink_rebind(*client.handle, id, again);
    (void)ping(nullptr, "10.100.0.2", 2);  // traffic for the search to see answered
  }
  ASSERT_EQ(road_states().front(), "udp:current") << client.status();

  UdpStream down(&srv, "10.100.0.1", 9);
  UdpStream up(nullptr, "10.100.0.2", 9);
  // The server sends ledgers only once one of ours reached it; ours may
  // wait up to 5 s, longer when a slow handshake took the first turn. So
  // the uplink goes only once the server's first ledger is here.
  auto ledgers_in = [&] {
    const std::string n = status_value(client.status(), "rx_ledgers");
    return n.empty() ? 0 : std::stoull(n);
  };
  for (int i = 0; i < 600 && ledgers_in() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(ledgers_in(), 0u) << client.status();
  ASSERT_TRUE(srv.sh("nft add rule ip ml block iifname eth0 udp dport 51821 drop").ok());
  // Ledgers come at most 5 s apart while data flows: a baseline, then one
  // that shows the loss.
  for (int i = 0; i < 250 && road_states().back() != "udp:current"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(road_states().back(), "udp:current") << client.status();
  EXPECT_NE(road_states().front(), "udp:current");
  qlink_detach(*client.handle, id);
  for (auto* e : {&client, &server}) close_and_wait(e->handle);
}

}  // namespace
