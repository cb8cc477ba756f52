// The engine host around a scripted core: how commands reach the core, how
// effects are performed, and what the host's threads do.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qorv-access-host/engine.hpp"
#include "qorv-access-host/peer_policy.hpp"

namespace qorv::accesshost {
namespace {

using namespace access;
using namespace std::chrono_literals;

// A core that logs every command and answers through a script.
class FakeCore final : public EngineCore {
 public:
  using Script = std::function<void(FakeCore&, const EngineCommand&, std::int64_t)>;
  explicit FakeCore(Script script = {}) : script_(std::move(script)) {}

  // The command is logged under mu_ before the script runs, so a script that throws still leaves
  // its command in the log; several tests below poll the log for exactly such a command.
  void handle(EngineCommand command, std::int64_t now) override {
    {
      std::lock_guard l(mu_);
      log_.push_back(command);
    }
    // An empty script makes this a core that only records what it was handed and never queues an
    // effect or changes its deadline.
    if (script_) script_(*this, command, now);
  }
  // Effects leave in the order the script pushed them, one per call, and nullopt tells the caller
  // the queue is drained. effects_ has no lock of its own; push is only reached from scripts,
  // which run inside handle.
  std::optional<EngineEffect> next_effect() override {
    if (effects_.empty()) return std::nullopt;
    auto e = std::move(effects_.front());
    effects_.pop_front();
    return e;
  }
  // Returns whatever a script or test last stored; nullopt means the core has no deadline pending.
  std::optional<std::int64_t> next_deadline() const override { return deadline; }
  // The hint test bumps this once and expects set_hints only once for two passes, so the host is
  // expected to compare generations rather than push hints on every pass.
  std::uint64_t hint_generation() const override { return generation; }
  // Always lower case "de"; the hint test expects the resolver to receive "DE", so the
  // upper-casing is the host's doing.
  ResolverHints hints() const override {
    ResolverHints h;
    h.country = "de";
    return h;
  }

  std::pair<std::uint32_t, std::int64_t> ech_gate() const override { return gate; }
  // Overwrites both halves at once; the ECH test reads the stored pair back through the stream
  // link after report_ech.
  void set_ech_gate(std::uint32_t failures, std::int64_t hold) override { gate = {failures, hold}; }
  // A nullopt winner makes country_code fall back to the caller's code, as the country test shows.
  std::optional<std::string> winner_country() const override { return winner; }

  void push(EngineEffect e) { effects_.push_back(std::move(e)); }
  // Returns a copy taken under mu_, so a test thread can walk it while engine threads keep
  // appending.
  std::vector<EngineCommand> log() const {
    std::lock_guard l(mu_);
    return log_;
  }
  // The stream events the core was handed, as (stream, kind, reason).
  std::vector<std::tuple<std::uint64_t, StreamEvent::Kind, CloseReason>> stream_events() const {
    // Keeps only StreamCommand entries, in the order the core handled them, so tests can compare
    // the whole close sequence with one equality.
    std::vector<std::tuple<std::uint64_t, StreamEvent::Kind, CloseReason>> out;
    for (const auto& c : log())
      if (const auto* s = std::get_if<StreamCommand>(&c)) out.emplace_back(s->stream, s->event.kind, s->event.reason);
    return out;
  }

  // The four fields below are public so scripts and tests can set them directly between passes.
  std::optional<std::int64_t> deadline;
  std::uint64_t generation = 0;
  // failures first, then the hold value, matching the pair set_ech_gate takes.
  std::pair<std::uint32_t, std::int64_t> gate{0, 0};  // under the engine lock
  std::optional<std::string> winner;                   // set while no pass runs

 private:
  Script script_;
  std::deque<EngineEffect> effects_;
  mutable std::mutex mu_;
  std::vector<EngineCommand> log_;
};

// Asks for an exchange on every request and publishes whatever comes back
// as the answer: an exchange error as its kind in the reason byte, a
// cancelled exchange as 255.
void exchange_script(FakeCore& core, const EngineCommand& c, std::int64_t) {
  // Each request becomes one exchange reusing the request's id and a 5000 ms time-out, so the
  // answer that comes back can be matched to the caller.
  if (const auto* r = std::get_if<RequestCommand>(&c))
    core.push(HttpRequestAction{DirectRoute{"api.example.test", false}, r->request, r->id, 5000, false});
  if (const auto* a = std::get_if<ExchangeAnswerCommand>(&c)) {
    // The result starts as a default AnswerError and is overwritten by whichever alternative the
    // exchange produced, so exactly one of the three branches below decides it.
    AnswerNotice n{a->id, DirectRoute{"api.example.test", false}, AnswerError{}};
    if (const auto* h = std::get_if<HttpAnswer>(&a->result)) n.result = *h;
    // The error kind is narrowed to one byte; 255 is kept apart for cancellation.
    if (const auto* e = std::get_if<ExchangeError>(&a->result)) n.result = AnswerError{static_cast<std::uint8_t>(e->kind)};
    if (std::holds_alternative<Cancelled>(a->result)) n.result = AnswerError{255};
    core.push(std::move(n));
  }
}

// The fake cores' own script steps: the host carries a session write
// without reading it, so its bytes name the step and its id the subject.
EngineCommand step(std::string name, std::uint64_t id = 0) { return SessionWriteCommand{std::move(name), id}; }
// Null for every command that is not a session write, which lets scripts ignore requests, ticks
// and answers with one check.
const SessionWriteCommand* step_of(const EngineCommand& c) { return std::get_if<SessionWriteCommand>(&c); }
bool is_step(const EngineCommand& c, std::string_view name) {
  const auto* s = step_of(c);
  // An exact byte comparison, so "open" does not match "opened".
  return s && s->bytes == name;
}

// A dialer a test can hold mid-call: it counts the call and wakes waiters on entered before
// blocking on release while hold is true. Once let through, body "throw" throws and anything else
// is echoed back with status 200.
class ScriptedDialer final : public EngineDialer {
 public:
  std::expected<HttpAnswer, ExchangeError> exchange(const DialRoute&, const EngineRequest& request,
                                                    std::chrono::milliseconds) override {
    std::unique_lock l(mu);
    // Counted before the wait, so a test waiting on entered for calls == 1 knows an exchange is in
    // flight and still blocked.
    ++calls;
    entered.notify_all();
    release.wait(l, [&] { return !hold; });
    if (request.body == "throw") throw std::runtime_error("dialer fault");
    return HttpAnswer{200, {}, request.body};
  }
  // mu guards hold and calls; tests take it before reading calls or clearing hold.
  std::mutex mu;
  std::condition_variable entered, release;
  bool hold = false;
  int calls = 0;
};

// Serves as both resolver and observer. connect always fails with no_address, so any engine built
// on it can never reach a backend.
struct Recorder final : public EngineResolver, public EngineObserver {
  // Only network_event fills events, and set_hints is the only thing that moves hints; neither is
  // locked, unlike persisted.
  void network_event(const NetworkEvent& e) override { events.push_back(e); }
  void set_hints(const ResolverHints& h) override {
    ++hints;
    // The country is kept as delivered, which lets the hint test check that the host upper-cased
    // it.
    country = h.country;
  }
  void report_address(const std::string&, const core::IpAddress&, bool) override {}
  std::expected<RaceConnection, dns::ConnectFailure> connect(const std::string&, std::uint16_t,
                                                             std::chrono::steady_clock::time_point,
                                                             const std::atomic<bool>*) override {
    return std::unexpected(dns::ConnectFailure::no_address);
  }
  void persist(std::uint8_t slot, bool, const std::optional<std::string>&) override {
    // Locked because persisting can happen off the test thread; the hint test polls
    // persisted_slots until an entry shows up.
    std::lock_guard l(mu);
    persisted.push_back(slot);
  }
  std::vector<std::uint8_t> persisted_slots() {
    std::lock_guard l(mu);
    return persisted;
  }
  std::vector<NetworkEvent> events;
  int hints = 0;
  std::string country;
  std::mutex mu;
  std::vector<std::uint8_t> persisted;
};

// The body is what ScriptedDialer echoes and what selects its throwing path.
EngineRequest request_of(std::string body) { return {"POST", "/v1/me", {}, std::move(body), client::endpoint::me}; }

// Only programs that link the test build of the switch dial private
// addresses for backend names; this one, like the daemon, does not.
TEST(EngineHost, PrivatePeersAreRefusedWithoutTheTestSwitch) { EXPECT_FALSE(private_peers_allowed()); }

// The same core and request run against two engines. With a dialer, the first request gets id 1
// and the echoed body. With no dialer and a host whose resolver cannot connect, the test expects
// AnswerError 8, the value a throwing dial also yields below.
TEST(EngineHost, TheDialEngineRunsExchangesOnItsWorkersAndTheHostEngineRefusesThem) {
  core::ManualClock clock;
  {
    auto dialer = std::make_unique<ScriptedDialer>();
    // Positional start fields as used in these tests: core, dialer, resolver, host, event
    // callback, deadline observer, stream runner, clock.
    auto handle = EngineHandle::start({std::make_unique<FakeCore>(exchange_script), std::move(dialer), nullptr, nullptr,
                                       {}, {}, {}, &clock});
    ASSERT_TRUE(handle);
    auto answer = (*handle)->request(request_of("ping"), 5000);
    ASSERT_TRUE(std::holds_alternative<HttpAnswer>(answer.result));
    EXPECT_EQ(std::get<HttpAnswer>(answer.result).body, "ping");
    EXPECT_EQ(answer.id, 1u);
  }
  {
    auto recorder = std::make_shared<Recorder>();
    auto host = backend_engine_host_new(recorder, EngineTls{});
    auto handle = EngineHandle::start({std::make_unique<FakeCore>(exchange_script), nullptr, recorder, host,
                                       [](const HostEvent&) {}, {}, {}, &clock});
    ASSERT_TRUE(handle);
    auto answer = (*handle)->request(request_of("ping"), 5000);
    EXPECT_EQ(answer.result, (std::variant<HttpAnswer, AnswerError>(AnswerError{8})));
  }
}

// An exchange that throws fails its request alone (no way to run it); the
// worker answers the next request.
TEST(EngineHost, AThrowingExchangeFailsItsRequestAlone) {
  core::ManualClock clock;
  auto handle = EngineHandle::start({std::make_unique<FakeCore>(exchange_script), std::make_unique<ScriptedDialer>(),
                                     nullptr, nullptr, {}, {}, {}, &clock});
  ASSERT_TRUE(handle);
  // The dialer throws for this body; the test expects that to come back as AnswerError 8, not as
  // an exception on the caller.
  auto failed = (*handle)->request(request_of("throw"), 5000);
  EXPECT_EQ(failed.result, (std::variant<HttpAnswer, AnswerError>(AnswerError{8})));
  // The same handle still answers afterwards, so the throw ended only its own job.
  auto next = (*handle)->request(request_of("ping"), 5000);
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(next.result));
  EXPECT_EQ(std::get<HttpAnswer>(next.result).body, "ping");
}

// request_async returns true once it takes a request and false after stop. A refused request never
// calls done, so answers stays at the single entry from the first request.
TEST(EngineHost, AnAsyncRequestIsAnsweredOnceAndAStoppedEngineTakesNone) {
  core::ManualClock clock;
  auto handle = EngineHandle::start({std::make_unique<FakeCore>(exchange_script), std::make_unique<ScriptedDialer>(),
                                     nullptr, nullptr, {}, {}, {}, &clock});
  ASSERT_TRUE(handle);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AnswerNotice> answers;
  auto done = [&](AnswerNotice a) {
    std::lock_guard l(mu);
    answers.push_back(std::move(a));
    cv.notify_all();
  };
  ASSERT_TRUE((*handle)->request_async(request_of("later"), 5000, done));
  {
    std::unique_lock l(mu);
    // A ten-second bound makes a hang fail the test instead of blocking it.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !answers.empty(); }));
    EXPECT_EQ(std::get<HttpAnswer>(answers[0].result).body, "later");
  }
  (*handle)->stop();
  EXPECT_FALSE((*handle)->request_async(request_of("never"), 5000, done));
  std::lock_guard l(mu);
  EXPECT_EQ(answers.size(), 1u);
}

// The dialer is held, so request 1 stays in flight until the core cancels it. The asker must see
// AnswerError 255, which exchange_script makes from a Cancelled result. Request 2 has a 0 ms
// time-out, so it must come back as not_started without reaching the dialer, leaving calls at 1.
TEST(EngineHost, ACancelledExchangeIsAnsweredOnceAndAJobPastItsTimeOutIsNotDialled) {
  core::ManualClock clock;
  // Raw pointer kept on purpose: the engine owns the dialer once start takes the unique_ptr, and
  // the handle keeps it alive for the rest of the test so its counters can still be read.
  auto* dialer = new ScriptedDialer();
  dialer->hold = true;
  FakeCore* core = nullptr;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t now) {
    if (step_of(cmd)) {
      if (is_step(cmd, "cancel")) c.push(CancelAction{1});
      // A job whose time-out is already over when a worker takes it.
      if (is_step(cmd, "late job")) c.push(HttpRequestAction{DirectRoute{}, request_of("late"), 2, 0, false});
      return;
    }
    exchange_script(c, cmd, now);
  });
  // Taken before the unique_ptr moves into the engine; it stays valid as long as the handle does.
  core = fake.get();
  auto handle = EngineHandle::start({std::move(fake), std::unique_ptr<EngineDialer>(dialer), nullptr, nullptr, {}, {}, {}, &clock});
  ASSERT_TRUE(handle);
  std::thread asker([&] {
    auto answer = (*handle)->request(request_of("slow"), 5000);
    EXPECT_EQ(answer.result, (std::variant<HttpAnswer, AnswerError>(AnswerError{255})));
  });
  {
    std::unique_lock l(dialer->mu);
    // Waiting for the first call guarantees the cancel below hits an exchange that is already
    // running, not one still queued.
    dialer->entered.wait(l, [&] { return dialer->calls == 1; });
  }
  (*handle)->submit(step("cancel"));
  // The asker is joined while the dialer is still blocked, so its answer can only have come from
  // the cancellation.
  asker.join();
  {
    std::lock_guard l(dialer->mu);
    dialer->hold = false;
  }
  // Releasing the dialer lets the worker finish exchange 1; its answer has to be dropped because 1
  // was already answered.
  dialer->release.notify_all();
  (*handle)->submit(step("late job"));
  (*handle)->stop();  // joins the workers: every job taken is finished

  int answers_for_1 = 0;
  std::optional<ExchangeResult> answer_for_2;
  // Counts ExchangeAnswerCommand entries per id in the core's log after stop, when no worker can
  // add more.
  for (const auto& c : core->log())
    if (const auto* a = std::get_if<ExchangeAnswerCommand>(&c)) {
      if (a->id == 1) ++answers_for_1;
      if (a->id == 2) answer_for_2 = a->result;
    }
  EXPECT_EQ(answers_for_1, 1);  // the cancel; the worker's late answer was dropped
  EXPECT_EQ(answer_for_2, (std::optional<ExchangeResult>(ExchangeError{ExchangeErrorKind::not_started})));
  EXPECT_EQ(dialer->calls, 1);
}

// A callback that throws fails that event alone: the next event reaches it.
TEST(EngineHost, AThrowingCallbackFailsThatEventAlone) {
  core::ManualClock clock;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t) {
    if (is_step(cmd, "notices")) {
      // CoreNotice's first field is the kind the callback records.
      c.push(CoreNotice{6, {}, 1});
      c.push(CoreNotice{7, {}, 2});
    }
  });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint32_t> kinds;
  auto callback = [&](const HostEvent& event) {
    const auto* n = std::get_if<CoreNotice>(&event);
    if (!n) return;
    std::lock_guard l(mu);
    kinds.push_back(n->kind);
    cv.notify_all();
    if (n->kind == 6) throw std::runtime_error("callback fault");
  };
  auto host = backend_engine_host_new(nullptr, EngineTls{});
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr, host, callback, {}, {}, &clock});
  ASSERT_TRUE(handle);
  (*handle)->submit(step("notices"));
  std::unique_lock l(mu);
  // Both notices must arrive; the ten-second bound fails a stalled callback thread instead of
  // hanging.
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return kinds.size() == 2; }));
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{6, 7}));
  l.unlock();
  (*handle)->stop();
}

// The callback submits a step while handling notice 6. seen records whether that step was applied
// before and after each submit, so {false, false, true, true} shows it ran only after the callback
// for 6 returned and before notice 7 was delivered.
TEST(EngineHost, ACommandFromInsideTheCallbackWaitsUntilTheCallbackReturns) {
  core::ManualClock clock;
  FakeCore* core = nullptr;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t) {
    if (is_step(cmd, "notices")) {
      c.push(CoreNotice{6, {}, 1});
      c.push(CoreNotice{7, {}, 2});
    }
  });
  core = fake.get();
  auto applied = [&] {
    for (const auto& c : core->log())
      if (is_step(c, "from the callback")) return true;
    return false;
  };
  // Assigned under mu, which the callback holds when it reads self; the callback cannot fire
  // before the "notices" step is submitted.
  std::shared_ptr<EngineHandle> self;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> seen;  // whether the callback's own command was applied when each notice arrived
  auto callback = [&](const HostEvent& event) {
    const auto* n = std::get_if<CoreNotice>(&event);
    if (!n) return;
    std::lock_guard l(mu);
    seen.push_back(applied());
    if (n->kind == 6) self->submit(step("from the callback"));
    seen.push_back(applied());
    cv.notify_all();
  };
  auto host = backend_engine_host_new(nullptr, EngineTls{});
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr, host, callback, {}, {}, &clock});
  ASSERT_TRUE(handle);
  {
    std::lock_guard l(mu);
    self = *handle;
  }
  (*handle)->submit(step("notices"));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true}));
  l.unlock();
  // The test expects the callback's command to be handled by one inbox pass and none run
  // re-entrantly.
  EXPECT_EQ((*handle)->counters().inbox_passes, 1u);
  EXPECT_EQ((*handle)->counters().reentrant_passes, 0u);
  (*handle)->stop();
  // Drops the test's share of the handle, which the callback captured by reference.
  self.reset();
}

// The runner only stores each StreamTask and reports success, so the test drives every link by
// hand. The script maps steps to stream actions keyed by the step's id: open, write "x", close, or
// reuse the connection parked under stream 1.
TEST(EngineHost, StreamsAreBoundedClosedAndReusedOnlyFromAParkedConnection) {
  core::ManualClock clock;
  FakeCore* core = nullptr;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t) {
    const auto* o = step_of(cmd);
    if (!o) return;
    const std::uint64_t id = o->request_id;
    if (o->bytes == "open") c.push(OpenStreamAction{false, 0, std::nullopt, DirectRoute{}, {}, id, 1000, false});
    if (o->bytes == "write") c.push(StreamWriteAction{id, "x"});
    if (o->bytes == "close") c.push(StreamCloseAction{id});
    if (o->bytes == "reuse") c.push(OpenStreamAction{true, 1, std::nullopt, DirectRoute{}, {}, id, 1000, true});
  });
  core = fake.get();
  std::vector<StreamTask> tasks;
  StreamRunner runner = [&](StreamTask task) -> std::expected<void, std::error_code> {
    tasks.push_back(std::move(task));
    return {};
  };
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr, nullptr, {}, {}, runner, &clock});
  ASSERT_TRUE(handle);
  auto& h = **handle;
  auto cmd = [&](const char* name, std::uint64_t id) { h.submit(step(name, id)); };

  cmd("open", 1);
  ASSERT_EQ(tasks.size(), 1u);
  // The task deadline is the host clock plus the action's 1000 ms; the manual clock has not moved,
  // so now_ms is the same on both sides.
  EXPECT_EQ(tasks[0].deadline_ms, h.now_ms() + 1000);
  for (int i = 0; i < 64; ++i) cmd("write", 1);
  EXPECT_TRUE(core->stream_events().empty());
  // 64 writes fill the queue; taking one leaves 63, the next write makes 64 again, and the one
  // after is the 65th queued buffer, which closes stream 1 as overflow.
  EXPECT_EQ(tasks[0].link.take_outgoing(), "x");  // the thread takes one, so one more fits
  cmd("write", 1);
  cmd("write", 1);  // the 65th queued buffer
  EXPECT_TRUE(tasks[0].link.closed());
  cmd("open", 2);
  cmd("close", 2);
  EXPECT_TRUE(tasks[1].link.closed());
  // After the core closes stream 2, delivering on its link returns false because the core no
  // longer tracks the stream.
  EXPECT_FALSE(tasks[1].link.deliver(StreamEvent{}, true));  // the core already forgot it
  // With nothing parked under stream 1, the reuse is closed as resend so the core can send the
  // request another way.
  cmd("reuse", 3);  // nothing parked under stream 1
  using K = StreamEvent::Kind;
  EXPECT_EQ(core->stream_events(), (std::vector<std::tuple<std::uint64_t, K, CloseReason>>{
                                        {1, K::closed, CloseReason::overflow},
                                        {2, K::closed, CloseReason::cancelled},
                                        {3, K::closed, CloseReason::resend}}));
  // Every stream so far has ended, so no live streams are counted.
  EXPECT_EQ(h.counters().streams, 0u);

  // A connection parked under stream 1 takes the request that reuses it.
  cmd("open", 1);
  auto [next_tx, next_rx] = core::channel<StreamTask>();
  StreamEvent answer;
  answer.kind = K::answer;
  // deliver_and_park hands over the answer and parks the connection with next_tx as the channel a
  // later reuse is sent on; true means the host took it.
  EXPECT_TRUE(tasks[2].link.deliver_and_park(answer, next_tx));  // taken: the stream ends with its answer
  EXPECT_EQ(h.counters().parked, 1u);
  cmd("reuse", 4);
  // The parked connection comes back through the channel as a new task bound to stream 4, leaving
  // nothing parked and one live stream.
  auto reused = next_rx.try_recv();
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->link.id(), 4u);
  EXPECT_EQ(h.counters().parked, 0u);
  EXPECT_EQ(h.counters().streams, 1u);
}

// A stream link reads the core's ECH gate through the host, and report_ech writes it back into the
// core through one pass of its own.
TEST(EngineHost, AStreamReadsAndReportsTheNetworksEchGate) {
  core::ManualClock clock;
  FakeCore* core = nullptr;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t) {
    if (const auto* o = step_of(cmd))
      c.push(OpenStreamAction{false, 0, std::nullopt, DirectRoute{}, {}, o->request_id, 1000, false});
  });
  core = fake.get();
  // Preset before start, so the link's first read shows the core's value rather than a default.
  core->gate = {1, 0};
  std::vector<StreamTask> tasks;
  StreamRunner runner = [&](StreamTask task) -> std::expected<void, std::error_code> {
    tasks.push_back(std::move(task));
    return {};
  };
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr, nullptr, {}, {}, runner, &clock});
  ASSERT_TRUE(handle);
  (*handle)->submit(step("open", 1));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].link.ech_gate(), (std::pair<std::uint32_t, std::int64_t>{1, 0}));
  // The log size before reporting, so the check below can require exactly one new pass.
  const auto passes = core->log().size();
  tasks[0].link.report_ech(2, 1234);
  EXPECT_EQ(tasks[0].link.ech_gate(), (std::pair<std::uint32_t, std::int64_t>{2, 1234}));
  ASSERT_EQ(core->log().size(), passes + 1);
  // The saving pass reaches the core as a TickCommand, the last entry logged.
  EXPECT_TRUE(std::holds_alternative<TickCommand>(core->log().back())) << "a pass of its own saves it";
}

// With no stream runner given, an open stream action is closed straight back to the core as
// no_stream under the action's id, 7.
TEST(EngineHost, WithoutAStreamRunnerAStreamIsRefused) {
  core::ManualClock clock;
  FakeCore* core = nullptr;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t) {
    if (std::holds_alternative<TickCommand>(cmd)) return;
    if (step_of(cmd)) c.push(OpenStreamAction{false, 0, std::nullopt, DirectRoute{}, {}, 7, 1000, false});
  });
  core = fake.get();
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr, nullptr, {}, {}, {}, &clock});
  ASSERT_TRUE(handle);
  (*handle)->submit(step("open"));
  using K = StreamEvent::Kind;
  EXPECT_EQ(core->stream_events(), (std::vector<std::tuple<std::uint64_t, K, CloseReason>>{{7, K::closed, CloseReason::no_stream}}));
}

// Three host duties in one run. Hints go to the resolver only when the generation changes. A new
// deadline is announced to the observer once. A persist action is written through the resolver.
// Network changes follow, shown through the host cache and the resolving flag.
TEST(EngineHost, HintsDeadlinesPersistenceAndNetworkChanges) {
  core::ManualClock clock;
  auto recorder = std::make_shared<Recorder>();
  auto host = backend_engine_host_new(recorder, EngineTls{});
  FakeCore* core = nullptr;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t now) {
    if (is_step(cmd, "hints")) c.generation = 1;
    if (is_step(cmd, "deadline")) c.deadline = now + 60000;
    if (is_step(cmd, "persist")) c.push(PersistAction{2, false, "{}"});
  });
  core = fake.get();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> deadlines;
  DeadlineObserver on_deadline = [&](std::int64_t d) {
    std::lock_guard l(mu);
    deadlines.push_back(d);
    cv.notify_all();
  };
  auto handle = EngineHandle::start({std::move(fake), nullptr, recorder, host, [](const HostEvent&) {}, on_deadline, {}, &clock});
  ASSERT_TRUE(handle);
  auto& h = **handle;
  // Each name is submitted twice where repetition matters: the second "hints" leaves the
  // generation at 1, and the second "deadline" sets the same value because the manual clock has
  // not moved.
  for (const char* name : {"hints", "hints", "deadline", "deadline", "persist"}) h.submit(step(name));
  EXPECT_EQ(recorder->hints, 1);  // once per generation
  EXPECT_EQ(recorder->country, "DE");

  {
    std::lock_guard l(host->cache_mu);
    // Inserted under cache_mu, the lock the host's cache is kept under.
    host->cache.insert("api.example.test", std::vector<std::uint8_t>{1, 2}, 100);
  }
  host->resolving = true;
  // The test expects this event to leave the cache entry and the resolving flag as they were; the
  // wifi change after it clears both.
  h.network_changed(network_allowed_event(true));
  EXPECT_TRUE(host->cache.lookup("api.example.test", 100));
  h.network_changed({NetworkEventKind::changed, 0, "wifi"});
  EXPECT_FALSE(host->cache.lookup("api.example.test", 100));
  EXPECT_FALSE(host->resolving);
  // Both events reach the resolver's observer and the core, one NetworkCommand each.
  EXPECT_EQ(recorder->events.size(), 2u);
  int network_commands = 0;
  for (const auto& c : core->log()) network_commands += std::holds_alternative<NetworkCommand>(c);
  EXPECT_EQ(network_commands, 2);

  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !deadlines.empty(); }));
  l.unlock();
  h.stop();  // the callback thread has delivered everything queued before it ends
  // Persisting is not finished when submit returns on this engine, so the slot is polled for up to
  // about five seconds.
  for (int i = 0; i < 500 && recorder->persisted_slots().empty(); ++i) std::this_thread::sleep_for(10ms);
  // A single entry equal to now + 60000 shows the repeated deadline was announced once.
  EXPECT_EQ(deadlines, (std::vector<std::int64_t>{h.now_ms() + 60000}));  // announced once
  EXPECT_EQ(recorder->persisted_slots(), (std::vector<std::uint8_t>{2}));
}

// The session asks which country the engine saw the device in: the race
// winner's when there is one, else its own fallback; upper case either way.
TEST(EngineHost, TheCountryCodeIsTheWinnersElseTheFallback) {
  core::ManualClock clock;
  auto fake = std::make_unique<FakeCore>();
  FakeCore* core = fake.get();
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr, backend_engine_host_new(std::make_shared<Recorder>(), EngineTls{}),
                                     [](const HostEvent&) {}, {}, {}, &clock});
  ASSERT_TRUE(handle);
  // Without a winner the fallback is returned upper-cased with false; an empty fallback stays
  // empty.
  EXPECT_EQ((*handle)->country_code("de"), (std::pair<std::string, bool>{"DE", false}));
  EXPECT_EQ((*handle)->country_code(""), (std::pair<std::string, bool>{"", false}));
  core->winner = "se";
  // A winner overrides the fallback and the flag turns true.
  EXPECT_EQ((*handle)->country_code("de"), (std::pair<std::string, bool>{"SE", true}));
  (*handle)->stop();
  // After stop the core's winner is no longer consulted, so the fallback comes back.
  EXPECT_EQ((*handle)->country_code("de"), (std::pair<std::string, bool>{"DE", false})) << "a stopped engine has no winner";
}

// An engine with a dialer and no host writes only slot 0 when it is not marked for discard; the
// other three actions, per their comments, must not reach the resolver.
TEST(EngineHost, TheDialEngineKeepsOnlyItsReachMemory) {
  core::ManualClock clock;
  auto recorder = std::make_shared<Recorder>();
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t) {
    if (step_of(cmd)) {
      c.push(PersistAction{6, true, "{}"});   // the report state: never kept
      c.push(PersistAction{0, true, "{}"});   // marked to be discarded
      c.push(PersistAction{4, false, "{}"});  // another slot
      c.push(PersistAction{0, false, "{}"});
    }
  });
  auto handle = EngineHandle::start({std::move(fake), std::make_unique<ScriptedDialer>(), recorder, nullptr, {}, {},
                                     {}, &clock});
  ASSERT_TRUE(handle);
  (*handle)->submit(step("persist"));
  // Checked right after submit with no polling, so the test expects the dial engine to persist
  // within that pass.
  EXPECT_EQ(recorder->persisted_slots(), (std::vector<std::uint8_t>{0}));
}

// The core sets a deadline one second ahead, the manual clock suspends two seconds past it, and
// the next pass must lead to a TickCommand. The tick clears the deadline, so the timer has nothing
// after it.
TEST(EngineHost, TheTimerTicksWhenTheCoresDeadlineComes) {
  core::ManualClock clock;
  FakeCore* core = nullptr;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t now) {
    if (is_step(cmd, "deadline")) c.deadline = now + 1000;
    if (std::holds_alternative<TickCommand>(cmd)) c.deadline.reset();
  });
  core = fake.get();
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr, nullptr, {}, {}, {}, &clock});
  ASSERT_TRUE(handle);
  (*handle)->submit(step("deadline"));
  // A suspend counts: the boot clock moves past the deadline.
  clock.suspend(2s);
  (*handle)->submit(step("anything"));  // any pass wakes the timer
  // Polled for up to about five seconds because the tick comes from the engine's own timer thread.
  auto ticked = [&] {
    for (const auto& c : core->log())
      if (std::holds_alternative<TickCommand>(c)) return true;
    return false;
  };
  for (int i = 0; i < 500 && !ticked(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ticked());
}

// A core pass that throws on a pool worker fails that job alone: with every
// worker's first answer failing, a later request is still answered.
TEST(EngineHost, APoolWorkerGoesOnAfterAPassThatThrows) {
  core::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AnswerNotice> answers;
  auto done = [&](AnswerNotice a) {
    std::lock_guard l(mu);
    answers.push_back(std::move(a));
    cv.notify_all();
  };
  // Atomic because the script runs on pool workers while the test polls it.
  std::atomic<std::size_t> failed{0};
  auto fake = std::make_unique<FakeCore>([&](FakeCore& c, const EngineCommand& cmd, std::int64_t now) {
    // Once failed reaches kPoolWorkers the check stops throwing, and later answers go through
    // exchange_script.
    if (std::holds_alternative<ExchangeAnswerCommand>(cmd) && failed < EngineHandle::kPoolWorkers) {
      ++failed;
      throw std::runtime_error("the core failed");
    }
    exchange_script(c, cmd, now);
  });
  auto handle = EngineHandle::start({std::move(fake), std::make_unique<ScriptedDialer>(), nullptr, nullptr, {}, {},
                                     {}, &clock});
  ASSERT_TRUE(handle);
  for (std::size_t i = 0; i < EngineHandle::kPoolWorkers; ++i)
    ASSERT_TRUE((*handle)->request_async(request_of("lost"), 5000, done));
  for (int i = 0; i < 1000 && failed < EngineHandle::kPoolWorkers; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(failed.load(), EngineHandle::kPoolWorkers);
  ASSERT_TRUE((*handle)->request_async(request_of("answered"), 5000, done));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !answers.empty(); }));
    ASSERT_TRUE(std::holds_alternative<HttpAnswer>(answers[0].result));
    EXPECT_EQ(std::get<HttpAnswer>(answers[0].result).body, "answered");
  }
  (*handle)->stop();
}

// A tick that throws is logged and the timer ticks again.
TEST(EngineHost, TheTimerTicksAgainAfterATickThatThrows) {
  core::ManualClock clock;
  FakeCore* core = nullptr;
  // ticks counts TickCommands: the first throws and leaves the deadline set, so the timer must
  // fire again; the second clears it, so exactly two are expected.
  int ticks = 0;  // under the engine lock
  auto fake = std::make_unique<FakeCore>([&ticks](FakeCore& c, const EngineCommand& cmd, std::int64_t now) {
    if (is_step(cmd, "deadline")) c.deadline = now + 1000;
    if (!std::holds_alternative<TickCommand>(cmd)) return;
    if (++ticks == 1) throw std::runtime_error("the core failed");
    c.deadline.reset();
  });
  core = fake.get();
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr, nullptr, {}, {}, {}, &clock});
  ASSERT_TRUE(handle);
  (*handle)->submit(step("deadline"));
  clock.suspend(2s);
  (*handle)->submit(step("anything"));  // any pass wakes the timer
  auto tick_count = [&] {
    int n = 0;
    for (const auto& c : core->log()) n += std::holds_alternative<TickCommand>(c);
    return n;
  };
  for (int i = 0; i < 1000 && tick_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tick_count(), 2);
}

// A command a host callback queued whose pass throws fails alone: the
// callback thread goes on delivering events and driving what they queue.
TEST(EngineHost, TheCallbackThreadGoesOnAfterACommandThatThrows) {
  core::ManualClock clock;
  FakeCore* core = nullptr;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t) {
    if (is_step(cmd, "tell")) c.push(CoreNotice{});
    if (is_step(cmd, "boom")) throw std::runtime_error("the core failed");
  });
  core = fake.get();
  // Set right after start; the callback only uses it after a "tell" step has been submitted.
  std::shared_ptr<EngineHandle> engine;
  int told = 0;  // on the callback thread
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr,
                                     backend_engine_host_new(std::make_shared<Recorder>(), EngineTls{}),
                                     [&](const HostEvent& e) {
                                       if (std::holds_alternative<CoreNotice>(e))
                                         engine->submit(step(++told == 1 ? "boom" : "after"));
                                     },
                                     {}, {}, &clock});
  ASSERT_TRUE(handle);
  engine = *handle;
  auto driven = [&](std::string_view name) {
    for (const auto& c : core->log())
      if (is_step(c, name)) return true;
    return false;
  };
  engine->submit(step("tell"));
  // "boom" appears in the log even though its pass throws, because FakeCore logs before running
  // its script.
  for (int i = 0; i < 1000 && !driven("boom"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(driven("boom"));
  engine->submit(step("tell"));
  for (int i = 0; i < 1000 && !driven("after"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(driven("after"));
  engine->stop();
  // Drops the shared handle the callback captured by reference, after stop.
  engine.reset();
}

// An ask whose own pass throws is answered as failed: its caller is not
// left waiting.
TEST(EngineHost, AnAskThatThrowsIsAnsweredAsFailed) {
  core::ManualClock clock;
  auto fake = std::make_unique<FakeCore>([](FakeCore&, const EngineCommand& cmd, std::int64_t) {
    if (std::holds_alternative<RequestCommand>(cmd)) throw std::runtime_error("the core failed");
  });
  auto handle = EngineHandle::start({std::move(fake), std::make_unique<ScriptedDialer>(), nullptr, nullptr, {}, {},
                                     {}, &clock});
  ASSERT_TRUE(handle);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<AnswerNotice> answer;
  ASSERT_TRUE((*handle)->request_async(request_of("ping"), 5000, [&](AnswerNotice a) {
    std::lock_guard l(mu);
    answer = std::move(a);
    cv.notify_all();
  }));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return answer.has_value(); }));
  EXPECT_TRUE(std::holds_alternative<AnswerError>(answer->result));
  l.unlock();
  (*handle)->stop();
}

// A stream whose thread throws ends alone; the core hears it closed as a
// stream the host could not run, not left open for ever.
TEST(EngineHost, AStreamThatThrowsIsClosedToTheCore) {
  // A resolver whose connect throws, used only so that a stream's own thread fails.
  struct ThrowingResolver final : public EngineResolver {
    std::expected<RaceConnection, dns::ConnectFailure> connect(const std::string&, std::uint16_t, SteadyTime,
                                                               const std::atomic<bool>*) override {
      throw std::runtime_error("the resolver failed");
    }
    void network_event(const NetworkEvent&) override {}
    void set_hints(const ResolverHints&) override {}
    void report_address(const std::string&, const core::IpAddress&, bool) override {}
  };
  core::ManualClock clock;
  FakeCore* core = nullptr;
  auto fake = std::make_unique<FakeCore>([](FakeCore& c, const EngineCommand& cmd, std::int64_t) {
    if (is_step(cmd, "open"))
      c.push(OpenStreamAction{false, 0, std::nullopt, DirectRoute{"api.example.test", false}, {}, 7, 1000, false});
  });
  core = fake.get();
  auto host = backend_engine_host_new(std::make_shared<ThrowingResolver>(), EngineTls{});
  // stream_runner(host) runs streams through the host, and so through this resolver.
  auto handle = EngineHandle::start({std::move(fake), nullptr, nullptr, nullptr, {}, {}, stream_runner(host), &clock});
  ASSERT_TRUE(handle);
  (*handle)->submit(step("open"));
  using K = StreamEvent::Kind;
  const std::vector<std::tuple<std::uint64_t, K, CloseReason>> closed{{7, K::closed, CloseReason::no_stream}};
  // The close is reported from the stream's thread, so the core's stream events are polled for up
  // to about ten seconds.
  for (int i = 0; i < 1000 && core->stream_events() != closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core->stream_events(), closed);
  (*handle)->stop();
}

}  // namespace
}  // namespace qorv::accesshost
