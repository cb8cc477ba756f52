// The network watcher against the real kernel in the test's namespace: a
// dummy uplink whose default gateway the test moves, netlink events from
// it, and a manual clock for the quiet time and suspends.
#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>

#include "qorv-hostnet/network_watcher.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::hostnet;
using namespace std::chrono_literals;
using qorv::core::ManualClock;
using qorv::testkit::sh_ok;

// Parses a fixed address text for comparisons and fingerprints; the parse result is dereferenced
// directly, so only texts known to parse are passed in.
qorv::core::IpAddress watcher_ip(const char* text) { return *qorv::core::IpAddress::parse(text); }

// An uplink "up0" with its default route through 10.20.0.254.
struct Uplink {
  Uplink() {
    EXPECT_TRUE(qorv::testkit::namespaces_ready());
    sh_ok("ip link add up0 type veth peer name up0p && ip link set up0 addrgenmode none && "
          "ip link set up0p addrgenmode none && ip link set up0p up && ip link set up0 up && ip addr add 10.20.0.1/24 dev up0 && "
          "ip route add default via 10.20.0.254 dev up0");
  }
  // Uses replace, so the call works on the route the constructor added. Each call gives the
  // watcher route events to react to.
  static void move_gateway(const char* gw) { sh_ok(std::string("ip route replace default via ") + gw + " dev up0"); }
};

// Opens a route netlink socket in the groups the watcher listens to. EXPECT is used instead of
// ASSERT because gtest's fatal assertions work only in functions that return void.
NetlinkSocket route_socket() {
  auto s = netlink_open(NETLINK_ROUTE, kRouteWatchGroups);
  EXPECT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->set_receive_timeout(kNetworkReceiveTimeoutMs));
  return std::move(*s);
}

// Collects every change in arrival order and counts wake calls. The lambdas capture this, so each
// test declares the Recorder before the watcher that holds them.
struct Recorder {
  std::vector<NetChange> changes;
  int wakes = 0;
  NetworkWatcherLinks links() {
    NetworkWatcherLinks l;
    l.on_change = [this](NetChange c) { changes.push_back(std::move(c)); };
    l.wake = [this] { ++wakes; };
    return l;
  }
  // Keeps only the uplink reports, in the order they arrived.
  std::vector<UnderlayRoute> uplinks() const {
    std::vector<UnderlayRoute> out;
    for (const auto& c : changes)
      if (auto* u = std::get_if<UnderlayRoute>(&c)) out.push_back(*u);
    return out;
  }
  std::vector<WifiChange> wifi() const {
    std::vector<WifiChange> out;
    for (const auto& c : changes)
      if (auto* w = std::get_if<WifiChange>(&c)) out.push_back(*w);
    return out;
  }
};

// Lets quiet time pass until `done` holds; a late event of an earlier
// change (the kernel sends some a moment later) only moves the deadline.
template <typename Done>
void quiet_until(NetworkWatcher& w, ManualClock& clock, Done done) {
  // Each round moves the manual clock by one full quiet time and passes once, so a deadline set by
  // any earlier event falls due. The bound of 20 rounds ends the wait if done never holds; the
  // caller's check then fails.
  for (int i = 0; i < 20 && !done(); ++i) {
    clock.advance(kNetworkQuietTime);
    w.pass();
  }
}

TEST(NetworkWatcher, AGatewayChangeGivesOneUplinkEventAfterTheQuietTime) {
  Uplink uplink;
  ManualClock clock;
  Recorder rec;
  NetworkWatcher w(rec.links(), route_socket(), {.clock = &clock});
  // begin does the first lookup; the pass after it shows that this lookup is only stored as the
  // baseline.
  w.begin();
  w.pass();
  ASSERT_TRUE(rec.changes.empty()) << "the first lookup is kept, not sent";

  Uplink::move_gateway("10.20.0.253");
  // Three passes with the clock standing still read the route events but never reach the deadline.
  for (int i = 0; i < 3; ++i) w.pass();
  EXPECT_TRUE(rec.changes.empty()) << "nothing is looked up before the network has been quiet";

  quiet_until(w, clock, [&] { return !rec.changes.empty(); });
  // Three more quiet periods after the first report show that late kernel events of the same
  // change bring no second report.
  for (int i = 0; i < 3; ++i) {
    clock.advance(kNetworkQuietTime);
    w.pass();
  }
  auto ups = rec.uplinks();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].dev, "up0");
  EXPECT_TRUE(ups[0].fresh);
  EXPECT_EQ(ups[0].gateway_fingerprint, gateway_fingerprint(watcher_ip("10.20.0.253")));
  EXPECT_EQ(rec.wakes, 1);

  // An event that changes nothing the session cares about is looked at and
  // not reported.
  const int wakes = rec.wakes;
  // A second address on up0 sends an address event without touching the default route. The lookup
  // runs and wakes the session, but the uplink list stays at one.
  sh_ok("ip addr add 10.20.0.9/24 dev up0");
  w.pass();
  quiet_until(w, clock, [&] { return rec.wakes > wakes; });
  EXPECT_GT(rec.wakes, wakes);
  EXPECT_EQ(rec.uplinks().size(), 1u);
}

TEST(NetworkWatcher, EventsInsideTheQuietTimeMoveTheDeadline) {
  Uplink uplink;
  ManualClock clock;
  Recorder rec;
  NetworkWatcher w(rec.links(), route_socket(), {.clock = &clock});
  w.begin();
  // The first change comes at 0 ms and the second at 100 ms. The pass at 200 ms is only 100 ms
  // after the last event. The single report must name 10.20.0.252.
  Uplink::move_gateway("10.20.0.253");
  w.pass();
  clock.advance(100ms);
  Uplink::move_gateway("10.20.0.252");
  w.pass();
  clock.advance(100ms);
  w.pass();
  EXPECT_TRUE(rec.changes.empty()) << "the second event moved the deadline";
  clock.advance(50ms);
  w.pass();
  quiet_until(w, clock, [&] { return !rec.changes.empty(); });
  auto ups = rec.uplinks();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].gateway_fingerprint, gateway_fingerprint(watcher_ip("10.20.0.252")));
}

// A lookup that the test scripts, so the rules of reporting show without
// depending on the route.
struct ScriptedLookup {
  // When set, next is returned unchanged on every call. When empty, the lookup acts as a failing
  // one: it repeats the previous record with fresh cleared, or returns nothing before any record
  // exists.
  std::optional<UnderlayRoute> next;
  int calls = 0;
  NetworkWatcherHooks hooks(ManualClock& clock, std::function<std::optional<std::string>()> ssid = {}) {
    NetworkWatcherHooks h;
    h.clock = &clock;
    h.lookup = [this](const std::optional<qorv::core::IpAddress>&, const std::optional<UnderlayRoute>& previous) {
      ++calls;
      if (next) return next;
      if (!previous) return std::optional<UnderlayRoute>{};
      auto p = *previous;
      p.fresh = false;
      return std::optional(p);
    };
    // Without an SSID reader, the hook reports no SSID at all.
    h.read_ssid = ssid ? ssid : [] { return std::optional<std::string>{}; };
    return h;
  }
};

TEST(NetworkWatcher, SuspendReportsTheUplinkEvenUnchangedAndAFailedLookupOnce) {
  Uplink uplink;
  ManualClock clock;
  Recorder rec;
  ScriptedLookup lookup;
  lookup.next = UnderlayRoute{"eth0", 7u, 2, true};
  NetworkWatcher w(rec.links(), route_socket(), lookup.hooks(clock));
  w.begin();

  // A boot-time jump of exactly kSuspendGap is not a suspend; one nanosecond more is. The resume
  // then reports the scripted uplink even though it equals the stored one.
  clock.suspend(kSuspendGap);
  w.pass();
  EXPECT_TRUE(rec.changes.empty()) << "exactly 5 s more boot time is no suspend";
  clock.suspend(kSuspendGap + 1ns);
  w.pass();
  ASSERT_EQ(rec.uplinks().size(), 1u) << "a resume reports the same uplink again";
  EXPECT_EQ(rec.wakes, 0) << "the suspend report waits for the session's own pass";

  // Lookups start failing: the last record is reported once, not fresh.
  lookup.next.reset();
  int pokes = 0;
  auto poke = [&] {
    Uplink::move_gateway(("10.20.0." + std::to_string(100 + ++pokes)).c_str());
    w.pass();
    const int wakes = rec.wakes;
    quiet_until(w, clock, [&] { return rec.wakes > wakes; });
  };
  poke();
  poke();
  // Two failing lookups give one report, not two. The second only repeats a record already sent as
  // not fresh.
  auto ups = rec.uplinks();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_FALSE(ups[1].fresh);
  lookup.next = UnderlayRoute{"eth0", 7u, 2, true};
  poke();
  EXPECT_EQ(rec.uplinks().size(), 3u) << "the first fresh record after the failure is reported";
}

TEST(NetworkWatcher, WifiNamesDecideWhenTheSsidIsReadAndWhetherItIsTrusted) {
  Uplink uplink;
  ManualClock clock;
  Recorder rec;
  ScriptedLookup lookup;
  std::optional<std::string> ssid = "Home";
  int reads = 0;
  auto links = rec.links();
  // wifi_names is shared with the watcher's copy of the links, so changes made here under its
  // mutex reach the watcher.
  auto names = links.wifi_names;
  // The SSID "Home" matches neither "home" nor "Cafe", so the first report is untrusted.
  names->names = std::vector<std::string>{"home", "Cafe"};
  NetworkWatcher w(links, route_socket(), lookup.hooks(clock, [&] {
                     ++reads;
                     return ssid;
                   }));
  w.begin();
  quiet_until(w, clock, [&] { return rec.wakes > 0; });
  ASSERT_EQ(rec.wifi().size(), 1u) << "the first read after start always reports";
  EXPECT_EQ(rec.wifi()[0], (WifiChange{"Home", false})) << "letter case counts";

  // One pass to pick up any event, then quiet time until the session is woken again.
  auto settle = [&] {
    w.pass();
    const int wakes = rec.wakes;
    quiet_until(w, clock, [&] { return rec.wakes > wakes; });
  };
  {
    std::lock_guard l(names->mu);
    // With no names watched, the SSID is not read again, so the read count stays at the one from
    // start.
    names->names.reset();
  }
  settle();
  EXPECT_EQ(reads, 1) << "without watched names nmcli does not run";
  {
    std::lock_guard l(names->mu);
    // The same SSID now matches a watched name exactly. A change of names alone is enough to
    // report it again, this time trusted.
    names->names = std::vector<std::string>{"Home"};
  }
  settle();
  ASSERT_EQ(rec.wifi().size(), 2u) << "new names report even an unchanged SSID";
  EXPECT_EQ(rec.wifi()[1], (WifiChange{"Home", true}));

  // A lost SSID is only noticed after an event; moving the gateway provides one. The report then
  // carries no SSID and no trust.
  ssid.reset();
  Uplink::move_gateway("10.20.0.99");
  settle();
  ASSERT_EQ(rec.wifi().size(), 3u);
  EXPECT_EQ(rec.wifi()[2], (WifiChange{std::nullopt, false}));
}

TEST(NetworkWatcher, NmcliLinesAreSplitWithTheirEscapes) {
  struct Case {
    const char* output;
    std::optional<std::string> ssid;
  };
  // Each line is "active:ssid" with backslash escapes. The first literal is the text yes:Caf\:e\\,
  // which decodes to Caf:e\. Only the first active line counts. A line without a colon, or empty
  // output, gives no SSID. A lone trailing backslash is kept as is.
  const Case cases[] = {
      {"no:Other\nyes:Caf\\:e\\\\\n", "Caf:e\\"},
      {"yes:First\nyes:Second\n", "First"},
      {"no:Other\n", std::nullopt},
      {"yes\n", std::nullopt},
      {"yes:ends\\", "ends\\"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(active_ssid_from_nmcli(c.output), c.ssid) << c.output;
}

TEST(NetworkWatcher, TheThreadReportsAGatewayChangeAndStops) {
  Uplink uplink;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<UnderlayRoute> ups;
  NetworkWatcherLinks links;
  links.on_change = [&](NetChange c) {
    if (auto* u = std::get_if<UnderlayRoute>(&c)) {
      std::lock_guard l(mu);
      ups.push_back(*u);
      cv.notify_all();
    }
  };
  // Runs the watcher on its own thread with the default hooks, so the real route lookup and clock
  // are used.
  auto thread = start_network_watcher(links);
  ASSERT_TRUE(thread) << thread.error().text();
  std::this_thread::sleep_for(300ms);  // past the first lookup
  Uplink::move_gateway("10.20.0.250");
  {
    std::unique_lock l(mu);
    // on_change runs on the watcher thread, so the wait uses the same mutex it takes, with a 20 s
    // limit.
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !ups.empty(); }));
    EXPECT_EQ(ups[0].gateway_fingerprint, gateway_fingerprint(watcher_ip("10.20.0.250")));
  }
  thread->stop();
  EXPECT_FALSE(thread->running());
}

// A pass whose lookup throws is logged and the thread's next pass works: the
// gateway change after it is reported.
TEST(NetworkWatcher, TheThreadGoesOnAfterAPassThatThrows) {
  Uplink uplink;
  std::mutex mu;
  std::condition_variable cv;
  int lookups = 0;
  std::vector<UnderlayRoute> ups;
  NetworkWatcherLinks links;
  links.on_change = [&](NetChange c) {
    if (auto* u = std::get_if<UnderlayRoute>(&c)) {
      std::lock_guard l(mu);
      ups.push_back(*u);
      cv.notify_all();
    }
  };
  NetworkWatcherHooks hooks;
  // Counts lookups under the mutex. The second lookup notifies and throws; every other call goes
  // to the real lookup outside the lock.
  hooks.lookup = [&](const std::optional<qorv::core::IpAddress>& to, const std::optional<UnderlayRoute>& before) {
    {
      std::lock_guard l(mu);
      // The start's lookup, then the first one after a change.
      if (++lookups == 2) {
        cv.notify_all();
        throw std::runtime_error("route lookup failed");
      }
    }
    return lookup_underlay_route(to, before);
  };
  auto thread = start_network_watcher(links, hooks);
  ASSERT_TRUE(thread) << thread.error().text();
  Uplink::move_gateway("10.20.0.251");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return lookups >= 2; }));
  }
  // A change after the thrown pass must still reach on_change. any_of is used because other uplink
  // reports may come before the one for 10.20.0.250.
  Uplink::move_gateway("10.20.0.250");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] {
      return std::any_of(ups.begin(), ups.end(), [](const UnderlayRoute& u) {
        return u.gateway_fingerprint == gateway_fingerprint(watcher_ip("10.20.0.250"));
      });
    }));
  }
  thread->stop();
}

}  // namespace
