/*
 * Drives ExitFailover, which picks a backup exit or holds and later resumes this device's chosen
 * exit, through a scripted fake of ExitHost. run() loads the members in exit order, selects member
 * 2 as the exit and clears the notices. It then replays steps that either call the failover's
 * verdict, presence, tick and after_map entry points or only change the fake's receive times and
 * exit flags. At the end it compares the active exit, the held exit and the text notices. The fake
 * calls back into the failover from select_own_exit, so its failover pointer must be set before
 * any selection.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qorv-mesh-runtime/runtime/exit_failover.hpp"

namespace qorv::mesh {
namespace {

// Server time in seconds, always reported by the fake; member join times are measured against it.
constexpr std::int64_t kNowSecs = 1'800'000'000;

// Every byte is n, so bytes[0] alone names the member in notices and checks.
MemberId id(std::uint8_t n) {
  MemberId m;
  m.bytes.fill(n);
  return m;
}

// The mesh address ends in n, and exit_on says whether the member offers to be an exit.
Member member_of(std::uint8_t n, bool exit_on, std::int64_t joined_at) {
  return Member{id(n), {}, *Name::make("device"), *DnsLabel::make("device"), *MeshAddr::make({100, 80, 1, n}),
                MeshDeviceKind::computer, joined_at, false, exit_on};
}

// The runtime as the failover sees it; notices are recorded as text.
struct FakeHost : ExitHost {
  ExitFailover* failover = nullptr;
  std::map<MemberId, Member> members;
  std::vector<MemberId> order;
  std::map<MemberId, bool> presence;
  std::map<MemberId, std::int64_t> receives;
  std::optional<MemberId> active;
  std::vector<std::string> notices;
  int view_changes = 0;

  std::optional<MemberId> active_exit() const override { return active; }
  // This device is always member 1.
  std::optional<MemberId> own_member() const override { return id(1); }
  const Member* member(const MemberId& m) const override {
    auto it = members.find(m);
    return it == members.end() ? nullptr : &it->second;
  }
  const std::vector<MemberId>& exit_order() const override { return order; }
  std::int64_t server_seconds() const override { return kNowSecs; }
  // nullopt means no presence was ever reported, which the backup cases show counts differently
  // from offline.
  std::optional<bool> online(const MemberId& m) const override {
    auto it = presence.find(m);
    if (it == presence.end()) return std::nullopt;
    return it->second;
  }
  // Receive times are runtime milliseconds set by receive steps; nullopt means nothing was ever
  // received.
  std::optional<std::int64_t> last_receive_ms(const MemberId& m) const override {
    auto it = receives.find(m);
    if (it == receives.end()) return std::nullopt;
    return it->second;
  }
  bool shared_exit_in_use() const override { return false; }
  void set_active_exit(const std::optional<MemberId>& m) override {
    // An unknown member, or one not offering an exit, leaves the current choice unchanged;
    // clearing with nullopt always succeeds.
    if (m && (!member(*m) || !member(*m)->exit_on)) return;
    active = m;
  }
  void select_own_exit(const MemberId& m) override {
    set_active_exit(m);
    // The failover hears of the selection only when it took effect, while the notice is recorded
    // either way.
    if (active == m) failover->selected(m);
    notices.push_back("selected " + std::to_string(m.bytes[0]));
  }
  void failed_over(const MemberId& exit, const MemberId& backup) override {
    notices.push_back("failed_over " + std::to_string(exit.bytes[0]) + "->" + std::to_string(backup.bytes[0]));
  }
  void blocked(const MemberId& exit) override { notices.push_back("blocked " + std::to_string(exit.bytes[0])); }
  void view_changed() override { ++view_changes; }
};

// One step of a script: what happens, at which runtime time (ms).
struct Step {
  // Verdicts say whether the exit works, presence steps report a member online or offline, tick
  // advances time, receive records traffic, and exit_off and exit_on change the map.
  enum Kind { verdict_ok, verdict_failing, online, offline, tick, receive, exit_off, exit_on } kind;
  std::uint8_t member = 0;  // presence, receive, map changes
  std::int64_t at = 0;
};

struct Case {
  const char* name;
  std::vector<Member> members;  // the exit is member 2; member 1 is this device
  std::vector<Step> steps;
  // The expected final active exit and held exit, by member number; nullopt means none.
  std::optional<std::uint8_t> active;
  std::optional<std::uint8_t> held;
  std::vector<std::string> notices;
};

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  ExitFailover failover;
  FakeHost host;
  host.failover = &failover;
  for (const auto& m : c.members) {
    host.members.insert_or_assign(m.member_id, m);
    host.order.push_back(m.member_id);
  }
  // Member 2 starts as the chosen exit; its "selected 2" notice is cleared so each case lists only
  // what its own steps cause.
  host.select_own_exit(id(2));
  host.notices.clear();
  for (const auto& s : c.steps) {
    const MemberId m = id(s.member);
    switch (s.kind) {
      case Step::verdict_ok: failover.exit_verdict(host, true, s.at); break;
      case Step::verdict_failing: failover.exit_verdict(host, false, s.at); break;
      case Step::online:
      case Step::offline:
        // The fake's presence map is updated first, so the failover reads the same state back
        // through online().
        host.presence[m] = s.kind == Step::online;
        failover.presence(host, m, s.kind == Step::online, s.at);
        break;
      case Step::tick: failover.tick(host, s.at); break;
      // Only the fake changes here; the failover sees the new time at its next tick or presence
      // call.
      case Step::receive: host.receives[m] = s.at; break;
      case Step::exit_off:
      case Step::exit_on:
        // at() throws for a member not in the case, so map steps must name one.
        host.members.at(m).exit_on = s.kind == Step::exit_on;
        failover.after_map(host, s.at);
        break;
    }
  }
  EXPECT_EQ(host.active ? std::optional<std::uint8_t>(host.active->bytes[0]) : std::nullopt, c.active);
  EXPECT_EQ(failover.held_exit() ? std::optional<std::uint8_t>(failover.held_exit()->bytes[0]) : std::nullopt, c.held);
  EXPECT_EQ(host.notices, c.notices);
}

// A backup must have been a member at least this long at kNowSecs: joining at kOld counts, joining
// at kOld + 1 is one second short.
constexpr std::int64_t kOld = kNowSecs - 86400;  // a member for exactly a day

TEST(ExitFailover, Table) {
  // Both joined 1000 seconds before kOld, well past the age rule.
  const Member self = member_of(1, true, kOld - 1000);
  const Member exit = member_of(2, true, kOld - 1000);
  // Silence traced through the cases: the exit goes offline at 10000, and the first recheck is due
  // at 11000. A receive at 10501 is later than silence start + 500, so the exit is kept and
  // rechecked at 10501 + 10000 = 20501; a tick at 20500 keeps it and one at 20501 blocks it. A
  // receive at 10500 is not later, so the 11000 recheck blocks it. Member 3 does not offer an
  // exit, so 4 is the first usable backup.
  const std::vector<Case> cases = {
      {"no backup: held, one blocked notice, a second failing verdict adds nothing",
       {self, exit},
       {{Step::verdict_failing, 0, 100}, {Step::verdict_failing, 0, 200}},
       std::nullopt,
       2,
       {"blocked 2"}},
      {"the first usable member in exit order is the backup",
       {self, exit, member_of(3, false, kOld), member_of(4, true, kOld), member_of(5, true, kOld)},
       {{Step::verdict_failing, 0, 100}},
       4,
       std::nullopt,
       {"failed_over 2->4"}},
      {"one second short of a day is no backup",
       {self, exit, member_of(4, true, kOld + 1)},
       {{Step::verdict_failing, 0, 100}},
       std::nullopt,
       2,
       {"blocked 2"}},
      {"a backup reported offline is skipped; one never reported counts",
       {self, exit, member_of(4, true, kOld), member_of(5, true, kOld)},
       {{Step::offline, 4, 50}, {Step::verdict_failing, 0, 100}},
       5,
       std::nullopt,
       {"failed_over 2->5"}},
      {"a working verdict confirms the exit",
       {self, exit, member_of(4, true, kOld)},
       {{Step::verdict_ok, 0, 100}},
       2,
       std::nullopt,
       {}},
      {"an unconfirmed exit that is still online is kept",
       {self, exit},
       {{Step::online, 2, 10}},
       2,
       std::nullopt,
       {}},
      {"failed by verdict while online: the next online presence does not resume it",
       {self, exit},
       {{Step::online, 2, 10}, {Step::verdict_failing, 0, 100}, {Step::online, 2, 200}},
       std::nullopt,
       2,
       {"blocked 2"}},
      {"failed by verdict while online: offline then online resumes it",
       {self, exit},
       {{Step::online, 2, 10}, {Step::verdict_failing, 0, 100}, {Step::offline, 2, 200}, {Step::online, 2, 300}},
       2,
       std::nullopt,
       {"blocked 2", "selected 2"}},
      {"offline with no receive ever: gone at once",
       {self, exit},
       {{Step::verdict_ok, 0, 5}, {Step::offline, 2, 100}},
       std::nullopt,
       2,
       {"blocked 2"}},
      {"silence: a receive 9999 ms back seen 1 s after the silence began waits for a recheck",
       {self, exit},
       {{Step::verdict_ok, 0, 5},
        {Step::receive, 2, 1000},
        {Step::offline, 2, 10'000},  // silent from here
        {Step::receive, 2, 10'501},  // traffic after the silence began
        {Step::tick, 0, 11'000},     // the first recheck, 1 s in
        {Step::tick, 0, 20'500}},    // last receive + 10000 not reached
       2,
       std::nullopt,
       {}},
      {"silence: the exit is gone once its last receive is 10 s old",
       {self, exit},
       {{Step::verdict_ok, 0, 5},
        {Step::receive, 2, 1000},
        {Step::offline, 2, 10'000},
        {Step::receive, 2, 10'501},
        {Step::tick, 0, 11'000},
        {Step::tick, 0, 20'501}},
       std::nullopt,
       2,
       {"blocked 2"}},
      {"silence: nothing received after the silence began (within 500 ms) is gone at the recheck",
       {self, exit},
       {{Step::verdict_ok, 0, 5},
        {Step::receive, 2, 1000},
        {Step::offline, 2, 10'000},
        {Step::receive, 2, 10'500},
        {Step::tick, 0, 11'000}},
       std::nullopt,
       2,
       {"blocked 2"}},
      {"an exit that stops offering fails over and resumes when it offers again",
       {self, exit},
       {{Step::exit_off, 2, 100}, {Step::exit_on, 2, 200}},
       2,
       std::nullopt,
       {"blocked 2", "selected 2"}},
      {"an exit that stops offering, with a backup, moves there and stays",
       {self, exit, member_of(4, true, kOld)},
       {{Step::exit_off, 2, 100}, {Step::exit_on, 2, 200}},
       4,
       std::nullopt,
       {"failed_over 2->4"}},
  };
  for (const auto& c : cases) run(c);
}

// Traces recheck_at through one silence period with no backup and an empty exit order.
TEST(ExitFailover, SilenceRecheckTimes) {
  ExitFailover failover;
  FakeHost host;
  host.failover = &failover;
  host.members.insert_or_assign(id(2), member_of(2, true, kOld));
  host.select_own_exit(id(2));
  failover.exit_verdict(host, true, 0);
  host.receives[id(2)] = 9'000;
  host.presence[id(2)] = false;
  failover.presence(host, id(2), false, 10'000);
  // Silence starts at the offline report, and the first recheck comes 1000 ms later.
  EXPECT_EQ(failover.silent_since(), 10'000);
  EXPECT_EQ(failover.recheck_at(), 11'000);
  host.receives[id(2)] = 10'600;
  // Before recheck_at a tick does nothing, even though the receive time has changed.
  failover.tick(host, 10'999);  // not yet due
  EXPECT_EQ(failover.recheck_at(), 11'000);
  failover.tick(host, 11'000);
  // The receive at 10600 is more than 500 ms after the silence began, so the exit is kept and the
  // next recheck is 10600 + 10000.
  EXPECT_EQ(failover.recheck_at(), 20'600);
  host.presence[id(2)] = true;
  // An online report ends the silence: both times are cleared and member 2 stays active.
  failover.presence(host, id(2), true, 12'000);
  EXPECT_FALSE(failover.recheck_at());
  EXPECT_FALSE(failover.silent_since());
  EXPECT_EQ(host.active, id(2));
}

}  // namespace
}  // namespace qorv::mesh
