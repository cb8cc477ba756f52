/*
 * Checks the event hub's two outputs: the replay ring, which a late subscriber receives first, and
 * the live queues, which get every publication. The ring skips repeats, is capped at eight entries
 * and leaves out mesh views and invites. The queues are bounded: a subscriber whose receiver is
 * destroyed, or whose queue overflows, is removed while the others keep receiving. A threaded test
 * checks that the replay followed by the live queue gives one unbroken run of events, and a final
 * test covers the sink that forwards to a hub.
 */
#include "events/event_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace qorv::service::events;
namespace pe = qorv::proto::service_event;
using qorv::proto::ReasonCode;
using qorv::proto::SessionPhase;
using K = SessionPhase::Kind;

// Builds events from a phase kind, a failure code, a byte count (its second field is fixed) or a
// mesh event, so the expected values compare equal to the published ones.
ServiceEvent state(K k) { return ServiceEvent(pe::State{SessionPhase::of(k)}); }
ServiceEvent failed(ReasonCode c) { return ServiceEvent(pe::State{SessionPhase::with_code(K::Failed, c)}); }
ServiceEvent allowance(std::uint64_t n) { return ServiceEvent(pe::Allowance{qorv::proto::Allowance{n, 7}}); }
ServiceEvent mesh(qorv::proto::MeshEvent e) { return ServiceEvent(pe::Mesh{std::move(e)}); }

// Eight publications go to the live queue, but the ring keeps six: an event equal to the one
// before it is not stored again. Events that differ only in kind, or only in code, are both
// stored.
TEST(EventHub, RingStoresChangesOnlyButEveryPublicationReachesSubscribers) {
  EventHub hub;
  auto rx = hub.subscribe();
  hub.publish(state(K::Connected));
  hub.publish(state(K::Connected));                       // same phase: not stored again
  hub.publish(failed(ReasonCode::CpUnreachable));
  hub.publish(failed(ReasonCode::CpDnsBlocked));          // other code: stored
  hub.publish(ServiceEvent(pe::CatalogChanged{}));
  hub.publish(ServiceEvent(pe::CatalogChanged{}));        // always equal: not stored
  hub.publish(ServiceEvent(pe::Verdict{ReasonCode::NetWorking}));
  hub.publish(ServiceEvent(pe::Notice{ReasonCode::NetWorking}));  // other kind, same code: stored
  std::vector<ServiceEvent> want = {state(K::Connected), failed(ReasonCode::CpUnreachable),
                                    failed(ReasonCode::CpDnsBlocked), ServiceEvent(pe::CatalogChanged{}),
                                    ServiceEvent(pe::Verdict{ReasonCode::NetWorking}),
                                    ServiceEvent(pe::Notice{ReasonCode::NetWorking})};
  EXPECT_EQ(hub.replay_snapshot(), want);
  EXPECT_EQ(rx.drain().size(), 8u);
}

// With allowances 1 to 9 published, the ring drops the oldest: snap[0] is allowance 2 and snap[7]
// is allowance 9.
TEST(EventHub, RingKeepsTheLastEightOldestFirst) {
  EventHub hub;
  for (std::uint64_t i = 1; i <= 9; ++i) hub.publish(allowance(i));
  auto snap = hub.replay_snapshot();
  ASSERT_EQ(snap.size(), 8u);
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(snap[i], allowance(i + 2));
}

// All three mesh events reach the live subscriber, but the replay holds only the Accepted one.
TEST(EventHub, MeshViewAndInviteAreLiveOnly) {
  EventHub hub;
  auto rx = hub.subscribe();
  qorv::proto::mesh_event::Invite invite;
  invite.grant_id = "g1";
  hub.publish(mesh(qorv::proto::MeshEvent(qorv::proto::mesh_event::View{})));
  hub.publish(mesh(qorv::proto::MeshEvent(invite)));
  qorv::proto::mesh_event::Accepted accepted;
  accepted.grant_id = "g1";
  hub.publish(mesh(qorv::proto::MeshEvent(accepted)));
  EXPECT_EQ(rx.drain().size(), 3u);
  EXPECT_EQ(hub.replay_snapshot(), std::vector<ServiceEvent>{mesh(qorv::proto::MeshEvent(accepted))});
}

// With a queue cap of 4, `stalled` never reads. Allowances 1 to 4 fill its queue, and publishing 5
// overflows it, so it is removed and the count falls to 1. It can still read its four queued
// events before it gets `closed`.
TEST(EventHub, GoneAndStalledSubscribersAreDroppedOthersKeepReceiving) {
  EventHub hub(/*subscriber_queue_cap=*/4);
  auto reader = hub.subscribe();
  auto stalled = hub.subscribe();
  { auto gone = hub.subscribe(); }
  EXPECT_EQ(hub.subscriber_count(), 3u);
  hub.publish(allowance(1));
  EXPECT_EQ(hub.subscriber_count(), 2u);  // the dropped receiver is removed
  ASSERT_TRUE(reader.try_recv());
  for (std::uint64_t i = 2; i <= 10; ++i) {
    hub.publish(allowance(i));
    ASSERT_TRUE(reader.try_recv()) << i;
  }
  EXPECT_EQ(hub.subscriber_count(), 1u);
  // The stalled one still drains what was queued, then sees its end.
  int queued = 0;
  for (;;) {
    auto v = stalled.try_recv();
    if (!v) {
      EXPECT_EQ(v.error(), qorv::core::RecvError::closed);
      break;
    }
    ++queued;
  }
  EXPECT_EQ(queued, 4);
}

// Subscribing while another thread publishes: the replay and the live
// channel together hold an unbroken run of the published sequence.
TEST(EventHub, ReplayAndSubscriptionLoseNothingPublishedInBetween) {
  // The cap is large enough that no subscriber in this test is ever dropped for lagging, so a gap
  // can only come from the handover between replay and live queue.
  EventHub hub(1 << 20);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> published{0};
  std::thread pub([&] {
    // Keeps publishing until the main thread sets `done`, and at least up to 2000 in any case, so
    // `recv_for` always has new events to receive.
    for (std::uint64_t i = 1; !done.load() || i < 2000; ++i) {
      hub.publish(allowance(i));
      published = i;
    }
  });
  for (int round = 0; round < 200; ++round) {
    while (published.load() < 10) std::this_thread::yield();
    auto sub = hub.subscribe_with_replay();
    std::vector<std::uint64_t> seen;
    for (auto& e : sub.replay) seen.push_back(*std::get<pe::Allowance>(e).value.bytes_remaining);
    for (int k = 0; k < 20; ++k) {
      auto v = sub.events.recv_for(std::chrono::seconds(5));
      ASSERT_TRUE(v);
      seen.push_back(*std::get<pe::Allowance>(*v).value.bytes_remaining);
    }
    // Each consecutive allowance differs from the one before it, so the ring holds consecutive
    // values. Any loss or duplicate where the replay meets the live events breaks the step of one.
    for (std::size_t k = 1; k < seen.size(); ++k) ASSERT_EQ(seen[k], seen[k - 1] + 1) << "round " << round;
  }
  done = true;
  pub.join();
}

TEST(EventHub, SinkPublishesIntoItsHub) {
  auto hub = std::make_shared<EventHub>();
  qorv::service::events::EventSink sink(hub);
  sink(state(K::Idle));
  EXPECT_EQ(hub->replay_snapshot().size(), 1u);
  // A sink made without a hub must ignore a call without failing; the test only checks that this
  // call returns.
  qorv::service::events::EventSink empty;
  empty(state(K::Idle));  // no hub: nothing happens
}

}  // namespace
