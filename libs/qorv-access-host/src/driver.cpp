// The driver pass: applies one command to the core, then performs the
// core's effects in queue order (feeding immediate outcomes back into the
// core in the same pass), publishes changed resolver hints, announces a
// changed deadline and wakes the timer.
#include <limits>

#include "engine_state.hpp"
#include "qorv-access/access_core.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::accesshost {

using namespace access;

// While set on the calling thread, every drive pass counts in reentrant_passes.
thread_local bool in_host_callback = false;

namespace {

constexpr std::string_view kDriverLogTarget = "qorv::engine::driver";
// Writes queued on one stream before it is closed with overflow.
constexpr std::size_t kStreamQueueMax = 64;

void saturating_increment(std::uint64_t& n) {
  // Stays at the maximum rather than wrapping to zero.
  if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

StreamEvent stream_closed_event(CloseReason reason) {
  StreamEvent e;
  e.kind = StreamEvent::Kind::closed;
  e.reason = reason;
  return e;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Caps at the maximum instead of overflowing when the timeout is added to a late clock.
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Performs each effect of one pass. feed hands outcomes back to the core with the same now, and
// the effects they cause are drawn by the same loop in drive.
struct Performer {
  BackendEngine& engine;
  EngineState& state;
  std::int64_t now;

  void feed(EngineCommand command) { state.core->handle(std::move(command), now); }
  void close_stream(std::uint64_t id, CloseReason reason) { feed(StreamCommand{id, stream_closed_event(reason)}); }

  void operator()(AnswerNotice notice) {
    if (engine.has_callback) engine.send_event(notice);
    // With a callback, the host gets every notice but the record is kept only for ids in interest;
    // without one, every notice is kept.
    if (engine.has_callback && !state.interest.contains(notice.id)) return;
    state.interest.erase(notice.id);
    const auto id = notice.id;
    state.records.insert_or_assign(id, std::move(notice));
  }
  void operator()(RouteListNotice notice) {
    if (engine.has_callback) engine.send_event(notice);
    const auto key = notice.key;
    state.lists.insert_or_assign(key, std::move(notice));
  }
  void operator()(CoreNotice notice) {
    if (engine.has_callback) engine.send_event(std::move(notice));
  }
  void operator()(HttpRequestAction action) {
    if (engine.dialer) {
      (void)engine.job_sender.send(EngineJob{false, std::move(action), now});
    } else {
      // With no dialer, the core gets no_way at once instead of a job.
      feed(ExchangeAnswerCommand{action.id, ExchangeError{ExchangeErrorKind::no_way}});
    }
  }
  void operator()(CancelAction action) {
    // The id is remembered as cancelled, and the core hears Cancelled in this pass.
    state.cancelled.insert(action.id);
    feed(ExchangeAnswerCommand{action.id, Cancelled{}});
  }
  void operator()(PersistAction action) {
    if (engine.has_callback)
      engine.send_event(std::move(action));
    else if (engine.observer && action.slot == access::kReachMemorySlot && !action.discard)
      // The dial engine keeps only its reach memory; what the core marks
      // to be discarded is not kept at all.
      engine.observer->persist(action.slot, action.discard, action.text);
  }
  void operator()(OpenStreamAction action) {
    auto slot = std::make_shared<StreamSlot>();
    const std::uint64_t id = action.stream;
    const std::int64_t deadline = saturating_add(now, action.timeout_ms);
    StreamTask task{std::move(action), deadline, StreamLink(engine.self_weak, id, slot)};
    // A new stream replaces any slot of the same id, marking the old one closed. If the runner is
    // missing or fails, the core gets no_stream at once. An expired engine drops the slot without
    // telling the core.
    if (!task.action.reuse) {
      if (auto old = state.streams.find(id); old != state.streams.end()) old->second->closed = true;
      state.streams[id] = slot;
      if (engine.self_weak.expired()) {
        state.streams.erase(id);
        return;
      }
      if (!engine.stream_runner) {
        QORV_WARN(kDriverLogTarget, "this engine was started without a stream runner; stream refused", {"stream", id});
        state.streams.erase(id);
        close_stream(id, CloseReason::no_stream);
        return;
      }
      if (auto started = engine.stream_runner(std::move(task)); !started) {
        QORV_WARN(kDriverLogTarget, "a stream thread could not start", {"error", started.error().message()});
        state.streams.erase(id);
        close_stream(id, CloseReason::no_stream);
      }
      return;
    }
    // A reuse takes the parked thread's sender out of stream_threads; none, or a failed send,
    // closes the stream with resend.
    std::optional<core::Sender<StreamTask>> parked;
    if (auto it = state.stream_threads.find(task.action.reuse_stream); it != state.stream_threads.end()) {
      parked = std::move(it->second);
      state.stream_threads.erase(it);
    }
    state.streams[id] = slot;
    if (!parked || !parked->send(std::move(task))) {
      state.streams.erase(id);
      close_stream(id, CloseReason::resend);
    }
  }
  void operator()(StreamWriteAction action) {
    auto it = state.streams.find(action.stream);
    if (it == state.streams.end()) return;
    auto slot = it->second;
    {
      std::lock_guard l(slot->mu);
      // Example: with 64 writes already waiting, the next one drops the slot, marks it closed and
      // closes the stream with overflow.
      if (slot->queue.size() < kStreamQueueMax) {
        slot->queue.push_back(std::move(action.bytes));
        return;
      }
    }
    state.streams.erase(it);
    slot->closed = true;
    close_stream(action.stream, CloseReason::overflow);
  }
  void operator()(StreamCloseAction action) {
    // The parked thread is forgotten even when no stream slot exists; the core is told only for a
    // known stream.
    state.stream_threads.erase(action.stream);
    auto it = state.streams.find(action.stream);
    if (it == state.streams.end()) return;
    it->second->closed = true;
    state.streams.erase(it);
    close_stream(action.stream, CloseReason::cancelled);
  }
};

}  // namespace

void BackendEngine::send_event(HostEvent event) {
  // callback_mu keeps senders from interleaving; a failed send is ignored.
  std::lock_guard l(callback_mu);
  (void)callback_sender.send(std::move(event));
}

void drive(BackendEngine& engine, EngineState& state, EngineCommand command, std::int64_t now) {
  if (in_host_callback) saturating_increment(state.reentrant_passes);
  state.core->handle(std::move(command), now);
  Performer performer{engine, state, now};
  while (auto effect = state.core->next_effect()) std::visit(performer, std::move(*effect));

  // Hints are published only when the core's hint generation changed since the last pass.
  if (engine.host && state.core->hint_generation() != state.published_generation) {
    state.published_generation = state.core->hint_generation();
    if (engine.host->resolver) {
      auto hints = state.core->hints();
      // The country code is upper-cased in ASCII before the resolver gets it: "de" becomes "DE".
      for (char& c : hints.country)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      engine.host->resolver->set_hints(hints);
    }
  }
  if (engine.has_callback) {
    auto deadline = state.core->next_deadline();
    // An event goes out only when the deadline changed, and none when it became empty.
    if (deadline != state.last_deadline) {
      state.last_deadline = deadline;
      if (deadline) engine.send_event(DeadlineEvent{*deadline});
    }
  }
  engine.timer_wake.notify_all();
}

// Runs under engine_mu. False when the stream is no longer known.
bool deliver_stream_event(BackendEngine& engine, std::uint64_t stream, StreamEvent event, bool ends,
                          std::optional<core::Sender<StreamTask>> parked) {
  std::lock_guard l(engine.engine_mu);
  auto& state = engine.state;
  if (!state.streams.contains(stream)) return false;
  if (ends) state.streams.erase(stream);
  // A parked thread is recorded for a later reuse unless the engine is stopping.
  if (parked && !state.stop) state.stream_threads.insert_or_assign(stream, std::move(*parked));
  drive(engine, state, StreamCommand{stream, std::move(event)}, engine.now_ms());
  // An ending event was taken; any other asks whether the stream goes on.
  return ends || state.streams.contains(stream);
}

}  // namespace qorv::accesshost
