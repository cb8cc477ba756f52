// The data path moving real traffic: two engines on TUN interfaces in two
// network namespaces joined by a veth pair, a TSO frame read from a TUN-like
// descriptor, a train of datagrams read in one go, and the listener's budget
// under a flood of junk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "datapath/packets.hpp"
#include "datapath/traffic.hpp"
#include "device/test_util.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/rx_pipeline.hpp"
#include "quorvane-quantum/device/status.hpp"

using namespace qorv::quantum;
using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;
using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

struct Offload {
  bool tun_offload;
  bool udp_gso;
  bool crypto_helper;  // each worker shares its batches' encryption with a helper thread
};

class EngineToEngine : public ::testing::TestWithParam<Offload> {
 protected:
  void SetUp() override {
    // Each test case runs in a process of its own, so the once-per-process
    // switches take effect here.
    if (!GetParam().tun_offload) setenv("QV_TUN_OFFLOAD", "0", 1);
    if (!GetParam().udp_gso) setenv("QV_GSO", "0", 1);
    setenv("QV_CRYPTO_HELPER", GetParam().crypto_helper ? "1" : "0", 1);
    b_host.emplace("b");
    b_host->connect("10.9.0.1/24", "10.9.0.2/24");
  }
  void TearDown() override {
    for (auto* e : {&a, &b}) close_and_wait(e->handle);
  }
  void start(const std::string& extra_a = {}, const std::string& extra_b = {}) {
    start_engine(a, nullptr, "qa0", 51820, b, "10.9.0.2:51821", "10.100.0.2/32", "10.100.0.1/24", extra_a);
    start_engine(b, &*b_host, "qb0", 51821, a, "10.9.0.1:51820", "10.100.0.1/32", "10.100.0.2/24", extra_b);
  }
  std::optional<TestHost> b_host;
  Engine a, b;
};

}  // namespace

TEST_P(EngineToEngine, HandshakePingAndTcpTransferBothWays) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(a.handle->lock()->read()->tun->queue->vnet_hdr, GetParam().tun_offload);

  EXPECT_EQ(ping(nullptr, "10.100.0.2", 3), 3);
  EXPECT_EQ(ping(&*b_host, "10.100.0.1", 3), 3);

  constexpr std::size_t kChunks = 512;  // 32 MiB each way
  const std::uint64_t want = expected_hash(kChunks);
  auto to_b = tcp_transfer(&*b_host, "10.100.0.2", nullptr, kChunks);
  EXPECT_EQ(to_b.error, "");
  EXPECT_EQ(to_b.bytes, kChunks * kChunk);
  EXPECT_EQ(to_b.hash, want);
  auto to_a = tcp_transfer(nullptr, "10.100.0.1", &*b_host, kChunks);
  EXPECT_EQ(to_a.error, "");
  EXPECT_EQ(to_a.bytes, kChunks * kChunk);
  EXPECT_EQ(to_a.hash, want);

  // The peers learned nothing but each other and counted the traffic.
  auto status = std::string(engine_write_status(*a.handle).view());
  EXPECT_NE(status.find("endpoint=10.9.0.2:51821"), std::string::npos) << status;
}

TEST_P(EngineToEngine, ThePeerWithoutEndpointAnswersAndLearnsIt) {
  // b knows no endpoint for a: it must answer a's handshake and reply to the
  // address the authenticated messages came from.
  start_engine(a, nullptr, "qa0", 51820, b, "10.9.0.2:51821", "10.100.0.2/32", "10.100.0.1/24");
  {
    EnterNetns in(*b_host);
    auto h = DeviceHandle::create("qb0");
    ASSERT_TRUE(h);
    b.handle = *h;
    ASSERT_EQ(engine_set_config(*b.handle, "private_key=" + key_hex(b.private_key) + "\nlisten_port=51821\npublic_key=" +
                                               key_hex(a.public_key) + "\nallowed_ip=10.100.0.1/32\n"),
              0u);
    ASSERT_TRUE(sh("ip link set qb0 mtu 1420 up && ip addr add 10.100.0.2/24 dev qb0").ok());
  }
  EXPECT_EQ(ping(nullptr, "10.100.0.2", 2), 2);
  auto status = std::string(engine_write_status(*b.handle).view());
  EXPECT_NE(status.find("endpoint=10.9.0.1:51820"), std::string::npos) << status;
}

// A liveness probe asked for before any handshake starts the handshake,
// leaves once it is done, and its answer (here the far kernel's "port
// unreachable", quoting the query) is counted; a destination no peer
// publishes sends nothing.
TEST_P(EngineToEngine, ALivenessProbeStartsTheHandshakeAndItsAnswerIsCounted) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto counters = [&] {
    auto st = engine_parse_status_reply(engine_write_status(*a.handle).view());
    EXPECT_TRUE(st && !st->peers.empty());
    if (!st || st->peers.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    return std::pair{st->peers[0].tx_probes.value_or(0), st->peers[0].rx_probes.value_or(0)};
  };
  EXPECT_EQ(engine_set_config(*a.handle, "liveness_probe=10.100.0.1,10.200.0.1,53\n"), 0u);
  EXPECT_EQ(counters(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(engine_set_config(*a.handle, "liveness_probe=10.100.0.1,10.100.0.2,53\n"), 0u);
  std::pair<std::uint64_t, std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) {
    seen = counters();
    if (seen.second == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, (std::pair<std::uint64_t, std::uint64_t>{1, 1})) << engine_write_status(*a.handle).view();
  const auto text = engine_write_status(*a.handle);
  auto st = engine_parse_status_reply(text.view());
  ASSERT_TRUE(st && !st->peers.empty());
  // With a session, ledgers and counters the reply still renders back from
  // its record byte for byte.
  EXPECT_EQ(write_status_text(*st).view(), text.view());
  EXPECT_TRUE(st->peers[0].last_handshake.has_value());
  EXPECT_TRUE(st->peers[0].rx_idle_ms.has_value());
  EXPECT_TRUE(st->peers[0].tx_idle_ms.has_value());
}

INSTANTIATE_TEST_SUITE_P(Offloads, EngineToEngine,
                         ::testing::Values(Offload{true, true, true}, Offload{false, false, false},
                                           Offload{true, false, true}, Offload{true, true, false}),
                         [](const auto& info) {
                           return std::string(info.param.tun_offload ? "VnetHdr" : "Plain") +
                                  (info.param.udp_gso ? "Gso" : "NoGso") + (info.param.crypto_helper ? "" : "Alone");
                         });

namespace {

// A datagram of the numbered train: its number, then bytes that follow from it.
std::vector<std::uint8_t> train_datagram(std::uint32_t number, std::size_t size) {
  std::vector<std::uint8_t> d(size);
  std::uint32_t x = number * 2654435761u + 1;
  for (auto& b : d) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  std::memcpy(d.data(), &number, sizeof number);
  return d;
}

// Two engines with `workers` workers each, their pools sealing and opening
// every batch on three threads besides the worker; with `one_queue`, the
// workers share one event queue and take turns at the one TUN queue.
struct CryptoWorkers {
  unsigned workers;
  bool one_queue = false;
};
void PrintTo(const CryptoWorkers& c, std::ostream* os) {
  *os << c.workers << " workers" << (c.one_queue ? ", one queue" : "");
}

class ParallelCrypto : public ::testing::TestWithParam<CryptoWorkers> {
 protected:
  void SetUp() override {
    setenv("QV_CRYPTO_THREADS", "3", 1);
    if (GetParam().one_queue) setenv("QV_REUSEPORT", "0", 1);
    b_host.emplace("b");
    b_host->connect("10.9.0.1/24", "10.9.0.2/24");
    start_engine(a, nullptr, "qa0", 51820, b, "10.9.0.2:51821", "10.100.0.2/32", "10.100.0.1/24", peer_lines,
                 device_lines, GetParam().workers);
    start_engine(b, &*b_host, "qb0", 51821, a, "10.9.0.1:51820", "10.100.0.1/32", "10.100.0.2/24", peer_lines,
                 device_lines, GetParam().workers);
  }
  void TearDown() override {
    for (auto* e : {&a, &b}) close_and_wait(e->handle);
  }
  // A numbered train from a's side arrives at b's in order and intact.
  void send_numbered_train();
  std::string peer_lines, device_lines;
  std::optional<TestHost> b_host;
  Engine a, b;
};

// The same with masked headers, which the listener reader clears before the
// pool opens the messages.
class MaskedParallelCrypto : public ParallelCrypto {
 protected:
  MaskedParallelCrypto() {
    peer_lines = "header_mask=on\n";
    device_lines = "obfuscation=required\n";
  }
};

}  // namespace

TEST_P(ParallelCrypto, ANumberedTrainArrivesInOrderAndIntact) {
  ASSERT_EQ(ping(nullptr, "10.100.0.2", 1), 1);  // the handshake is done
  {
    auto pool = a.handle->lock()->read()->crypto_pool;
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->threads(), 3u);
    EXPECT_EQ(pool->lanes(), GetParam().workers * (1 + OrderedStage::kSlots));  // TUN readers, then rounds
    EXPECT_EQ(a.handle->lock()->read()->has_worker_queues(), GetParam().workers >= 2 && !GetParam().one_queue);
  }
  send_numbered_train();
}

TEST_P(MaskedParallelCrypto, ANumberedTrainArrivesInOrderAndIntact) {
  ASSERT_EQ(ping(nullptr, "10.100.0.2", 1), 1);
  send_numbered_train();
  auto* path = dynamic_cast<EngineDataPath*>(b.handle->lock()->read()->data_path.get());
  ASSERT_TRUE(path);
  EXPECT_GT(path->shared_receives(), 0u) << "no masked receive was opened by the pool";
}

void ParallelCrypto::send_numbered_train() {
  // The sender keeps at most kWindow datagrams ahead of what the receiver
  // has seen, so the train tests the order of whole batches in flight at
  // once rather than how fast a busy machine drains its queues. The
  // receiver reads until the sender is done and the tunnel has been quiet
  // for half a second after the last datagram, two seconds while that one
  // has not come.
  constexpr std::uint32_t kCount = 64 * 320;  // whole bursts
  constexpr std::uint32_t kWindow = 64 * 16;
  constexpr std::size_t kSize = 1200;
  std::promise<void> bound;
  auto ready = bound.get_future();
  std::atomic<bool> sent{false};
  std::atomic<std::uint32_t> reached{0};  // one past the highest number seen
  std::vector<std::uint32_t> order;
  std::size_t damaged = 0;
  std::thread receiver([&] {
    EnterNetns in(*b_host);
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int big = 32 << 20;
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(7000);
    inet_pton(AF_INET, "10.100.0.2", &at.sin_addr);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    bound.set_value();
    std::vector<std::uint8_t> buf(2048);
    int quiet = 0;
    while (quiet < (reached.load() == kCount ? 5 : 20)) {
      pollfd p{s.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) {
        if (sent.load()) ++quiet;
        continue;
      }
      quiet = 0;
      ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
      if (n != static_cast<ssize_t>(kSize)) {
        ++damaged;
        continue;
      }
      std::uint32_t number = 0;
      std::memcpy(&number, buf.data(), sizeof number);
      auto want = train_datagram(number, kSize);
      if (number >= kCount || !std::equal(want.begin(), want.end(), buf.begin())) {
        ++damaged;
        continue;
      }
      order.push_back(number);
      if (number >= reached.load()) reached = number + 1;
    }
  });
  ready.wait();

  // Bursts of 64 in one call, so the engines see whole batches at once.
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7000);
  inet_pton(AF_INET, "10.100.0.2", &to.sin_addr);
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::vector<std::vector<std::uint8_t>> burst(64);
  std::vector<iovec> iov(64);
  std::vector<mmsghdr> msgs(64);
  for (std::uint32_t first = 0; first < kCount; first += 64) {
    // A window that makes no progress for a second was lost on the way:
    // the train goes on.
    std::uint32_t seen = reached.load();
    auto progress = std::chrono::steady_clock::now();
    while (first > seen + kWindow && std::chrono::steady_clock::now() - progress < 1s) {
      std::this_thread::sleep_for(1ms);
      if (std::uint32_t now = reached.load(); now != seen) {
        seen = now;
        progress = std::chrono::steady_clock::now();
      }
    }
    for (std::uint32_t k = 0; k < 64; ++k) {
      burst[k] = train_datagram(first + k, kSize);
      iov[k] = {burst[k].data(), burst[k].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    for (unsigned done = 0; done < 64;) {
      int n = ::sendmmsg(s.get(), msgs.data() + done, 64 - done, 0);
      if (n <= 0) break;
      done += static_cast<unsigned>(n);
    }
  }
  sent = true;
  receiver.join();

  // Datagrams may be lost on the way (the throughput bench counts how
  // many), never damaged, reordered or repeated.
  EXPECT_EQ(damaged, 0u);
  ASSERT_FALSE(order.empty()) << "nothing of the train arrived";
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << order.size() << " of " << kCount << " arrived";
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "a datagram arrived twice";
}

// The sender's peer is removed and added again, and its listener moved to
// another port, over and over while its batches are on their way: a worker
// lets the device go only once its batches have left, so none outlives its
// peer or sends through a socket the change closed, and each new
// handshake's keys take over mid-stream.
TEST_P(ParallelCrypto, ThePeerReplacedWhileBatchesAreInFlightLeavesTheTunnelWorking) {
  ASSERT_EQ(ping(nullptr, "10.100.0.2", 1), 1);
  std::atomic<bool> stop{false};
  auto blast = [&] {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    inet_pton(AF_INET, "10.100.0.2", &to.sin_addr);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    std::vector<std::uint8_t> d(1200, 0x5a);
    std::vector<iovec> iov(64, iovec{d.data(), d.size()});
    std::vector<mmsghdr> msgs(64);
    for (std::size_t k = 0; k < 64; ++k) {
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load()) (void)::sendmmsg(s.get(), msgs.data(), 64, MSG_DONTWAIT);
  };
  std::thread blaster(blast);
  const std::string peer_b = "public_key=" + key_hex(b.public_key) + "\n";
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(engine_set_config(*a.handle, "listen_port=" + std::to_string(round % 2 ? 51820 : 51830) + "\n"), 0u);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(engine_set_config(*a.handle, peer_b + "remove=true\n"), 0u);
    EXPECT_EQ(engine_set_config(*a.handle, peer_b + "endpoint=10.9.0.2:51821\nallowed_ip=10.100.0.2/32\n"), 0u);
  }
  stop = true;
  blaster.join();
  EXPECT_GE(ping(nullptr, "10.100.0.2", 3), 1);

  // And the engine closes in the middle of a stream.
  stop = false;
  blaster = std::thread(blast);
  std::this_thread::sleep_for(50ms);
  close_and_wait(a.handle);
  stop = true;
  blaster.join();
}

// The receiving engine closes while a flood of data messages is on its way
// through its readers, pools and stages: the close ends, and the device goes.
TEST_P(ParallelCrypto, TheReceiverClosesCleanlyInTheMiddleOfAFlood) {
  ASSERT_EQ(ping(nullptr, "10.100.0.2", 1), 1);  // the handshake is done
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bursts{0};
  std::thread flood([&] {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    inet_pton(AF_INET, "10.100.0.2", &to.sin_addr);
    ::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<std::uint8_t> payload(1200, 0x5a);
    std::vector<iovec> iov(64, iovec{payload.data(), payload.size()});
    std::vector<mmsghdr> msgs(64);
    for (std::size_t k = 0; k < msgs.size(); ++k) {
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load()) {
      ::sendmmsg(s.get(), msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT);
      bursts.fetch_add(1);
    }
  });
  while (bursts.load() < 200) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  auto weak = b.handle->weak_lock();
  auto closing = std::async(std::launch::async, [&] { close_and_wait(b.handle); });
  const bool closed = closing.wait_for(20s) == std::future_status::ready;
  stop = true;
  flood.join();
  ASSERT_TRUE(closed) << "the close hung with receives in flight";
  EXPECT_TRUE(weak.expired()) << "something kept the closed device alive";
}

INSTANTIATE_TEST_SUITE_P(Workers, ParallelCrypto,
                         ::testing::Values(CryptoWorkers{1}, CryptoWorkers{2}, CryptoWorkers{4}, CryptoWorkers{8},
                                           CryptoWorkers{2, true}, CryptoWorkers{4, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.workers) + "Workers" +
                                  (info.param.one_queue ? "OneQueue" : "");
                         });
INSTANTIATE_TEST_SUITE_P(Workers, MaskedParallelCrypto, ::testing::Values(CryptoWorkers{1}, CryptoWorkers{4}),
                         [](const auto& info) { return std::to_string(info.param.workers) + "Workers"; });

namespace {

// A device without workers whose one peer has a session with `remote`, a
// tunnel held by the test; the peer's datagrams arrive on `remote_socket`.
// A TUN queue stand-in: one end of a packet socket pair, the other end
// where the test reads or writes what the engine sees as the interface.
struct FakeTun {
  std::shared_ptr<TunQueue> queue = std::make_shared<TunQueue>();
  UniqueFd other;
  explicit FakeTun(bool vnet_hdr) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return;
    queue->fd = sv[0];
    queue->vnet_hdr = vnet_hdr;
    other.reset(sv[1]);
  }
};

struct SessionRig {
  std::unique_ptr<Device> d = bare_device();
  Key32 own = random_key();
  Key32 remote_private = random_key();
  std::unique_ptr<PeerTunnel> remote;
  UniqueFd device_socket, remote_socket;

  static UniqueFd udp_loopback() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 4 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    return fd;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  void set_up() {
    d->tun->mtu = 1420;
    device_socket = udp_loopback();
    remote_socket = udp_loopback();
    d->listeners.listener4 = device_socket.get();
    ASSERT_EQ(apply_set_request(*d, "private_key=" + key_hex(own) + "\npublic_key=" + key_hex(public_of(remote_private)) +
                                        "\nendpoint=127.0.0.1:" + std::to_string(port_of(remote_socket.get())) +
                                        "\nallowed_ip=10.0.0.2/32\n"),
              0u);
    PeerTunnelConfig cfg;
    cfg.own_private = crypto::Secret32(remote_private);
    cfg.peer_public = public_of(own);
    cfg.local_index = 0x424200;
    remote = std::make_unique<PeerTunnel>(std::move(cfg));

    Peer& peer = *d->peers.begin()->second;
    std::lock_guard lock(peer.mutex);
    std::vector<std::uint8_t> buf(256), reply(256), keepalive(256);
    auto init = peer.tunnel->handshake().write_initiation(buf, true);
    ASSERT_TRUE(init && !init->empty());
    auto parsed = parse_message(*init, Strictness::BaseOnly);
    ASSERT_TRUE(parsed);
    auto r = remote->receiving().receive_message(*parsed, false, reply);
    ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork);
    auto response = parse_message(r.data, Strictness::BaseOnly);
    ASSERT_TRUE(response);
    auto k = peer.tunnel->receiving().receive_message(*response, false, keepalive);
    ASSERT_EQ(k.kind, TunnResult::Kind::WriteToNetwork);
    auto ka = parse_message(k.data, Strictness::BaseOnly);
    ASSERT_TRUE(ka);
    ASSERT_FALSE(remote->receiving().receive_message(*ka, false, reply).is_err());
  }

  // Decrypts what reached the remote socket within `wait`.
  std::vector<std::vector<std::uint8_t>> received_packets(std::size_t want, std::chrono::milliseconds wait) {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buf(65536), plain(65536);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{remote_socket.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(remote_socket.get(), buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto parsed = parse_message(std::span(buf.data(), static_cast<std::size_t>(n)), Strictness::BaseOnly);
      if (!parsed) continue;
      auto r = remote->receiving().receive_message(*parsed, false, plain);
      if (r.kind == TunnResult::Kind::Ipv4Packet) out.emplace_back(r.data.begin(), r.data.end());
    }
    return out;
  }
};

}  // namespace

// Four workers seal batches for one peer at once through one pool, the way
// the TUN reader does; the other side opens every message twice at once, the
// way the listener reader does. Every counter is used once, and every packet
// is delivered once and intact.
TEST(SharedCrypto, CountersAndReplayHoldWhenWorkersShareAPool) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.set_up());
  Peer& peer = *rig.d->peers.begin()->second;
  constexpr unsigned kWorkers = 4, kBatches = 40, kPerBatch = 32;
  constexpr std::size_t kTotal = kWorkers * kBatches * kPerBatch;
  auto pool = std::make_shared<CryptoPool>(3, kWorkers);

  std::vector<std::vector<std::vector<std::uint8_t>>> sent(kWorkers);
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      CryptoHelper helper(pool, w);
      std::vector<std::uint8_t> buffer(65536);
      for (unsigned b = 0; b < kBatches; ++b) {
        TxBatch batch(buffer, &helper);
        {
          std::lock_guard lock(peer.mutex);
          for (unsigned k = 0; k < kPerBatch; ++k) {
            const std::uint32_t number = (w * kBatches + b) * kPerBatch + k;
            auto pkt = make_ipv4({.src = ip4("10.0.0.1"), .dst = ip4("10.0.0.2"), .protocol = 6, .sport = 1,
                                  .dport = 2, .payload = 600, .seq = number});
            Encapsulation e = encapsulate_packet(peer, pkt, batch.free_space(), &batch.next_pending());
            ASSERT_EQ(e.kind, Encapsulation::Kind::Write);
            batch.append(e.data.size(), false);
          }
        }
        batch.seal();
        ASSERT_EQ(batch.count, kPerBatch);
        for (std::size_t i = 0; i < batch.count; ++i)
          sent[w].emplace_back(buffer.begin() + batch.offsets[i], buffer.begin() + batch.offsets[i] + batch.lengths[i]);
        batch.clear();
      }
    });
  }
  for (auto& t : workers) t.join();

  std::set<std::uint64_t> counters;
  std::vector<std::vector<std::uint8_t>> all;
  for (auto& list : sent)
    for (auto& m : list) {
      counters.insert(load_le64(m.data() + 8));
      all.push_back(std::move(m));
    }
  ASSERT_EQ(all.size(), kTotal);
  EXPECT_EQ(counters.size(), kTotal) << "a counter was used twice";

  // Two readers open every message, one from each end, opening ahead in
  // pool-shared batches as the listener reader does.
  std::mutex remote_mutex;
  std::vector<std::atomic<int>> delivered(kTotal);
  std::atomic<int> refused{0};
  std::vector<std::thread> readers;
  for (unsigned r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      CryptoHelper helper(pool, r);
      std::vector<std::vector<std::uint8_t>> copies(kPerBatch);
      std::vector<std::uint8_t> out(2048);
      for (std::size_t first = 0; first < kTotal; first += kPerBatch) {
        std::vector<ParsedMessage> parsed;
        std::vector<PeerReceiving::PreOpened> pre(kPerBatch);
        for (std::size_t k = 0; k < kPerBatch; ++k) {
          const std::size_t at = r == 0 ? first + k : kTotal - 1 - first - k;
          copies[k] = all[at];
          auto m = parse_message(copies[k], Strictness::BaseOnly);
          ASSERT_TRUE(m && m->type() == MessageType::Data);
          parsed.push_back(*m);
        }
        {
          std::lock_guard lock(remote_mutex);
          for (std::size_t k = 0; k < kPerBatch; ++k) {
            const DataView& v = std::get<DataView>(parsed[k].msg);
            pre[k].session = rig.remote->sessions().session_for(v);
            ASSERT_TRUE(pre[k].session);
            if (auto e = pre[k].session->replay_window().precheck(v.counter)) pre[k].result = std::unexpected(*e);
          }
        }
        helper.run(kPerBatch, CryptoHelper::kMinBytes, [&](std::size_t k) {
          if (pre[k].result) pre[k].result = pre[k].session->decrypt_payload(std::get<DataView>(parsed[k].msg));
        });
        std::lock_guard lock(remote_mutex);
        for (std::size_t k = 0; k < kPerBatch; ++k) {
          TunnResult res = rig.remote->receiving().receive_message(parsed[k], false, out, &pre[k]);
          if (res.kind == TunnResult::Kind::Ipv4Packet) {
            const std::uint32_t number = load_be32(&res.data[24]);
            ASSERT_LT(number, kTotal);
            EXPECT_TRUE(transport_valid(std::vector<std::uint8_t>(res.data.begin(), res.data.end()))) << number;
            delivered[number].fetch_add(1);
          } else {
            EXPECT_TRUE(res.is_err() && (res.error == TunnelError::DuplicateCounter ||
                                         res.error == TunnelError::InvalidCounter))
                << "message refused for another reason";
            refused.fetch_add(1);
          }
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < kTotal; ++i) ASSERT_EQ(delivered[i].load(), 1) << "packet " << i;
  EXPECT_EQ(refused.load(), static_cast<int>(kTotal));
}

namespace {
// An IPv4 TCP frame as the TUN interface hands it over with the virtio-net
// header: to be cut into segments of `mss` bytes, its checksum to be filled.
std::vector<std::uint8_t> tso_frame(const std::vector<std::uint8_t>& frame, std::uint16_t mss) {
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gso_type = VirtioNetHeader::kGsoTcpV4;
  h.hdr_len = 40;
  h.gso_size = mss;
  h.csum_start = 20;
  h.csum_offset = 16;
  std::vector<std::uint8_t> wire(VirtioNetHeader::kSize);
  h.encode(std::span<std::uint8_t, VirtioNetHeader::kSize>(wire.data(), VirtioNetHeader::kSize));
  wire.insert(wire.end(), frame.begin(), frame.end());
  return wire;
}
}  // namespace

// The worker alone, and with the helper that shares its encryption.
class TsoFrame : public ::testing::TestWithParam<bool> {};

TEST_P(TsoFrame, LeavesWholeBeyondTheSegmentCapAndTheBudget) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.set_up());
  FakeTun tun(true);
  ASSERT_GE(tun.queue->fd, 0);
  TunQueue& queue = *tun.queue;
  const UniqueFd& writer = tun.other;

  // 150 segments of 100 bytes: more than the 64 one split may yield and more
  // than the reader's budget of 100 packets per call.
  constexpr std::size_t kSegments = 150, kMss = 100;
  auto frame = make_ipv4({.src = ip4("10.0.0.1"), .dst = ip4("10.0.0.2"), .protocol = 6, .sport = 3333,
                          .dport = 4444, .payload = kSegments * kMss, .tcp_flags = 0x18, .seq = 7000});
  auto wire = tso_frame(frame, kMss);
  ASSERT_EQ(::write(writer.get(), wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));

  EngineDataPath path;
  WorkerScratch scratch(0, true);
  if (GetParam()) scratch.crypto = std::make_unique<CryptoHelper>();
  const Instant before = boot_now(*system_clock());
  EXPECT_EQ(path.on_tun_readable(*rig.d, queue, scratch), HandlerAction::Continue);
  const Instant after = boot_now(*system_clock());
  if (GetParam()) {
    EXPECT_GE(scratch.crypto->shared_batches(), 2u);  // the segments were sealed in shared batches
  }
  {
    // The peer's timers took the time of the read.
    Peer& peer = *rig.d->peers.begin()->second;
    std::lock_guard lock(peer.mutex);
    for (Instant at : {peer.tunnel->timers().last_packet_sent, peer.tunnel->timers().last_data_sent}) {
      EXPECT_GE(at, before);
      EXPECT_LE(at, after);
    }
  }

  auto packets = rig.received_packets(kSegments, 5s);
  ASSERT_EQ(packets.size(), kSegments);
  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    ASSERT_EQ(p.size(), 40 + kMss);
    EXPECT_EQ(load_be32(&p[24]), 7000 + i * kMss) << i;
    EXPECT_TRUE(ipv4_header_valid(p)) << i;
    EXPECT_TRUE(transport_valid(p)) << i;
    payload.insert(payload.end(), p.begin() + 40, p.end());
  }
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 40));
  // Only the last segment carries PSH.
  EXPECT_EQ(packets.front()[33] & 0x08, 0);
  EXPECT_EQ(packets.back()[33] & 0x08, 0x08);
}

// The reader does not wait for its batches; settling does. Once the
// worker settled, every segment of the frames it read has left, in order.
TEST_P(TsoFrame, EveryBatchHasLeftOnceTheWorkerSettles) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.set_up());
  FakeTun tun(true);
  ASSERT_GE(tun.queue->fd, 0);
  int big = 4 << 20;
  ASSERT_EQ(::setsockopt(tun.other.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big), 0);
  // Frames of 40 segments, more of them than the worker has batches.
  constexpr std::size_t kFrames = 12, kSegments = 40, kMss = 1200;
  std::uint32_t seq = 1000;
  for (std::size_t f = 0; f < kFrames; ++f) {
    auto frame = make_ipv4({.src = ip4("10.0.0.1"), .dst = ip4("10.0.0.2"), .protocol = 6, .sport = 3333,
                            .dport = 4444, .payload = kSegments * kMss, .tcp_flags = 0x10, .seq = seq});
    seq += kSegments * kMss;
    auto wire = tso_frame(frame, kMss);
    ASSERT_EQ(::write(tun.other.get(), wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  }
  // The only reader of its TUN queue, so its calls leave batches in flight.
  rig.d->worker_count = 1;
  EngineDataPath path;
  WorkerScratch scratch(0, true);
  // The pool's one thread is kept busy by another lane, so the batches stay
  // in flight until the worker seals them itself.
  auto pool = std::make_shared<CryptoPool>(1, 2);
  std::atomic<bool> busy{false}, release{false};
  struct Blocker {
    std::atomic<bool>* busy;
    std::atomic<bool>* release;
  } blocker{&busy, &release};
  struct Unblock {
    std::atomic<bool>& release;
    CryptoPool* pool;
    ~Unblock() {
      release = true;
      if (pool) pool->finish(1);
    }
  };
  std::optional<Unblock> unblock;
  if (GetParam()) {
    scratch.crypto = std::make_unique<CryptoHelper>(pool, 0);
    pool->start(1, 1, [](void* ctx, std::size_t) {
      auto* b = static_cast<Blocker*>(ctx);
      b->busy->store(true);
      while (!b->release->load()) std::this_thread::yield();
    }, &blocker);
    unblock.emplace(release, pool.get());
    while (!busy.load()) std::this_thread::yield();
  }
  // A call takes some 100 segments; the rest waits for the next calls.
  for (int call = 0; call < 8; ++call) EXPECT_EQ(path.on_tun_readable(*rig.d, *tun.queue, scratch), HandlerAction::Continue);
  scratch.settle();

  // Everything is in the remote socket already: read without waiting.
  std::vector<std::uint8_t> buf(65536), plain(65536);
  std::vector<std::uint32_t> seqs;
  while (true) {
    ssize_t n = ::recv(rig.remote_socket.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    auto parsed = parse_message(std::span(buf.data(), static_cast<std::size_t>(n)), Strictness::BaseOnly);
    ASSERT_TRUE(parsed);
    auto r = rig.remote->receiving().receive_message(*parsed, false, plain);
    ASSERT_EQ(r.kind, TunnResult::Kind::Ipv4Packet);
    seqs.push_back(load_be32(&r.data[24]));
  }
  ASSERT_EQ(seqs.size(), kFrames * kSegments);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], 1000 + i * kMss) << i;
}

INSTANTIATE_TEST_SUITE_P(Sealing, TsoFrame, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithHelper" : "WorkerAlone"; });

// On a session that frames its payloads, segments are cut behind the inner
// frame's header: the first of a call where the reader does not know that
// yet, and moved there, the rest where they are sealed. Both arrive whole.
TEST(TunReader, SegmentsOfAFramingSessionArriveWhole) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.set_up());
  {
    Peer& peer = *rig.d->peers.begin()->second;
    std::lock_guard lock(peer.mutex);
    peer.tunnel->sessions().current_session()->inner_frames = true;
  }
  rig.remote->sessions().current_session()->inner_frames = true;
  FakeTun tun(true);
  ASSERT_GE(tun.queue->fd, 0);
  constexpr std::size_t kSegments = 40, kMss = 1200;
  auto frame = make_ipv4({.src = ip4("10.0.0.1"), .dst = ip4("10.0.0.2"), .protocol = 6, .sport = 3333,
                          .dport = 4444, .payload = kSegments * kMss, .tcp_flags = 0x10, .seq = 5000});
  auto wire = tso_frame(frame, kMss);
  ASSERT_EQ(::write(tun.other.get(), wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));

  EngineDataPath path;
  WorkerScratch scratch(0, true);
  scratch.crypto = std::make_unique<CryptoHelper>();
  EXPECT_EQ(path.on_tun_readable(*rig.d, *tun.queue, scratch), HandlerAction::Continue);
  scratch.settle();

  auto packets = rig.received_packets(kSegments, 5s);
  ASSERT_EQ(packets.size(), kSegments);
  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    ASSERT_EQ(p.size(), 40 + kMss) << i;
    EXPECT_EQ(load_be32(&p[24]), 5000 + i * kMss) << i;
    EXPECT_TRUE(transport_valid(p)) << i;
    payload.insert(payload.end(), p.begin() + 40, p.end());
  }
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 40));
}

TEST(TunReader, ShortVirtioFrameIsFatal) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.set_up());
  FakeTun tun(true);
  ASSERT_GE(tun.queue->fd, 0);
  TunQueue& queue = *tun.queue;
  const UniqueFd& writer = tun.other;
  ASSERT_EQ(::write(writer.get(), "abcd", 4), 4);
  EngineDataPath path;
  WorkerScratch scratch(0, true);
  EXPECT_EQ(path.on_tun_readable(*rig.d, queue, scratch), HandlerAction::Exit);
}

TEST(ListenerReader, JunkCostsBudget) {
  auto d = bare_device();
  ASSERT_EQ(apply_set_request(*d, "private_key=" + key_hex(random_key()) + "\n"), 0u);
  UniqueFd sock = SessionRig::udp_loopback();
  UniqueFd sender = SessionRig::udp_loopback();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(SessionRig::port_of(sock.get()));
  std::vector<std::uint8_t> junk(200, 0x55);
  constexpr int kJunk = 2300;
  for (int i = 0; i < kJunk; ++i)
    ASSERT_EQ(::sendto(sender.get(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 200);

  UdpListener listener{*SocketAddress::parse("127.0.0.1:1"), UniqueFd(::dup(sock.get())), false};
  EngineDataPath path;
  WorkerScratch scratch(0, false);
  EXPECT_EQ(path.on_udp_readable(*d, listener, scratch), HandlerAction::Continue);
  // One call takes at most 2048 datagrams, junk or not.
  int left = 0;
  std::vector<std::uint8_t> buf(512);
  while (::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) ++left;
  EXPECT_EQ(left, kJunk - 2048);
}

// A train of data messages read in one go, opened by the worker alone and
// shared with a helper thread: every datagram is taken apart and delivered
// in order, a replayed copy and a forged one are dropped.
class ReceiveTrain : public ::testing::TestWithParam<bool> {};

TEST_P(ReceiveTrain, IsTakenApartIntoItsDatagrams) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.set_up());
  FakeTun tun(false);
  ASSERT_GE(tun.queue->fd, 0);
  const UniqueFd& tun_end = tun.other;
  rig.d->tun->queue = tun.queue;

  // The engine's own kind of socket, with receive offload.
  auto bound = bind_udp_socket(*SocketAddress::parse("127.0.0.1:0"), 0, false);
  ASSERT_TRUE(bound);
  UniqueFd sock = std::move(*bound);

  // Twenty data messages of one size and a shorter last one; the train
  // also carries a replay of the fourth and a forgery in place of the
  // eleventh, all sent as one segmentation-offload train.
  std::vector<std::vector<std::uint8_t>> packets, messages;
  for (int i = 0; i < 21; ++i) {
    auto pkt = make_ipv4({.src = ip4("10.0.0.2"), .dst = ip4("10.0.0.1"), .protocol = 17,
                          .sport = static_cast<std::uint16_t>(5000 + i), .payload = i < 20 ? 1000u : 300u});
    std::vector<std::uint8_t> out(pkt.size() + 64);
    auto msg = rig.remote->sending().encapsulate(pkt, out);
    ASSERT_TRUE(msg);
    messages.emplace_back(msg->begin(), msg->end());
    packets.push_back(std::move(pkt));
  }
  std::vector<std::uint8_t> train;
  std::vector<std::size_t> lengths;
  std::vector<std::vector<std::uint8_t>> expected;
  for (int i = 0; i < 21; ++i) {
    auto m = messages[static_cast<std::size_t>(i)];
    if (i == 10) m[100] ^= 1;
    else expected.push_back(packets[static_cast<std::size_t>(i)]);
    train.insert(train.end(), m.begin(), m.end());
    lengths.push_back(m.size());
    if (i == 9) {
      train.insert(train.end(), messages[3].begin(), messages[3].end());
      lengths.push_back(messages[3].size());
    }
  }
  // Sent the way the engine sends a batch: one segmentation-offload send.
  TxBatch batch(train);
  for (std::size_t len : lengths) batch.append(len);
  send_batch(rig.remote_socket.get(),
             SocketAddress::parse("127.0.0.1:" + std::to_string(SessionRig::port_of(sock.get()))), batch);

  // The kernel hands the train over as one read; without that this case
  // has nothing to show.
  std::vector<std::uint8_t> peek(65536);
  pollfd p{sock.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ssize_t peeked = ::recv(sock.get(), peek.data(), peek.size(), MSG_PEEK);
  if (peeked != static_cast<ssize_t>(train.size())) QORV_SKIP() << "this kernel does not join the train on loopback";

  UdpListener listener{*SocketAddress::parse("127.0.0.1:1"), UniqueFd(::dup(sock.get())), false};
  EngineDataPath path;
  WorkerScratch scratch(0, false);
  if (GetParam()) {
    rig.d->crypto_pool = std::make_shared<CryptoPool>(1, 1 + OrderedStage::kSlots);
    scratch.crypto = std::make_unique<CryptoHelper>(rig.d->crypto_pool, 0);
  }
  EXPECT_EQ(path.on_udp_readable(*rig.d, listener, scratch), HandlerAction::Continue);
  // With a pool, the train was opened as one shared batch.
  EXPECT_EQ(path.shared_receives(), GetParam() ? 1u : 0u);

  std::vector<std::uint8_t> buf(4096);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ssize_t n = ::recv(tun_end.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(expected[i].size())) << i;
    EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), buf.begin())) << i;
  }
  EXPECT_LT(::recv(tun_end.get(), buf.data(), buf.size(), MSG_DONTWAIT), 0);
}

namespace {

// A session rig whose device reads a socket of the engine's own kind (with
// receive offload) and writes to a TUN stand-in; `packets` are what the
// remote side sealed into `messages`, in the order they must arrive.
struct ListenerRig : SessionRig {
  FakeTun tun{false};
  UniqueFd sock;
  std::optional<SocketAddress> to;
  std::vector<std::vector<std::uint8_t>> packets, messages;

  void set_up() {
    ASSERT_NO_FATAL_FAILURE(SessionRig::set_up());
    ASSERT_GE(tun.queue->fd, 0);
    d->tun->queue = tun.queue;
    auto bound = bind_udp_socket(*SocketAddress::parse("127.0.0.1:0"), 0, false);
    ASSERT_TRUE(bound);
    sock = std::move(*bound);
    to = SocketAddress::parse("127.0.0.1:" + std::to_string(port_of(sock.get())));
  }
  // A UDP packet of its own source port `i`, sealed by the remote side.
  void add_packet(std::size_t i) {
    auto pkt = make_ipv4({.src = ip4("10.0.0.2"), .dst = ip4("10.0.0.1"), .protocol = 17,
                          .sport = static_cast<std::uint16_t>(5000 + i), .payload = 1000u});
    std::vector<std::uint8_t> out(pkt.size() + 64);
    auto msg = remote->sending().encapsulate(pkt, out);
    ASSERT_TRUE(msg);
    messages.emplace_back(msg->begin(), msg->end());
    packets.push_back(std::move(pkt));
  }
  UdpListener listener() const {
    return UdpListener{*SocketAddress::parse("127.0.0.1:1"), UniqueFd(::dup(sock.get())), false};
  }
  // A worker's scratch, with a lane of a pool or alone.
  void give_lane(WorkerScratch& scratch, bool pool) {
    if (!pool) return;
    // The device's pool: the worker's sending lane, then its rounds' lanes.
    if (!d->crypto_pool) d->crypto_pool = std::make_shared<CryptoPool>(1, 1 + OrderedStage::kSlots);
    scratch.crypto = std::make_unique<CryptoHelper>(d->crypto_pool, 0);
  }
  // One listener call, its worker with a lane of a pool or alone; answers
  // the receives the pool opened.
  std::uint64_t read_once(bool pool) {
    UdpListener l = listener();
    EngineDataPath path;
    WorkerScratch scratch(0, false);
    give_lane(scratch, pool);
    EXPECT_EQ(path.on_udp_readable(*d, l, scratch), HandlerAction::Continue);
    return path.shared_receives();
  }
  // Every packet reached the TUN stand-in once, in order, and a replay did
  // not; the peer counted one duplicate.
  void expect_delivered_and_one_replay_dropped() {
    std::vector<std::uint8_t> buf(4096);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      ssize_t n = ::recv(tun.other.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      ASSERT_EQ(n, static_cast<ssize_t>(packets[i].size())) << i;
      EXPECT_TRUE(std::equal(packets[i].begin(), packets[i].end(), buf.begin())) << i;
    }
    EXPECT_LT(::recv(tun.other.get(), buf.data(), buf.size(), MSG_DONTWAIT), 0) << "the replay was delivered";
    Peer& peer = *d->peers.begin()->second;
    std::lock_guard lock(peer.mutex);
    EXPECT_EQ(peer.tunnel->counters().replay_duplicate_counter, 1u);
  }
};

}  // namespace

// Reads beyond one receive: the pool opens the second receive while the
// first is delivered. The second carries a replay of a message of the first,
// whose counter is not yet recorded when the second is prepared; it is
// dropped all the same, and every packet arrives once, in order.
TEST_P(ReceiveTrain, ASecondReceiveIsOpenedWhileTheFirstIsDelivered) {
  ListenerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.set_up());
  const std::size_t reads = WorkerScratch(0, false).recv_slots + 2;  // one receive's worth of reads, and two more
  constexpr std::size_t kPerRead = 4;
  for (std::size_t i = 0; i < reads * kPerRead; ++i) ASSERT_NO_FATAL_FAILURE(rig.add_packet(i));
  const auto& messages = rig.messages;
  for (std::size_t r = 0; r < reads; ++r) {
    std::vector<std::uint8_t> train;
    std::vector<std::size_t> lengths;
    for (std::size_t k = 0; k < kPerRead; ++k) {
      const auto& m = messages[r * kPerRead + k];
      train.insert(train.end(), m.begin(), m.end());
      lengths.push_back(m.size());
    }
    if (r + 1 == reads) {
      train.insert(train.end(), messages[2].begin(), messages[2].end());
      lengths.push_back(messages[2].size());
    }
    TxBatch batch(train);
    for (std::size_t len : lengths) batch.append(len);
    send_batch(rig.remote_socket.get(), rig.to, batch);
  }
  std::vector<std::uint8_t> peek(65536);
  pollfd p{rig.sock.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ssize_t peeked = ::recv(rig.sock.get(), peek.data(), peek.size(), MSG_PEEK);
  if (peeked != static_cast<ssize_t>(kPerRead * messages[0].size()))
    QORV_SKIP() << "this kernel does not join the train on loopback";

  const Instant before = boot_now(*system_clock());
  EXPECT_EQ(rig.read_once(GetParam()), GetParam() ? 2u : 0u);
  const Instant after = boot_now(*system_clock());
  rig.expect_delivered_and_one_replay_dropped();
  // The peer's timers took the time of the receive.
  Peer& peer = *rig.d->peers.begin()->second;
  std::lock_guard lock(peer.mutex);
  for (Instant at : {peer.tunnel->timers().last_packet_received, peer.tunnel->timers().last_data_received}) {
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
  }
}

// The peer rekeys between two stretches of traffic that arrive in one
// call: rounds carry messages of both sessions, each opened under its own,
// and a late replay of the old session is dropped after the new one took
// over. Everything else arrives once, in order.
TEST_P(ReceiveTrain, KeysChangingMidStreamKeepOrderAndReplayRules) {
  ListenerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.set_up());
  Peer& peer = *rig.d->peers.begin()->second;
  constexpr std::size_t kPerSession = 30;  // what the stand-in for the TUN queue holds, both stretches
  for (std::size_t i = 0; i < kPerSession; ++i) ASSERT_NO_FATAL_FAILURE(rig.add_packet(i));
  const std::vector<std::uint8_t> old_session_message = rig.messages[5];
  const std::uint32_t old_index = load_be32(&old_session_message[4]);
  {
    // The remote side starts the second handshake; the keepalive that
    // confirms it goes out between the two stretches.
    std::lock_guard lock(peer.mutex);
    std::vector<std::uint8_t> init_buf(256), response_buf(256), keepalive_buf(256);
    auto init = rig.remote->handshake().write_initiation(init_buf, true);
    ASSERT_TRUE(init && !init->empty());
    auto parsed_init = parse_message(*init, Strictness::BaseOnly);
    ASSERT_TRUE(parsed_init);
    auto response = peer.tunnel->receiving().receive_message(*parsed_init, false, response_buf);
    ASSERT_EQ(response.kind, TunnResult::Kind::WriteToNetwork);
    auto parsed_response = parse_message(response.data, Strictness::BaseOnly);
    ASSERT_TRUE(parsed_response);
    auto keepalive = rig.remote->receiving().receive_message(*parsed_response, false, keepalive_buf);
    ASSERT_EQ(keepalive.kind, TunnResult::Kind::WriteToNetwork);
    rig.messages.emplace_back(keepalive.data.begin(), keepalive.data.end());
  }
  for (std::size_t i = kPerSession; i < 2 * kPerSession; ++i) ASSERT_NO_FATAL_FAILURE(rig.add_packet(i));
  ASSERT_NE(load_be32(&rig.messages.back()[4]), old_index) << "the second stretch is under the same session";
  rig.messages.push_back(old_session_message);

  sockaddr_storage ss{};
  socklen_t len = rig.to->to_sockaddr(ss);
  for (const auto& m : rig.messages)
    ASSERT_EQ(::sendto(rig.remote_socket.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(m.size()));

  rig.read_once(GetParam());
  rig.expect_delivered_and_one_replay_dropped();
}

// More than one call's budget of datagrams: keepalives to fill the first
// call, then packets, the first few of them within it. The first call may
// return with its last rounds still on their way; whatever the worker does
// next (the same listener's next call, another listener's call, or letting
// the device go), the packets arrive once, in order, and a late replay is
// dropped. Where workers take turns at one event queue, the next call on
// the listener may be another worker's: the first call has written all it
// read before it returns.
TEST_P(ReceiveTrain, TrafficBeyondOneCallsBudgetArrivesInOrder) {
  constexpr std::size_t kBudget = 2048;
  constexpr std::size_t kKeepalives = kBudget - 8;
  enum class Between { NextCall, OtherListener, Settle, SharedQueue };
  for (Between between : {Between::NextCall, Between::OtherListener, Between::Settle, Between::SharedQueue}) {
    SCOPED_TRACE(static_cast<int>(between));
    ListenerRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.set_up());
    int big = 8 << 20;
    ASSERT_EQ(::setsockopt(rig.sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
    sockaddr_storage ss{};
    const socklen_t len = rig.to->to_sockaddr(ss);
    auto send = [&](std::span<const std::uint8_t> m) {
      ASSERT_EQ(::sendto(rig.remote_socket.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
                static_cast<ssize_t>(m.size()));
    };
    std::vector<std::uint8_t> out(64);
    for (std::size_t i = 0; i < kKeepalives; ++i) {
      auto keepalive = rig.remote->sending().encapsulate({}, out);
      ASSERT_TRUE(keepalive);
      ASSERT_NO_FATAL_FAILURE(send(*keepalive));
    }
    for (std::size_t i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(rig.add_packet(i));
    for (const auto& m : rig.messages) ASSERT_NO_FATAL_FAILURE(send(m));
    ASSERT_NO_FATAL_FAILURE(send(rig.messages[2]));

    UdpListener listener = rig.listener();
    EngineDataPath path;
    WorkerScratch scratch(0, false);
    rig.give_lane(scratch, GetParam());
    if (between == Between::SharedQueue) rig.d->worker_count = 2;  // and no queue of each worker's own
    EXPECT_EQ(path.on_udp_readable(*rig.d, listener, scratch), HandlerAction::Continue);
    std::vector<std::uint8_t> buf(4096);
    if (between == Between::Settle || between == Between::SharedQueue) {
      // What the first call read is all written once the worker settles,
      // or at once when the workers share a queue.
      if (between == Between::Settle) scratch.settle();
      for (std::size_t i = 0; i < kBudget - kKeepalives; ++i)
        ASSERT_EQ(::recv(rig.tun.other.get(), buf.data(), buf.size(), MSG_DONTWAIT),
                  static_cast<ssize_t>(rig.packets[i].size()))
            << i;
      EXPECT_LT(::recv(rig.tun.other.get(), buf.data(), buf.size(), MSG_DONTWAIT), 0);
      rig.packets.erase(rig.packets.begin(), rig.packets.begin() + (kBudget - kKeepalives));
    } else if (between == Between::OtherListener) {
      UniqueFd quiet = SessionRig::udp_loopback();
      UdpListener other{*SocketAddress::parse("127.0.0.1:2"), UniqueFd(::dup(quiet.get())), false};
      EXPECT_EQ(path.on_udp_readable(*rig.d, other, scratch), HandlerAction::Continue);
    }
    EXPECT_EQ(path.on_udp_readable(*rig.d, listener, scratch), HandlerAction::Continue);
    scratch.settle();
    ASSERT_NO_FATAL_FAILURE(rig.expect_delivered_and_one_replay_dropped());
  }
}

INSTANTIATE_TEST_SUITE_P(Opening, ReceiveTrain, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithHelper" : "WorkerAlone"; });

TEST(ListenerReader, ConfigurationIsAnsweredDuringAJunkFlood) {
  auto h = DeviceHandle::create("qj0");
  ASSERT_TRUE(h);
  auto handle = *h;
  ASSERT_EQ(engine_set_config(*handle, "private_key=" + key_hex(random_key()) + "\nlisten_port=51900\n"), 0u);
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < 3; ++t) {
    flood.emplace_back([&] {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(51900);
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::vector<std::uint8_t> junk(120, 0x66);
      mmsghdr msgs[64];
      iovec iov{junk.data(), junk.size()};
      for (auto& m : msgs) {
        m = {};
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
      }
      while (!stop.load()) ::sendmmsg(s, msgs, 64, 0);
      ::close(s);
    });
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 1; i <= 5; ++i) {
    auto set = std::async(std::launch::async, [&] { return engine_set_config(*handle, "fwmark=" + std::to_string(i) + "\n"); });
    ASSERT_EQ(set.wait_for(20s), std::future_status::ready) << "set request " << i << " starved";
    EXPECT_EQ(set.get(), 0u);
    auto get = std::async(std::launch::async, [&] { return std::string(engine_write_status(*handle).view()); });
    ASSERT_EQ(get.wait_for(20s), std::future_status::ready);
    EXPECT_NE(get.get().find("fwmark=" + std::to_string(i)), std::string::npos);
  }
  stop = true;
  for (auto& t : flood) t.join();
  close_and_wait(handle);
}

// A transmit batch of a peer that masks its headers masks every datagram it
// sealed (after the encryption, all at once, over more than one group of
// eight), and each one opens on the other side once unmasked.
TEST(TxBatch, MasksEveryDatagramItSealsForAMaskingPeer) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.set_up());
  Peer& peer = *rig.d->peers.begin()->second;
  std::lock_guard lock(peer.mutex);
  peer.tunnel->extensions().set_header_form(true);
  std::vector<std::uint8_t> buffer(65536);
  TxBatch batch(buffer);
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint32_t i = 0; i < 11; ++i) {
    packets.push_back(make_ipv4({.src = ip4("10.0.0.1"), .dst = ip4("10.0.0.2"), .payload = 100 + i, .seq = i}));
    Encapsulation e = encapsulate_packet(peer, packets.back(), batch.free_space(), &batch.next_pending());
    ASSERT_EQ(e.kind, Encapsulation::Kind::Write);
    batch.append(e.data.size(), false);
  }
  batch.seal();
  ASSERT_EQ(batch.count, packets.size());
  const Key32 mask = mask_key(public_of(rig.remote_private));
  std::vector<std::uint8_t> plain(2048);
  for (std::size_t i = 0; i < batch.count; ++i) {
    std::vector<std::uint8_t> d(buffer.begin() + batch.offsets[i], buffer.begin() + batch.offsets[i] + batch.lengths[i]);
    EXPECT_FALSE(packet::plain_tunnel_message(d)) << "datagram " << i << " left plain";
    apply_mask(d, mask);
    auto parsed = parse_message(d, Strictness::Either);
    ASSERT_TRUE(parsed) << i;
    TunnResult r = rig.remote->receiving().receive_message(*parsed, true, plain);
    ASSERT_EQ(r.kind, TunnResult::Kind::Ipv4Packet) << i;
    EXPECT_TRUE(std::equal(packets[i].begin(), packets[i].end(), r.data.begin(), r.data.end())) << i;
  }
}
