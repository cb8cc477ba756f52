// The sync socket's redials on a manual clock that only the transport's own
// back-off waits move, and the transport's threads: a shut-down calls off
// every dial, handshake, look-up and full-inbox wait and leaves no thread
// behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <semaphore>
#include <stdexcept>

#include "mesh/transport.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/fd.hpp"
#include "quorvane-log/log.hpp"
#include "qorv-testkit/testkit.hpp"
#include "../support/patience.hpp"
#include "support/websocket_server.hpp"

namespace qorv::service::mesh {
namespace {

using namespace std::chrono_literals;
using service::testing::wait_until;

// A loopback TCP port: bound, and listening or not. Connects to one that
// does not listen are refused; one that listens and never accepts takes
// them and never answers.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listens) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    if (listens) {
      EXPECT_EQ(::listen(fd_.get(), 8), 0);
    }
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  core::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A sync transport whose clock moves only by its back-off waits (and by
// the test). The start of each dial round is noted on the clock.
struct RedialHarness {
  core::ManualClock clock;
  std::mutex mu;
  std::vector<core::MonoTime> dials;
  core::Receiver<MeshWorkerMsg> inbox;
  std::unique_ptr<MeshTransport> transport;

  explicit RedialHarness(const std::string& url) {
    // Nanoseconds of 200 within the second: a jitter factor of exactly 1.
    clock.set_wall(clock.wall() + 200ns);
    DialSettings s;
    s.clock = &clock;
    s.pause = [this](std::chrono::milliseconds d) { clock.advance(d); };
    auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(kWorkerInboxCapacity);
    inbox = std::move(rx);
    // Asked once at the start of every dial round, on the sync thread.
    FrontedHost noted = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mu);
      dials.push_back(clock.monotonic());
      return std::nullopt;
    };
    transport = std::make_unique<MeshTransport>(tx, url, std::move(s), std::move(noted));
    transport->start_sync();
  }
  ~RedialHarness() { transport.reset(); }

  std::size_t dial_count() {
    std::lock_guard lock(mu);
    return dials.size();
  }
  // Milliseconds from each dial to the next.
  std::vector<std::int64_t> gaps_ms() {
    std::lock_guard lock(mu);
    std::vector<std::int64_t> out;
    for (std::size_t i = 1; i < dials.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(dials[i] - dials[i - 1]).count());
    return out;
  }
  template <typename Event>
  bool next_is() {
    auto got = inbox.recv_for(service::testing::kPatience);
    return got && std::holds_alternative<Event>(*got);
  }
};

TEST(MeshSyncRedial, FailedDialsBackOffDoublingUpToAMinute) {
  ASSERT_TRUE(testkit::namespaces_ready());
  LoopbackPort refusing(false);
  RedialHarness h("ws://127.0.0.1:" + std::to_string(refusing.port()) + "/v1/socket");
  ASSERT_TRUE(wait_until([&] { return h.dial_count() >= 10; })) << h.dial_count() << " dials";
  h.transport.reset();
  auto gaps = h.gaps_ms();
  gaps.resize(9);
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  EXPECT_FALSE(h.inbox.try_recv()) << "a refused dial posts nothing";
}

TEST(MeshSyncRedial, ADropAfterTenSecondsKeepsDoublingOneAfterTheIdleLimitStartsAgain) {
  ASSERT_TRUE(testkit::namespaces_ready());
  // Each connection waits for the test to hang up (or for the end).
  std::counting_semaphore<16> hang_up(0);
  transport::test::WebSocketTestServer server({}, [&](transport::test::WebSocketPeer& peer, const transport::test::UpgradeRequest&) {
    (void)hang_up.try_acquire_for(service::testing::kPatience);
    peer.close();
  }, true);
  {
    RedialHarness h("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/socket");
    ASSERT_TRUE(h.next_is<worker_msg::SocketOpened>());
    // Two connections the server ends after 10 s: the back-off goes on
    // from 1 s to 2 s.
    for (int i = 0; i < 2; ++i) {
      h.clock.advance(10s);
      hang_up.release();
      ASSERT_TRUE(h.next_is<worker_msg::SocketClosed>()) << i;
      ASSERT_TRUE(h.next_is<worker_msg::SocketOpened>()) << i;
    }
    // Silence for 80 s: the idle limit drops the link, and as it lasted
    // longer than the limit the next dial comes after 1 s, not 4 s.
    h.clock.advance(80s);
    ASSERT_TRUE(h.next_is<worker_msg::SocketClosed>());
    ASSERT_TRUE(h.next_is<worker_msg::SocketOpened>());
    EXPECT_EQ(h.gaps_ms(), (std::vector<std::int64_t>{11000, 12000, 81000}));
  }
  hang_up.release(4);  // the sessions the client left
}

// A dial round that throws is logged and taken as a failed dial: the
// thread backs off and the next round opens the socket.
TEST(MeshSyncRedial, ARoundThatThrowsIsFollowedByTheNextRound) {
  ASSERT_TRUE(testkit::namespaces_ready());
  std::counting_semaphore<16> hang_up(0);
  transport::test::WebSocketTestServer server({}, [&](transport::test::WebSocketPeer& peer, const transport::test::UpgradeRequest&) {
    (void)hang_up.try_acquire_for(service::testing::kPatience);
    peer.close();
  }, true);
  core::ManualClock clock;
  DialSettings s;
  s.clock = &clock;
  s.pause = [&clock](std::chrono::milliseconds d) { clock.advance(d); };
  std::atomic<int> rounds{0};
  auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(kWorkerInboxCapacity);
  {
    MeshTransport transport(tx, "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/socket", s,
                            [&]() -> std::optional<std::string> {
                              if (++rounds == 1) throw std::runtime_error("the fronting table failed");
                              return std::nullopt;
                            });
    transport.start_sync();
    auto got = rx.recv_for(service::testing::kPatience);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<worker_msg::SocketOpened>(*got)) << "no close for a socket never opened";
    EXPECT_EQ(rounds.load(), 2);
  }
  hang_up.release(4);
}

// Before each sync dial: with the control plane on a fallback rung, a sync
// host the relay does not carry is dialled directly, and a DEBUG line says
// so ahead of the dial; a sync host of the backend's own, or a control
// plane reached directly, gives no such line. Each case runs in a child
// that logs to a file of its own.
TEST(MeshSyncRedial, AControlPlaneOnARelayRungIsToldBeforeTheSyncSocketDials) {
  ASSERT_TRUE(testkit::namespaces_ready());
  LoopbackPort refusing(false);
  const std::string port = std::to_string(refusing.port());
  struct Case {
    const char* what;
    std::string host;
    bool off_direct;
    bool told;
  };
  const Case cases[] = {
      {"a test sync host, control plane on a relay rung", "sync.test", true, true},
      {"a test sync host, control plane direct", "sync.test", false, false},
      {"the backend's sync host on a relay rung", std::string(build_config::backend_host_sync), true, false},
  };
  constexpr std::string_view kTold = "mesh: the relay has no sync route in this build; the sync socket dials direct";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir logs;
    auto child = [&] {
          ::setenv("QORV_LOG", "qorv_service::mesh::transport=debug", 1);
          log::install_log_subscriber(log::LogConfig{logs.path(), false});
          DialSettings s;
          s.dial_map.emplace();
          (*s.dial_map)[c.host] = "127.0.0.1";
          s.access_off_direct = [off = c.off_direct] { return off; };
          std::counting_semaphore<1024> dialling(0);
          auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(kWorkerInboxCapacity);
          // Asked in the dial round, after the check and before the dial.
          MeshTransport transport(tx, "wss://" + c.host + ":" + port + "/v1/socket", s,
                                  [&]() -> std::optional<std::string> {
                                    dialling.release();
                                    return std::nullopt;
                                  });
          transport.start_sync();
          if (!dialling.try_acquire_for(service::testing::kPatience)) std::_Exit(2);
          transport.shut_down();
          std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    const std::string log = testkit::read_file(logs / "qorv-service.log");
    EXPECT_EQ(log.find(kTold) != std::string::npos, c.told) << log;
  }
}

// Threads of this process whose name starts with `prefix`.
int threads_named_like(std::string_view prefix) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "comm");
    std::string comm;
    if (f && std::getline(f, comm) && comm.starts_with(prefix)) ++n;
  }
  return n;
}

// Every kind of wait at once: a sync race whose direct rung hangs in its
// connect and whose fronted rung in its TLS handshake, a meet race the
// same, and a look-up whose answer finds the inbox full. Dropping the
// transport ends them all, and nothing reaches the inbox.
TEST(MeshTransportThreads, ADropCallsOffEveryWaitAndJoinsEveryThread) {
  ASSERT_TRUE(testkit::namespaces_ready());
  // Connections to this address are dropped without an answer.
  constexpr std::string_view kSilent = "10.99.0.19";
  const auto silent = testkit::sh("ip addr add " + std::string(kSilent) +
                                  "/32 dev lo && nft add table inet qmute && nft add chain inet qmute out "
                                  "'{ type filter hook output priority 0; }' && nft add rule inet qmute out ip daddr " +
                                  std::string(kSilent) + " drop");
  ASSERT_TRUE(silent.ok()) << silent.err;
  LoopbackPort mute(true);
  DialSettings s;
  // Far longer than the test waits: only a call-off ends these dials.
  s.connect_timeout = 600s;
  s.dial_map.emplace();
  (*s.dial_map)["sync.test"] = kSilent;
  (*s.dial_map)["meet.test"] = kSilent;
  (*s.dial_map)["mute.test"] = "127.0.0.1";
  const std::string mute_url = "wss://mute.test:" + std::to_string(mute.port()) + "/";

  auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(1);
  ASSERT_TRUE(tx.try_send(worker_msg::Wake{}));  // the inbox is full
  {
    MeshTransport transport(tx, "wss://sync.test/v1/socket", s, [&]() -> std::optional<std::string> {
      return "mute.test:" + std::to_string(mute.port());
    });
    transport.start_sync();
    transport.open_meet(1, "wss://meet.test/", mute_url);
    transport.resolve_meet_host(*qorv::mesh::HostId::make("meet-1"), "mute.test");
    // The sync and meet threads, two rungs each, and the look-up.
    ASSERT_TRUE(wait_until([] { return threads_named_like("qorv-mesh-") == 7; }))
        << threads_named_like("qorv-mesh-") << " threads";
  }
  // Joined threads leave the task list as they finish exiting.
  EXPECT_TRUE(wait_until([] { return threads_named_like("qorv-mesh-") == 0; }, 10s))
      << threads_named_like("qorv-mesh-") << " threads left behind";
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<worker_msg::Wake>(*first));
  EXPECT_FALSE(rx.try_recv()) << "an event arrived after the drop";
}

}  // namespace
}  // namespace qorv::service::mesh
