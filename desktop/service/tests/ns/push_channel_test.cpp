// The push channel against a WSS server in the test's namespace, on a
// manual clock that the channel's own waits move: pings, pongs, the read
// deadline, the back-off, the frames and what the session does about them.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "qorv-core/clock.hpp"
#include "qorv-testkit/testkit.hpp"
#include "session/push_channel.hpp"
#include "../support/log_lines.hpp"
#include "support/websocket_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qorv::service::session;
namespace transport = qorv::transport;
using transport::test::UpgradeRequest;
using transport::test::WebSocketPeer;
using transport::test::WebSocketTestServer;

constexpr std::string_view kUrl = "wss://push.test.example/v1/push";
constexpr std::string_view kSecret = "s3cr3t-bearer-9f2c";

template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A channel whose clock moves only by its own waiting: a redial wait
// advances it by its steps, a read that found nothing by one second. The
// dial times are noted on the channel's thread.
struct Harness {
  struct Timeline {
    qorv::core::ManualClock clock;
    std::mutex mu;
    std::vector<qorv::core::MonoTime> dials;
  };
  transport::test::TestPki pki;
  // Held by the channel's thread through its links as well.
  std::shared_ptr<Timeline> line = std::make_shared<Timeline>();
  // Held only by the links: it goes with the channel thread's last copy of
  // them, the last the thread lets go of, and says so.
  struct Held {
    std::promise<void> gone;
    ~Held() { gone.set_value(); }
  };
  std::future<void> links_gone;

  PushLinks links(std::uint16_t port, bool refuse_connect = false, bool throw_first = false) {
    PushLinks l;
    auto held = std::make_shared<Held>();
    links_gone = held->gone.get_future();
    l.dialer.resolve = [port](const std::string&, std::uint16_t) -> std::expected<std::vector<qorv::core::SocketAddress>, transport::TransportError> {
      return std::vector<qorv::core::SocketAddress>{*qorv::core::SocketAddress::from_ip("127.0.0.1", port)};
    };
    l.dialer.connect = [line = line, held, refuse_connect, throw_first](std::span<const qorv::core::SocketAddress> a, std::chrono::milliseconds within)
        -> std::expected<std::unique_ptr<transport::TcpStream>, transport::TransportError> {
      {
        std::lock_guard lock(line->mu);
        line->dials.push_back(line->clock.monotonic());
        if (throw_first && line->dials.size() == 1) throw std::runtime_error("connect fault");
      }
      if (refuse_connect) return std::unexpected(transport::TransportError::from_errno(ECONNREFUSED));
      return transport::connect_tcp(a.front(), {}, transport::deadline_after(within));
    };
    l.dialer.tls = *transport::TlsContext::create(transport::test::trust(pki.ca_pem(), {"http/1.1"}));
    l.clock.clock = &line->clock;
    l.clock.pause = [line = line](std::chrono::milliseconds d) { line->clock.advance(d); };
    l.clock.quiet = [line = line] { line->clock.advance(1s); };
    l.timing.read_timeout = 2ms;
    return l;
  }
  // The channel under test. Stopping drops the channel, which joins its
  // thread, and waits until the thread let go of its links. Declared after
  // the test's log subscriber and server, it stops before they go, on an
  // early return too.
  struct Running {
    Harness& h;
    std::unique_ptr<PushChannel> channel;
    ~Running() { stop(); }
    void stop() {
      channel.reset();
      if (h.links_gone.valid()) h.links_gone.wait();
    }
    PushChannel* get() const { return channel.get(); }
    PushChannel* operator->() const { return channel.get(); }
    explicit operator bool() const { return channel != nullptr; }
  };
  Running start(PushLinks links) { return {*this, PushChannel::start(kUrl, kSecret, std::move(links))}; }
  std::vector<std::int64_t> dial_seconds() {
    std::lock_guard lock(line->mu);
    std::vector<std::int64_t> out;
    for (auto t : line->dials) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - line->dials.front()).count());
    return out;
  }
  std::size_t dial_count() {
    std::lock_guard lock(line->mu);
    return line->dials.size();
  }
  transport::test::ServerIdentity identity() { return {pki.issue({"push.test.example"}), {"http/1.1"}}; }
};

TEST(PushChannel, StartsOnlyForAWssUrlAndAHeaderSafeSecret) {
  qorv::service::testing::LogLines logs;
  EXPECT_FALSE(PushChannel::start("ws://push.test.example/", kSecret));
  EXPECT_EQ(logs.count("push: the connect answer named no wss channel; not dialling"), 1);
  EXPECT_FALSE(PushChannel::start(kUrl, "abc\r\nX-Injected: 1"));
  EXPECT_FALSE(PushChannel::start(kUrl, "line\nbreak"));
  EXPECT_EQ(logs.count("push: the session secret is not a valid header value; not dialling"), 2);
  auto bearer = BearerValue::make(kSecret);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->debug().find(kSecret), std::string::npos);
}

TEST(PushChannel, AnsweredPingsKeepItOpenAndFramesReachTheSession) {
  Harness h;
  std::atomic<int> pings{0};
  WebSocketTestServer server(h.identity(), [&](WebSocketPeer& peer, const UpgradeRequest&) {
    peer.send_text(R"({"t":"budget_low","remaining":1000})");
    while (auto m = peer.read()) {
      if (*m != "ping") continue;
      peer.send_text("pong");
      if (++pings == 2) peer.send_text(R"({"t":"revoked"})");
    }
  });
  auto links = h.links(server.port());
  // Slower reads, so a pong has time to come back before the deadline.
  links.timing.read_timeout = 20ms;
  auto channel = h.start(std::move(links));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(eventually([&] { return pings >= 5; }));
  EXPECT_EQ(h.dial_count(), 1u) << "a channel that hears pongs is never dropped";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer " + std::string(kSecret));
  EXPECT_EQ(server.requests()[0].target, "/v1/push");

  int budget_low = 0, quota = 0, reconnects = 0;
  PushActions actions{[&] { ++budget_low; }, [&] { ++quota; }, [&] { ++reconnects; }};
  act_on_push_frames(channel.get(), actions);
  EXPECT_EQ(budget_low, 1);
  EXPECT_EQ(reconnects, 1) << "revoked asks for a reconnect in place";
  EXPECT_EQ(quota, 0);
  EXPECT_TRUE(channel->take_frames().empty()) << "pongs never reach the queue";
  channel.stop();
}

TEST(PushChannel, SilenceDropsItSeventySecondsAfterTheLastFrame) {
  Harness h;
  std::mutex mu;
  std::vector<int> pings_per_connection;
  WebSocketTestServer server(h.identity(), [&](WebSocketPeer& peer, const UpgradeRequest&) {
    int pings = 0;
    while (auto m = peer.read()) pings += *m == "ping";
    std::lock_guard lock(mu);
    pings_per_connection.push_back(pings);
  });
  qorv::service::testing::LogLines logs("debug");
  auto channel = h.start(h.links(server.port()));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(eventually([&] { return h.dial_count() >= 3; }));
  channel.stop();
  // Open at 0, dropped at 70 and redialled a second later; a channel that
  // lived 70 s starts its back-off from 1 s again.
  auto seconds = h.dial_seconds();
  ASSERT_GE(seconds.size(), 3u);
  EXPECT_EQ(seconds[1], 71);
  EXPECT_EQ(seconds[2], 142);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return pings_per_connection.size() >= 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(pings_per_connection[0], 2) << "pings at 25 and 50 s do not keep a silent server";
  EXPECT_GE(logs.count("push: channel dropped; redialling"), 2);
  EXPECT_GE(logs.count("read deadline passed"), 2);
}

TEST(PushChannel, AShortLivedChannelKeepsTheGrownBackOff) {
  Harness h;
  WebSocketTestServer closing(h.identity(), [](WebSocketPeer& peer, const UpgradeRequest&) { peer.close(); });
  auto links = h.links(closing.port());
  // The close comes long before a read gives up: no time passes while open.
  links.timing.read_timeout = 5s;
  qorv::service::testing::LogLines logs("debug");
  auto channel = h.start(std::move(links));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(eventually([&] { return h.dial_count() >= 4; }));
  channel.stop();
  auto seconds = h.dial_seconds();
  seconds.resize(4);
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{0, 1, 3, 7}));
  EXPECT_GE(logs.count("closed by peer"), 1);
}

TEST(PushChannel, RedialsBackOffDoublingToAMinute) {
  Harness h;
  qorv::service::testing::LogLines logs("debug");
  auto channel = h.start(h.links(1, true));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(eventually([&] { return h.dial_count() >= 10; }));
  channel.stop();
  auto seconds = h.dial_seconds();
  seconds.resize(10);
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{0, 1, 3, 7, 15, 31, 63, 123, 183, 243}));
  EXPECT_GE(logs.count("tcp connect failed"), 1);
}

// A dial that throws fails that channel alone: logged, then redialled after
// the back-off; the thread and the daemon go on.
TEST(PushChannel, AThrowingDialFailsThatChannelAloneAndItRedials) {
  Harness h;
  qorv::service::testing::LogLines logs("debug");
  auto channel = h.start(h.links(1, true, true));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(eventually([&] { return h.dial_count() >= 3; }));
  channel.stop();
  auto seconds = h.dial_seconds();
  seconds.resize(3);
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{0, 1, 3}));
  EXPECT_EQ(logs.count("a pass of a thread's loop ended by an exception; the next one runs thread=qorv-push "
                       "pass=push channel"),
            1);
  EXPECT_GE(logs.count("connect fault"), 1);
}

TEST(PushChannel, TheBearerSecretIsInNoLogLine) {
  Harness h;
  qorv::service::testing::LogLines logs("debug");
  WebSocketTestServer refusing(h.identity(), [](WebSocketPeer&, const UpgradeRequest&) {}, false, 401);
  auto channel = h.start(h.links(refusing.port()));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(eventually([&] { return refusing.requests().size() >= 2; }));
  channel.stop();
  EXPECT_EQ(refusing.requests()[0].headers.at("authorization"), "Bearer " + std::string(kSecret));
  ASSERT_TRUE(eventually([&] { return logs.count("push: upgrade refused") >= 2; }));
  EXPECT_EQ(logs.all().find(kSecret), std::string::npos) << logs.all();
}

// Dropped while its dial waits on a server that never answers the TLS
// handshake, the channel ends the handshake at once and joins its thread:
// when the drop returns, the thread has let go of its links.
TEST(PushChannel, DroppingItMidHandshakeEndsTheDialAndJoinsItsThread) {
  Harness h;
  qorv::testkit::SilentListener silent;
  auto links = h.links(silent.port());
  links.timing.dial_timeout = std::chrono::hours(1);  // only the drop can end the handshake
  auto channel = h.start(std::move(links));
  ASSERT_TRUE(channel);
  // The dial's connection is queued at the server, which never accepts it.
  ASSERT_TRUE(silent.connection_waiting(std::chrono::seconds(90)));
  channel.channel.reset();
  EXPECT_EQ(h.links_gone.wait_for(0s), std::future_status::ready);
}

TEST(PushChannel, TheSessionActsOnEachKindOfFrame) {
  // Frames pushed by a server, read back through the channel.
  Harness h;
  const std::vector<std::string> pushed = {
      R"({"t":"revoked","reason":"quota_exceeded"})", R"({"t":"revoked","reason":null})",
      R"({"t":"revoked","reason":"quota_exceeded","remaining":null})",R"({"t":"budget_low"})",
      R"({"t":5})",                                   R"({"t":"revoked","t":"revoked"})",
      R"({"t":"future_kind"})",                       "not json",
  };
  WebSocketTestServer server(h.identity(), [&](WebSocketPeer& peer, const UpgradeRequest&) {
    for (const auto& f : pushed) peer.send_text(f);
    while (peer.read()) {
    }
  });
  auto links = h.links(server.port());
  links.clock.quiet = {};  // real time only: no deadline passes in this test
  auto channel = h.start(std::move(links));
  ASSERT_TRUE(channel);
  int budget_low = 0, quota = 0, reconnects = 0;
  PushActions actions{[&] { ++budget_low; }, [&] { ++quota; }, [&] { ++reconnects; }};
  ASSERT_TRUE(eventually([&] {
    act_on_push_frames(channel.get(), actions);
    return budget_low == 1;
  }));
  EXPECT_EQ(quota, 2);
  EXPECT_EQ(reconnects, 1);
  act_on_push_frames(nullptr, actions);  // no channel: nothing
  channel.stop();
}

}  // namespace
