// The road connector's cadence on a manual clock, its race between the
// background and foreground attempts, and the mark on its sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "qorv-core/thread.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-qlink/connect.hpp"
#include "qorv-testkit/testkit.hpp"

namespace qorv::qlink {
namespace {

using namespace std::chrono_literals;
using core::SocketAddress;
using transport::TransportError;

// Waiting moves the manual clock to the end of the wait at once, unless the
// background result is there; `grace` lets a real background thread deliver
// first.
class ManualPacer final : public ConnectPacer {
 public:
  // The default grace of zero makes wait_for test `ready` once and return at once, so the clock
  // jumps without any real waiting.
  explicit ManualPacer(core::ManualClock& clock, std::chrono::milliseconds grace = 0ms)
      : clock_(clock), grace_(grace) {}
  core::MonoTime now() const override { return clock_.monotonic(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, core::MonoTime until,
                  const std::function<bool()>& ready) override {
    // wait_for with a predicate returns true as soon as `ready` holds within `grace`, so a
    // background result that arrives in time ends the wait before the clock moves.
    if (cv.wait_for(lock, grace_, ready)) return true;
    // The clock only moves forward: an `until` already past leaves it alone, since advancing by a
    // negative span is never asked for.
    if (until > clock_.monotonic()) clock_.advance(until - clock_.monotonic());
    // After the jump the caller still learns whether the background result came, which decides
    // whether it takes that result or starts the next foreground attempt.
    return ready();
  }

 private:
  core::ManualClock& clock_;
  std::chrono::milliseconds grace_;
};

// The dialers tell the background attempt from a foreground one only by this thread name.
bool in_background() { return core::current_thread_name() == "qorv-qlink-syn"; }

// The socket is never connected; it stands as a successful dial result that owns a distinct
// descriptor.
TcpPtr socket_token() { return std::make_unique<transport::TcpStream>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Foreground attempts fail with `foreground_errno` at the manual clock
// times they record; the background attempt lasts until the call calls it
// off, then fails.
struct Scripted {
  core::ManualClock clock;
  std::vector<std::chrono::nanoseconds> attempts;  // offsets from the start
  std::vector<std::chrono::nanoseconds> limits;
  // `start` is declared after `clock`, so it is initialised from an already constructed clock; the
  // offsets in `attempts` are measured from here.
  core::MonoTime start = clock.monotonic();

  StreamDialer dialer(int foreground_errno) {
    // The lambda captures `this`, so the Scripted must outlive every use of the connector built
    // from it.
    return [this, foreground_errno](std::span<const SocketAddress>, std::chrono::nanoseconds limit,
                                    const std::atomic<bool>* cancel) -> std::expected<TcpPtr, TransportError> {
      // The background branch spins in real time until the call sets `cancel`, so it can never win
      // the race.
      if (in_background()) {
        while (!cancel->load()) std::this_thread::sleep_for(1ms);
        return std::unexpected(transport::cancelled_error());
      }
      // The manual clock only moves in the pacer's jumps, so these offsets show the pauses
      // exactly, with no drift from real time.
      attempts.push_back(clock.monotonic() - start);
      limits.push_back(limit);
      return std::unexpected(TransportError::from_errno(foreground_errno));
    };
  }
};

const std::vector<SocketAddress> kAddrs{*SocketAddress::parse("192.0.2.1:443")};

TEST(RoadConnect, ClosedRoadEndsAtOnceWithoutDialing) {
  int calls = 0;
  auto closed = std::make_shared<std::atomic<bool>>(true);
  RoadConnector c{[&](auto, auto, auto) -> std::expected<TcpPtr, TransportError> {
                    ++calls;
                    return std::unexpected(TransportError::from_errno(ECONNREFUSED));
                  },
                  closed};
  // The road is closed before the call starts, so neither a foreground nor a background dial may
  // run; `calls` counts both.
  auto r = road_connect(c, kAddrs, 8s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cls, RoadErrorClass::interrupted);
  EXPECT_EQ(r.error().message(), "road closed");
  EXPECT_EQ(calls, 0);
}

TEST(RoadConnect, ZeroLimitTimesOutWithoutAForegroundAttempt) {
  Scripted s;
  ManualPacer pacer(s.clock);
  RoadConnector c{s.dialer(ECONNREFUSED), nullptr, &pacer};
  // With a zero limit the call gives up before its first foreground attempt.
  auto r = road_connect(c, kAddrs, 0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no road connect");
  EXPECT_TRUE(s.attempts.empty());
}

TEST(RoadConnect, PauseFollowsTheClassOfTheError) {
  struct Case {
    int err;
    std::chrono::milliseconds every;
  };
  // Unreachable-network, unreachable-host and access errors pause 50 ms between attempts; refused,
  // reset and I/O errors pause 500 ms.
  for (auto [err, every] : {Case{ENETUNREACH, 50ms}, Case{EHOSTUNREACH, 50ms}, Case{EACCES, 50ms},
                            Case{ECONNREFUSED, 500ms}, Case{ECONNRESET, 500ms}, Case{EIO, 500ms}}) {
    SCOPED_TRACE(err);
    Scripted s;
    ManualPacer pacer(s.clock);
    RoadConnector c{s.dialer(err), nullptr, &pacer};
    auto r = road_connect(c, kAddrs, 1200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cls, RoadErrorClass::dial);
    EXPECT_EQ(r.error().cause.sys.value(), err);
    // This is a ceiling division of 1200 ms by the pause: for 50 ms, 1249/50 gives 24 attempts (0
    // to 1150 ms); for 500 ms, 1699/500 gives 3 (0, 500, 1000 ms).
    const auto n = static_cast<std::size_t>((1200ms + every - 1ms) / every);
    ASSERT_EQ(s.attempts.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(s.attempts[i], every * i);
      // Each attempt gets at most 500 ms, cut to what is left: the 500 ms case's attempt at 1000
      // ms gets 200 ms, and the 50 ms case's attempt at 1150 ms gets 50 ms.
      EXPECT_EQ(s.limits[i], std::min<std::chrono::nanoseconds>(500ms, 1200ms - every * i));
    }
  }
}

TEST(RoadConnect, BackgroundSocketDuringAPauseWins) {
  core::ManualClock clock;
  // A 5 s grace lets the real background thread hand in its socket during the first pause, so
  // exactly one foreground attempt runs.
  ManualPacer pacer(clock, 5000ms);
  std::atomic<int> foreground{0};
  RoadConnector c{[&](auto, auto, auto) -> std::expected<TcpPtr, TransportError> {
                    if (in_background()) return socket_token();
                    ++foreground;
                    return std::unexpected(TransportError::from_errno(ECONNREFUSED));
                  },
                  nullptr, &pacer};
  auto r = road_connect(c, kAddrs, 8s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(foreground.load(), 1);
}

// The background attempt ends with the call: a socket it brings once the
// foreground won is closed before the call returns.
TEST(RoadConnect, LosingBackgroundSocketIsClosed) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int loser = pair[0];
  // The lambda captures by value, so each call holds its own copy of `loser`.
  RoadConnector c{[=](auto, auto, const std::atomic<bool>* cancel) -> std::expected<TcpPtr, TransportError> {
                    if (!in_background()) return socket_token();
                    while (!cancel->load()) std::this_thread::sleep_for(1ms);
                    return std::make_unique<transport::TcpStream>(loser);
                  },
                  nullptr};
  auto r = road_connect(c, kAddrs, 8s);
  ASSERT_TRUE(r);
  // The result must be the foreground socket and not the background one.
  EXPECT_NE((*r)->fd(), loser);
  pollfd p{pair[1], POLLIN, 0};
  // A zero timeout means the peer end must already be readable, so the background socket was
  // closed before road_connect returned.
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  char b;
  EXPECT_EQ(::read(pair[1], &b, 1), 0);  // the background socket was closed
  ::close(pair[1]);
}

// A SYN nobody answers (dropped by nft on loopback): the road closes after
// the first foreground attempt, and the call ends the background attempt's
// connect with it instead of leaving its thread to run out the limit.
TEST(RoadConnect, AClosedRoadEndsTheBackgroundConnectAndLeavesNoThread) {
  testkit::sh_ok("nft add table inet qlinktest && "
                 "nft add chain inet qlinktest out '{ type filter hook output priority 0; }' && "
                 "nft add rule inet qlinktest out ip daddr 127.0.0.1 tcp dport 9 drop");
  const auto before = testkit::thread_count_baseline();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> foreground{0};
  std::atomic<bool> background_cancelled{false};
  RoadConnector c{[&, dial = bypass_stream_dialer()](std::span<const SocketAddress> addresses,
                                                      std::chrono::nanoseconds limit, const std::atomic<bool>* cancel)
                      -> std::expected<TcpPtr, TransportError> {
                    auto r = dial(addresses, limit, cancel);
                    if (in_background()) {
                      // The background attempt records whether its dial ended with the cancelled
                      // error, as against a timeout or a refusal.
                      background_cancelled = !r && transport::is_cancelled_error(r.error());
                    } else {
                      ++foreground;
                      // Closing the road after the first foreground attempt is what should stop
                      // both the pacing and the hanging background connect.
                      closed->store(true);
                    }
                    return r;
                  },
                  closed};
  const std::vector<SocketAddress> silent{*SocketAddress::parse("127.0.0.1:9")};
  // The 120 s limit is far longer than the test may take, so an early return shows that the close
  // ended the call.
  auto r = road_connect(c, silent, 120s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cls, RoadErrorClass::interrupted);
  EXPECT_EQ(foreground.load(), 1);
  EXPECT_TRUE(background_cancelled.load());
  // A thread count back at the baseline shows that the background thread was joined and not left
  // running.
  EXPECT_EQ(testkit::thread_count(), before);
}

TEST(RoadConnect, BypassDialerMarksItsSockets) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so bind picks a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<SocketAddress> addrs{*SocketAddress::from_ip("127.0.0.1", ntohs(sa.sin_port))};

  RoadConnector c{bypass_stream_dialer(), std::make_shared<std::atomic<bool>>(false)};
  auto r = road_connect(c, addrs, 5s);
  ASSERT_TRUE(r) << r.error().message();
  std::uint32_t mark = 0;
  socklen_t mlen = sizeof mark;
  // SO_MARK is read from the connected socket the bypass dialer returned.
  ASSERT_EQ(::getsockopt((*r)->fd(), SOL_SOCKET, SO_MARK, &mark, &mlen), 0);
  EXPECT_EQ(mark, hostnet::kBypassMark);
  ::close(listener);
}

}  // namespace
}  // namespace qorv::qlink
