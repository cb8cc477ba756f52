// Building, running and stopping an engine: the pool workers of a dial
// engine, the timer thread, the callback thread of a host engine, and the
// ways callers hand in commands and wait for answers.
#include <limits>

#include "engine_state.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-access/net_caps.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::accesshost {

using namespace access;

namespace {

constexpr std::string_view kEngineLogTarget = "qorv::engine";
constexpr auto kFailedTickPause = std::chrono::seconds(1);

std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// One job of a pool worker: its exchange, then the answer's pass.
void run_job(BackendEngine& engine, EngineJob& job) {
  const auto id = job.action.id;
  {
    std::lock_guard l(engine.engine_mu);
    if (engine.state.cancelled.erase(id) > 0) return;
  }
  const auto elapsed = std::max<std::int64_t>(0, engine.now_ms() - job.queued_ms);
  ExchangeResult result = ExchangeError{ExchangeErrorKind::not_started};
  if (elapsed < job.action.timeout_ms) {
    auto remaining = std::chrono::milliseconds(job.action.timeout_ms - elapsed);
    // An exchange that throws fails that request alone, as a failure of
    // no particular kind; the worker goes on with the next job.
    try {
      auto answer = engine.dialer->exchange(job.action.route, job.action.request, remaining);
      if (answer)
        result = std::move(*answer);
      else
        result = answer.error();
    } catch (...) {
      QORV_ERROR(kEngineLogTarget, "an exchange failed on an exception; the request fails",
                 {"thread", qorv::log::current_thread_label()}, {"error", qorv::log::current_exception_text()});
      result = ExchangeError{ExchangeErrorKind::no_way};
    }
  }
  std::lock_guard l(engine.engine_mu);
  if (engine.state.cancelled.erase(id) > 0) return;
  drive(engine, engine.state, ExchangeAnswerCommand{id, std::move(result)}, engine.now_ms());
}

void worker_loop(const std::shared_ptr<BackendEngine>& engine) {
  for (;;) {
    std::optional<EngineJob> job;
    {
      std::lock_guard l(engine->job_mu);
      job = engine->job_receiver.recv();
    }
    if (!job || job->stop) return;
    // A pass that throws leaves the core as it stood at the throw (under
    // its lock, released on the way out); the worker takes the next job.
    (void)qorv::log::run_pass("engine job", [&] { run_job(*engine, *job); });
  }
}

void timer_loop(const std::shared_ptr<BackendEngine>& engine) {
  std::unique_lock l(engine->engine_mu);
  while (!engine->state.stop) {
    const auto deadline = engine->state.core->next_deadline();
    const auto now = engine->now_ms();
    if (deadline && *deadline <= now) {
      // A tick that throws would come due again at once: the next one
      // waits a while (or for a wake).
      if (!qorv::log::run_pass("engine tick", [&] { drive(*engine, engine->state, TickCommand{}, now); }))
        engine->timer_wake.wait_for(l, kFailedTickPause);
      continue;
    }
    const auto wait = deadline ? std::chrono::milliseconds(*deadline - now) : std::chrono::milliseconds(3600 * 1000);
    engine->timer_wake.wait_for(l, wait);
  }
}

struct CallbackThread {
  std::weak_ptr<BackendEngine> engine;
  core::Receiver<HostEvent> events;
  HostCallback callback;
  DeadlineObserver deadline_observer;
  std::shared_ptr<EngineObserver> observer;

  void dispatch(const HostEvent& event) {
    if (const auto* d = std::get_if<DeadlineEvent>(&event)) {
      if (deadline_observer) deadline_observer(d->deadline_ms);
    } else if (const auto* p = std::get_if<PersistAction>(&event)) {
      if (observer) observer->persist(p->slot, p->discard, p->text);
    } else if (callback) {
      callback(event);
    }
  }

  void run() {
    while (auto event = events.recv()) {
      in_host_callback = true;
      // An event whose handling throws fails alone; the next one is handled.
      try {
        dispatch(*event);
      } catch (...) {
        QORV_ERROR(kEngineLogTarget, "handling an engine event failed on an exception; the next one goes on",
                   {"event", static_cast<std::uint64_t>(event->index())}, {"thread", qorv::log::current_thread_label()},
                   {"error", qorv::log::current_exception_text()});
      }
      in_host_callback = false;
      auto e = engine.lock();
      if (!e) return;
      std::vector<EngineCommand> commands;
      {
        std::lock_guard l(e->inbox_mu);
        commands.swap(e->inbox);
      }
      for (auto& c : commands) {
        // A command whose pass throws fails alone; the next is driven.
        (void)qorv::log::run_pass("engine callback command", [&] {
          std::lock_guard l(e->engine_mu);
          if (e->state.inbox_passes != std::numeric_limits<std::uint64_t>::max()) ++e->state.inbox_passes;
          drive(*e, e->state, std::move(c), e->now_ms());
        });
      }
    }
  }
};

}  // namespace

std::int64_t BackendEngine::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->boot().time_since_epoch()).count();
}

std::shared_ptr<EngineHostContext> backend_engine_host_new(std::shared_ptr<EngineResolver> resolver, EngineTls tls) {
  auto host = std::make_shared<EngineHostContext>();
  host->tls = std::move(tls);
  host->resolver = std::move(resolver);
  return host;
}

StreamLink::StreamLink(std::weak_ptr<BackendEngine> engine, std::uint64_t id, std::shared_ptr<void> slot)
    : engine_(std::move(engine)), id_(id), slot_(std::move(slot)) {}

bool StreamLink::closed() const { return closed_flag().load(); }

const std::atomic<bool>& StreamLink::closed_flag() const { return static_cast<const StreamSlot*>(slot_.get())->closed; }

void StreamLink::unpark() {
  auto engine = engine_.lock();
  if (!engine) return;
  std::lock_guard l(engine->engine_mu);
  engine->state.stream_threads.erase(id_);
}

std::pair<std::uint32_t, std::int64_t> StreamLink::ech_gate() const {
  auto engine = engine_.lock();
  if (!engine) return {0, 0};
  std::lock_guard l(engine->engine_mu);
  if (!engine->state.core || engine->state.stop) return {0, 0};
  return engine->state.core->ech_gate();
}

void StreamLink::report_ech(std::uint32_t failures, std::int64_t hold_until) {
  auto engine = engine_.lock();
  if (!engine) return;
  std::lock_guard l(engine->engine_mu);
  if (!engine->state.core || engine->state.stop) return;
  engine->state.core->set_ech_gate(failures, hold_until);
  // A pass of its own, so that a changed gate is saved now.
  drive(*engine, engine->state, TickCommand{}, engine->now_ms());
}

std::optional<std::string> StreamLink::take_outgoing() {
  auto* slot = static_cast<StreamSlot*>(slot_.get());
  std::lock_guard l(slot->mu);
  if (slot->queue.empty()) return std::nullopt;
  auto out = std::move(slot->queue.front());
  slot->queue.pop_front();
  return out;
}

bool StreamLink::deliver(StreamEvent event, bool ends) {
  auto engine = engine_.lock();
  if (!engine) return false;
  return deliver_stream_event(*engine, id_, std::move(event), ends);
}

bool StreamLink::deliver_and_park(StreamEvent answer, core::Sender<StreamTask> next) {
  auto engine = engine_.lock();
  if (!engine) return false;
  return deliver_stream_event(*engine, id_, std::move(answer), true, std::move(next));
}

struct EngineHandle::Threads {
  std::mutex mu;
  std::vector<core::Thread> workers;
  std::optional<core::Thread> timer;
  std::optional<core::Thread> callback;
  // The threads of request_async, each waiting for one answer.
  core::ThreadGroup asks;
};

EngineHandle::EngineHandle(std::shared_ptr<BackendEngine> engine)
    : engine_(std::move(engine)), threads_(std::make_unique<Threads>()) {}

EngineHandle::~EngineHandle() { stop(); }

std::expected<std::shared_ptr<EngineHandle>, EngineError> EngineHandle::start(EngineStart start) {
  auto engine = std::make_shared<BackendEngine>();
  engine->self_weak = engine;
  engine->clock = start.clock;
  engine->state.core = std::move(start.core);
  engine->dialer = std::move(start.dialer);
  engine->observer = start.observer;
  engine->host = std::move(start.host);
  engine->stream_runner = std::move(start.streams);
  std::optional<core::Receiver<HostEvent>> events;
  if (engine->host) {
    auto [tx, rx] = core::channel<HostEvent>();
    engine->has_callback = true;
    engine->callback_sender = std::move(tx);
    events.emplace(std::move(rx));
  }
  auto [jobs_tx, jobs_rx] = core::channel<EngineJob>();
  engine->job_sender = std::move(jobs_tx);
  engine->job_receiver = std::move(jobs_rx);

  std::shared_ptr<EngineHandle> handle(new EngineHandle(engine));
  auto failed = [&](const std::error_code& ec) {
    QORV_ERROR(kEngineLogTarget, "an engine thread could not start", {"error", ec.message()});
    handle->stop();
    return std::unexpected(EngineError::thread_start);
  };
  if (engine->dialer) {
    for (std::size_t i = 0; i < kPoolWorkers; ++i) {
      auto t = core::spawn("qorv-engine-worker", [engine] { worker_loop(engine); });
      if (!t) return failed(t.error());
      handle->threads_->workers.push_back(std::move(*t));
    }
  }
  auto timer = core::spawn("qorv-engine-timer", [engine] { timer_loop(engine); });
  if (!timer) return failed(timer.error());
  handle->threads_->timer = std::move(*timer);
  if (events) {
    auto body = std::make_shared<CallbackThread>(CallbackThread{engine, std::move(*events), std::move(start.callback),
                                                                std::move(start.deadline_observer), start.observer});
    auto t = core::spawn("qorv-engine-callback", [body] { body->run(); });
    if (!t) return failed(t.error());
    handle->threads_->callback = std::move(*t);
  }
  return handle;
}

std::int64_t EngineHandle::now_ms() const { return engine_->now_ms(); }

void EngineHandle::submit(EngineCommand command) {
  if (in_host_callback) {
    std::lock_guard l(engine_->inbox_mu);
    engine_->inbox.push_back(std::move(command));
    return;
  }
  std::lock_guard l(engine_->engine_mu);
  drive(*engine_, engine_->state, std::move(command), engine_->now_ms());
}

void EngineHandle::network_changed(const NetworkEvent& event) {
  if (auto& host = engine_->host) {
    if (host->resolver) host->resolver->network_event(event);
    if (event.kind == NetworkEventKind::changed) {
      {
        std::lock_guard l(host->cache_mu);
        host->cache.clear();
      }
      host->resolving = false;
    }
  }
  submit(NetworkCommand{event});
}

namespace {

// Asks the core for one exchange under `id` and waits for its answer, or
// until `cancel` is raised.
AnswerNotice ask(BackendEngine& engine, std::uint64_t id, EngineRequest request, std::uint32_t timeout_ms,
                 const std::atomic<bool>* cancel = nullptr) {
  const auto now = engine.now_ms();
  std::unique_lock l(engine.engine_mu);
  auto& state = engine.state;
  state.interest.insert(id);
  drive(engine, state, RequestCommand{std::move(request), id, saturating_sum(now, timeout_ms)}, now);
  auto answered = [&] { return state.records.contains(id) || state.stop; };
  if (!cancel) {
    engine.timer_wake.wait(l, answered);
  } else {
    while (!engine.timer_wake.wait_for(l, std::chrono::milliseconds(100), answered)) {
      if (!cancel->load()) continue;
      // The cancel takes the request out of the table and cancels its
      // exchange, so it does not go out after its caller gave up.
      drive(engine, state, CancelRequestCommand{id}, engine.now_ms());
      break;
    }
  }
  auto it = state.records.find(id);
  if (it == state.records.end()) {
    state.interest.erase(id);
    return AnswerNotice{id, DirectRoute{}, AnswerError{}};
  }
  auto answer = std::move(it->second);
  state.records.erase(it);
  return answer;
}

}  // namespace

AnswerNotice EngineHandle::request(EngineRequest request, std::uint32_t timeout_ms) {
  return ask(*engine_, take_request_id(), std::move(request), timeout_ms);
}

bool EngineHandle::request_async(EngineRequest request, std::uint32_t timeout_ms,
                                 std::function<void(AnswerNotice)> done) {
  return request_async(std::move(request), timeout_ms, nullptr, std::move(done));
}

bool EngineHandle::request_async(EngineRequest request, std::uint32_t timeout_ms,
                                 std::shared_ptr<const std::atomic<bool>> cancel,
                                 std::function<void(AnswerNotice)> done) {
  {
    std::lock_guard l(engine_->engine_mu);
    if (engine_->state.stop) return false;
  }
  auto t = threads_->asks.spawn("qorv-engine-ask", [engine = engine_, id = take_request_id(), request = std::move(request),
                                                    timeout_ms, cancel = std::move(cancel), done = std::move(done)]() mutable {
    // An ask that throws is answered as failed, so its caller hears of it;
    // the thread then ends alone and its failure is reported.
    AnswerNotice answer{id, DirectRoute{}, AnswerError{}};
    try {
      answer = ask(*engine, id, std::move(request), timeout_ms, cancel.get());
    } catch (...) {
      done(std::move(answer));
      throw;
    }
    done(std::move(answer));
  });
  return t.has_value();
}

// Every step is idempotent: a second stop (the destructor's) finds nothing
// left to do. The joins of the stream, ask and callback threads run outside
// the threads' lock, so a stop reached from one of them cannot deadlock.
void EngineHandle::stop() {
  std::optional<core::Thread> callback;
  {
    std::lock_guard threads_lock(threads_->mu);
    {
      std::lock_guard l(engine_->engine_mu);
      engine_->state.stop = true;
    }
    engine_->timer_wake.notify_all();
    auto workers = std::move(threads_->workers);
    threads_->workers.clear();
    for (std::size_t i = 0; i < workers.size(); ++i) (void)engine_->job_sender.send(EngineJob{true, {}, 0});
    for (auto& w : workers) w.join();
    if (threads_->timer) {
      threads_->timer->join();
      threads_->timer.reset();
    }
    {
      std::lock_guard l(engine_->engine_mu);
      for (auto& [id, slot] : engine_->state.streams) slot->closed = true;
      engine_->state.streams.clear();
      engine_->state.stream_threads.clear();
    }
    engine_->timer_wake.notify_all();
    // The callback thread delivers what is queued, then finds the channel
    // closed. It cannot wait for itself when the stop comes from a
    // callback; the destructor's stop joins it then.
    {
      std::lock_guard l(engine_->callback_mu);
      engine_->callback_sender.close();
    }
    if (threads_->callback && !pthread_equal(threads_->callback->native_handle(), pthread_self())) {
      callback = std::move(threads_->callback);
      threads_->callback.reset();
    }
  }
  // A stream sees its closed flag within its next wait slice; a parked
  // connection sees its channel gone. An ask sees the stop at once.
  if (engine_->host) engine_->host->stream_threads.join_all();
  threads_->asks.join_all();
  if (callback) callback->join();
}

EngineCounters EngineHandle::counters() const {
  std::lock_guard l(engine_->engine_mu);
  const auto& s = engine_->state;
  return {s.reentrant_passes, s.inbox_passes, s.streams.size(), s.stream_threads.size()};
}

std::pair<std::string, bool> EngineHandle::country_code(std::string_view fallback) const {
  std::optional<std::string> winner;
  {
    std::lock_guard l(engine_->engine_mu);
    if (engine_->state.core && !engine_->state.stop) winner = engine_->state.core->winner_country();
  }
  // A winner that reported no country leaves the fallback in force.
  if (winner && winner->empty()) winner.reset();
  return access::engine_country_code(winner, fallback);
}

}  // namespace qorv::accesshost
