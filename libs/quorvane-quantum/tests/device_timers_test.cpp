// The device's timer pass: what it sends through the given send, the hooks
// it runs, the clean-up of expired peers and when it asks for a roam.
#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <thread>

#include "device/test_util.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/device/timers.hpp"
#include "quorvane-quantum/noise/timers.hpp"

namespace qorv::quantum::device {
namespace {

using namespace qorv::quantum::device::testing;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Sent {
  SendKind kind;
  std::size_t size;
  Bytes bytes;
};

struct CountingHooks : TimerHooks {
  int before = 0, ledgers = 0, expired = 0, probes = 0;
  void before_tick(const Device&, Peer&) override { ++before; }
  std::optional<std::span<std::uint8_t>> write_ledger(Peer& p, std::span<std::uint8_t> out) override {
    if (!p.tunnel->sessions().can_send()) return std::nullopt;
    ++ledgers;
    return out.first(48);
  }
  void connection_expired(const Device&, Peer&) override { ++expired; }
  void direct_recovery_probe(const Device&, Peer&, const TimerSend&) override { ++probes; }
};

struct TimerPass : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Device> d = bare_device();
  Key32 priv = random_key(), remote_priv = random_key();
  std::shared_ptr<Peer> peer;
  std::vector<Sent> sent;
  int send_errno = 0;
  TimerSend send = [this](const Device&, Peer& p, std::span<const std::uint8_t> msg, SendKind kind) {
    EXPECT_EQ(&p, peer.get());
    sent.push_back({kind, msg.size(), Bytes(msg.begin(), msg.end())});
    return send_errno;
  };

  void SetUp() override {
    d->clock = clock;
    ASSERT_EQ(apply_set_request(*d, "private_key=" + key_hex(priv) + "\npublic_key=" + key_hex(public_of(remote_priv)) +
                                        "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n"),
              0u);
    peer = d->peer_map_get({PeerIdentity::Session, public_of(remote_priv)});
    ASSERT_TRUE(peer && peer->tunnel);
  }

  void start_handshake() {
    std::lock_guard lock(peer->mutex);
    Bytes buf(256);
    auto msg = peer->tunnel->handshake().write_initiation(buf, false);
    ASSERT_TRUE(msg && !msg->empty());
  }
};

// A handshake nobody answers is retried through the send; network errors
// of that send ask for a roam, other errors do not; the give-up at 90 s
// runs the expired-peer clean-up on every later pass.
TEST_F(TimerPass, RetriesAskForARoamOnNetworkErrorsAndExpiredPeersAreCleanedUp) {
  start_handshake();
  CountingHooks hooks;
  const std::vector<std::pair<int, bool>> rows = {{0, false},           {EPERM, false},        {ENOBUFS, false},
                                                  {ENETUNREACH, true},  {EHOSTUNREACH, true},  {ENETDOWN, true},
                                                  {EADDRNOTAVAIL, true}};
  for (const auto& [err, roam] : rows) {
    SCOPED_TRACE(err);
    clock->advance(5500ms);
    sent.clear();
    send_errno = err;
    EXPECT_EQ(update_timers(*d, send, hooks), roam);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, SendKind::Initiation);
    EXPECT_EQ(sent[0].size, kInitiationSize);
  }
  EXPECT_EQ(hooks.before, static_cast<int>(rows.size()));
  EXPECT_EQ(hooks.probes, static_cast<int>(rows.size()));
  EXPECT_EQ(hooks.expired, 0);

  clock->advance(90s);
  sent.clear();
  send_errno = 0;
  EXPECT_FALSE(update_timers(*d, send, hooks));
  EXPECT_FALSE(update_timers(*d, send, hooks));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(hooks.expired, 2);
  EXPECT_EQ(peer->tunnel->handshake().state(), HandshakeState::Expired);
}

// With a session to a real remote tunnel: the peer's persistent keepalive
// interval reaches the noise step, keepalives leave as data and open at the
// remote, and the initiator's ledgers go through the ledger hook.
TEST_F(TimerPass, KeepalivesAndLedgersOfAnEstablishedPeer) {
  PeerTunnelConfig cfg;
  cfg.own_private = crypto::Secret32(remote_priv);
  cfg.peer_public = public_of(priv);
  cfg.local_index = 0x00777700;
  cfg.clock = clock;
  PeerTunnel remote(cfg);
  Bytes remote_in, remote_out(2048);
  auto to_remote = [&](std::span<const std::uint8_t> msg) {
    remote_in.assign(msg.begin(), msg.end());
    auto parsed = parse_message(remote_in, Strictness::BaseOnly);
    EXPECT_TRUE(parsed);
    return parsed ? remote.receiving().receive_message(*parsed, false, remote_out) : TunnResult::err(parsed.error());
  };

  // The handshake, the device side initiating.
  Bytes init_buf(256);
  Bytes initiation;
  {
    std::lock_guard lock(peer->mutex);
    auto msg = peer->tunnel->handshake().write_initiation(init_buf, false);
    ASSERT_TRUE(msg && !msg->empty());
    initiation.assign(msg->begin(), msg->end());
  }
  TunnResult response = to_remote(initiation);
  ASSERT_EQ(response.kind, TunnResult::Kind::WriteToNetwork);
  Bytes resp(response.data.begin(), response.data.end()), out(2048);
  Bytes confirm;
  {
    std::lock_guard lock(peer->mutex);
    auto parsed = parse_message(resp, Strictness::BaseOnly);
    ASSERT_TRUE(parsed);
    auto r = peer->tunnel->receiving().receive_message(*parsed, false, out);
    ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork);
    confirm.assign(r.data.begin(), r.data.end());
  }
  ASSERT_EQ(to_remote(confirm).kind, TunnResult::Kind::Done);

  CountingHooks hooks;
  std::vector<double> keepalives;
  for (int tick = 1; tick <= 4 * 60; ++tick) {
    clock->advance(timer::kTick);
    sent.clear();
    EXPECT_FALSE(update_timers(*d, send, hooks));
    for (const auto& s : sent) {
      if (s.size == 48) continue;  // the hook's ledger
      EXPECT_EQ(s.kind, SendKind::Data);
      EXPECT_EQ(s.size, kDataMinSize);
      auto r = to_remote(s.bytes);
      EXPECT_EQ(r.kind, TunnResult::Kind::Done) << tunnel_error_name(r.error);
      keepalives.push_back(tick / 4.0);
    }
  }
  EXPECT_EQ(keepalives, (std::vector<double>{25, 50}));
  // No data either way: one ledger at once, then every 2.5 to 5 s.
  EXPECT_GE(hooks.ledgers, 60 / 5 + 1);
  EXPECT_LE(hooks.ledgers, 60 * 2 / 5 + 1);
}

// A data path whose timer pass meets a dead network on every send: it must
// hand the roam to the deferred runner, since the pass runs under the
// workers' read lock and the roam takes the device exclusively.
struct DeadNetworkPath : DataPath {
  DeferredRoam deferred;
  std::atomic<int> roams{0};
  std::atomic<int> roam_requests{0};
  void attach(const std::weak_ptr<DeviceLock>& lock) override { deferred.attach(lock); }
  void update_timers(const Device& d) override {
    auto unreachable = [](const Device&, Peer&, std::span<const std::uint8_t>, SendKind) { return ENETUNREACH; };
    if (device::update_timers(d, unreachable)) {
      ++roam_requests;
      deferred.request();
    }
  }
  std::uint32_t roam(Device& d, std::optional<unsigned> ifindex, bool host) override {
    ++roams;
    return DataPath::roam(d, ifindex, host);
  }
};

TEST(DeferredRoam, TimerPassRoamsOutsideTheReadLockAndTheDeviceStaysResponsive) {
  auto clock = std::make_shared<ManualClock>();
  auto path = std::make_shared<DeadNetworkPath>();
  auto h = DeviceHandle::create("qorvd0", DeviceConfig{2, path, clock});
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  auto& handle = **h;
  Key32 priv = random_key(), remote = public_of(random_key());
  ASSERT_EQ(engine_set_config(handle, "private_key=" + key_hex(priv) + "\npublic_key=" + key_hex(remote) +
                                          "\nendpoint=192.0.2.1:51820\n"),
            0u);
  {
    auto guard = handle.lock()->read();
    auto peer = guard->peer_map_get({PeerIdentity::Session, remote});
    ASSERT_TRUE(peer);
    std::lock_guard lock(peer->mutex);
    std::array<std::uint8_t, 256> buf;
    ASSERT_TRUE(peer->tunnel->handshake().write_initiation(buf, false).has_value());
  }
  std::uint16_t port_before = handle.listen_port();
  // Every retry of the handshake fails with ENETUNREACH.
  for (int i = 0; i < 400 && path->roams.load() < 2; ++i) {
    clock->advance(std::chrono::milliseconds(5600));
    {  // after a give-up, traffic starts a new attempt
      auto guard = handle.lock()->read();
      auto peer = guard->peer_map_get({PeerIdentity::Session, remote});
      std::lock_guard lock(peer->mutex);
      std::array<std::uint8_t, 256> buf;
      (void)peer->tunnel->handshake().write_initiation(buf, false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto status = engine_write_status(handle);  // the device keeps answering
    ASSERT_NE(std::string(status.view()).find("listen_port="), std::string::npos);
  }
  EXPECT_GE(path->roams.load(), 2);
  EXPECT_GE(path->roam_requests.load(), path->roams.load());
  EXPECT_EQ(handle.listen_port(), port_before);  // rebound on the same port
  handle.close();
  // The close waited for any roam in progress; a closed device starts none.
  EXPECT_FALSE(path->deferred.pending());
  int roams = path->roams.load();
  std::uint64_t runs = path->deferred.runs();
  EXPECT_FALSE(path->deferred.request());
  EXPECT_FALSE(path->deferred.pending());
  EXPECT_EQ(path->deferred.runs(), runs);
  EXPECT_EQ(path->roams.load(), roams);
  // The process must not exit under a worker that is still leaving.
  auto weak = handle.weak_lock();
  h->reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

// A roam that holds the device until the test lets it go.
struct HeldRoamPath : DataPath {
  DeferredRoam deferred;
  std::latch entered{1};
  std::latch release{1};
  std::atomic<int> roams{0};
  void attach(const std::weak_ptr<DeviceLock>& lock) override { deferred.attach(lock); }
  std::uint32_t roam(Device&, std::optional<unsigned>, bool) override {
    ++roams;
    entered.count_down();
    release.wait();
    return 0;
  }
};

// The roam thread belongs to the device: a close waits for the roam in
// progress, and once the close returned no thread of the device is left and
// none can start.
TEST(DeferredRoam, TheCloseJoinsTheRoamInProgressAndNoThreadOutlivesTheDevice) {
  const auto before = testkit::thread_count_baseline();
  auto path = std::make_shared<HeldRoamPath>();
  auto h = DeviceHandle::create("qorvd0", DeviceConfig{2, path, std::make_shared<ManualClock>()});
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  auto& handle = **h;
  ASSERT_TRUE(path->deferred.request());
  path->entered.wait();
  EXPECT_FALSE(path->deferred.request());  // absorbed by the one in progress
  std::thread closer([&] { handle.close(); });
  path->release.count_down();
  closer.join();
  EXPECT_EQ(testkit::thread_count(), before);
  EXPECT_FALSE(path->deferred.pending());
  EXPECT_EQ(path->deferred.runs(), 1u);
  EXPECT_FALSE(path->deferred.request());
  EXPECT_EQ(testkit::thread_count(), before);
  EXPECT_EQ(path->roams.load(), 1);
}

}  // namespace
}  // namespace qorv::quantum::device
