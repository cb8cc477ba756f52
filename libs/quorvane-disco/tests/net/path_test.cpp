// Two discovery engines, each behind its datagram hook on a real UDP socket
// in its own network namespace, joined by two veth links. The test kernel
// has no netem, so each side holds back what arrives on a link by that
// link's delay before its hook sees it: a round trip over the link then
// takes twice the delay longer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <cstring>
#include <thread>

#include "qorv-core/crypto.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-disco/hook.hpp"
#include "quorvane-meet/session.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::disco {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 41641;

SocketAddress addr(const std::string& text) { return *SocketAddress::parse(text); }

Key32 key_of(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// The machine's clocks with the wall time moved on by `offset` milliseconds.
class PathTestClock final : public core::Clock {
 public:
  explicit PathTestClock(const std::atomic<std::int64_t>& offset) : offset_(offset) {}
  core::WallTime wall() const override {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_.load());
  }
  core::MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  core::BootTime boot() const override { return core::BootClock::now(); }

 private:
  const std::atomic<std::int64_t>& offset_;
};

// One side: a socket in its namespace, a hook with the engine, and a thread
// that hands every datagram to the hook and sends what the engine asks.
class Side {
 public:
  Side(const testkit::TestHost& host, std::atomic<std::int64_t>& offset)
      : clock_(offset), hook_(clock_, nullptr) {
    testkit::EnterNetns in(host);
    fd_ = core::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    const int on = 1;
    setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    thread_ = std::thread([this] { run(); });
  }
  ~Side() {
    stop_ = true;
    thread_.join();
  }

  DiscoHook& hook() { return hook_; }

  void send_all(const std::vector<Event>& events) {
    for (const auto& e : events) {
      const auto* send = std::get_if<event::Send>(&e);
      if (send == nullptr || !std::holds_alternative<SocketAddress>(send->to)) continue;
      sockaddr_storage to{};
      const socklen_t len = std::get<SocketAddress>(send->to).to_sockaddr(to);
      (void)sendto(fd_.get(), send->datagram.data(), send->datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    }
  }

  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  void run() {
    std::array<std::uint8_t, 2048> buf{};
    std::multimap<std::int64_t, Held> held;  // by due time
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        sockaddr_storage from{};
        alignas(cmsghdr) std::array<char, 256> control{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        const ssize_t n = recvmsg(fd_.get(), &msg, 0);
        auto source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
        if (n > 0 && source) {
          held.emplace(now_ms() + delay_at(local_address(msg)), Held{*source, Bytes(buf.begin(), buf.begin() + n)});
        }
      }
      while (!held.empty() && held.begin()->first <= now_ms()) {
        hook_.on_datagram(held.begin()->second.source, held.begin()->second.data);
        held.erase(held.begin());
      }
      send_all(hook_.take_events());
    }
  }

  struct Held {
    SocketAddress source;
    Bytes data;
  };

  static std::string local_address(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::array<char, INET_ADDRSTRLEN> text{};
      inet_ntop(AF_INET, &info.ipi_addr, text.data(), text.size());
      return text.data();
    }
    return {};
  }

  std::int64_t delay_at(const std::string& local) {
    std::lock_guard lock(mu_);
    auto it = delays_.find(local);
    return it == delays_.end() ? 0 : it->second;
  }

 public:
  // Holds back what arrives at `local` by `ms`.
  void set_delay(const std::string& local, std::int64_t ms) {
    std::lock_guard lock(mu_);
    delays_[local] = ms;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> delays_;
  PathTestClock clock_;
  DiscoHook hook_;
  core::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DiscoPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::namespaces_ready());
    ASSERT_TRUE(core::start_crypto());
    testkit::sh_ok(
        "ip link add a1 netns da type veth peer name b1 netns db && "
        "ip link add a2 netns da type veth peer name b2 netns db && "
        "ip -n da addr add 10.1.0.1/24 dev a1 && ip -n db addr add 10.1.0.2/24 dev b1 && "
        "ip -n da addr add 10.2.0.1/24 dev a2 && ip -n db addr add 10.2.0.2/24 dev b2 && "
        "for l in a1 a2; do ip -n da link set $l up; done && for l in b1 b2; do ip -n db link set $l up; done");
  }

  // One-way delays in ms on link 1 and link 2, both directions.
  static void shape(Side& a, Side& b, std::int64_t link1, std::int64_t link2) {
    a.set_delay("10.1.0.1", link1);
    b.set_delay("10.1.0.2", link1);
    a.set_delay("10.2.0.1", link2);
    b.set_delay("10.2.0.2", link2);
  }

  // Both sides ping every candidate of the other; waits for every pong.
  void round(Side& a, Side& b) {
    for (auto [side, peer] : {std::pair{&a, key_of(0xB)}, std::pair{&b, key_of(0xA)}}) {
      auto events = side->hook().with_engine([&, peer = peer](DiscoEngine& e) {
        const std::int64_t now = Side::now_ms() + offset_.load();
        return e.ping_round(peer, now, meet::day_of(now));
      });
      side->send_all(events);
    }
    for (int i = 0; i < 300; ++i) {
      const bool done = pending(a, key_of(0xB)) == 0 && pending(b, key_of(0xA)) == 0;
      if (done) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "pongs missing";
  }

  static std::size_t pending(Side& s, const Key32& peer) {
    return s.hook().with_engine([&](DiscoEngine& e) { return e.peer(peer)->pending.size(); });
  }
  static std::optional<SocketAddress> path(Side& s, const Key32& peer) {
    return s.hook().with_engine([&](DiscoEngine& e) -> std::optional<SocketAddress> {
      if (!e.peer(peer)->path) return std::nullopt;
      return e.peer(peer)->path->addr;
    });
  }

  testkit::TestHost da_{"da"};
  testkit::TestHost db_{"db"};
  std::atomic<std::int64_t> offset_{0};
};

TEST_F(DiscoPathTest, BothSidesFindTheLowerRttLinkAndFollowItWhenTheLinksSwap) {
  Side a(da_, offset_), b(db_, offset_);
  shape(a, b, 40, 1);
  quantum::crypto::Secret32 pair_key;
  quantum::crypto::fill_random(pair_key.span());
  // Link 1 is the preferred kind: only its round-trip time can lose it.
  a.hook().with_engine([&](DiscoEngine& e) {
    e.add_peer(key_of(0xB), pair_key);
    e.merge_candidates(key_of(0xB), {{1, addr("10.1.0.2:41641")}, {2, addr("10.2.0.2:41641")}});
  });
  b.hook().with_engine([&](DiscoEngine& e) {
    e.add_peer(key_of(0xA), pair_key);
    e.merge_candidates(key_of(0xA), {{1, addr("10.1.0.1:41641")}, {2, addr("10.2.0.1:41641")}});
  });

  round(a, b);
  EXPECT_EQ(path(a, key_of(0xB)), addr("10.2.0.2:41641"));
  EXPECT_EQ(path(b, key_of(0xA)), addr("10.2.0.1:41641"));

  // Link 2 becomes the slow one. The old measurements age out (the clock
  // jumps past their freshness); the first round measures the path as it
  // is now, the second moves both sides over.
  shape(a, b, 1, 40);
  offset_ += kPongFreshMs + 1000;
  round(a, b);
  round(a, b);
  EXPECT_EQ(path(a, key_of(0xB)), addr("10.1.0.2:41641"));
  EXPECT_EQ(path(b, key_of(0xA)), addr("10.1.0.1:41641"));
}

}  // namespace
}  // namespace qorv::disco
