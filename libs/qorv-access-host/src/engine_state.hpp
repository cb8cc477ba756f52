// The shared state of one engine: what every thread of it (pool workers,
// the timer, the callback thread, stream threads, callers) reaches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qorv-core/channel.hpp"
#include "qorv-access-host/engine.hpp"

namespace qorv::accesshost {

struct StreamSlot {
  std::mutex mu;
  std::deque<std::string> queue;  // under mu
  std::atomic<bool> closed{false};
};

struct EngineJob {
  bool stop = false;
  access::HttpRequestAction action;
  std::int64_t queued_ms = 0;
};

// Everything under the engine lock.
struct EngineState {
  std::unique_ptr<access::EngineCore> core;
  std::optional<std::int64_t> last_deadline;
  std::unordered_map<std::uint64_t, access::AnswerNotice> records;
  std::unordered_map<std::uint64_t, access::RouteListNotice> lists;
  std::unordered_set<std::uint64_t> cancelled;
  std::unordered_map<std::uint64_t, std::shared_ptr<StreamSlot>> streams;
  // Connections parked after an answer, waiting for another request.
  std::unordered_map<std::uint64_t, core::Sender<StreamTask>> stream_threads;
  std::unordered_set<std::uint64_t> interest;
  std::uint64_t reentrant_passes = 0;
  std::uint64_t inbox_passes = 0;
  std::uint64_t published_generation = 0;
  bool stop = false;
};

class BackendEngine {
 public:
  std::int64_t now_ms() const;
  void send_event(access::HostEvent event);

  bool has_callback = false;
  std::mutex callback_mu;
  core::Sender<access::HostEvent> callback_sender;  // under callback_mu
  core::Sender<EngineJob> job_sender;
  std::shared_ptr<EngineHostContext> host;
  std::shared_ptr<EngineObserver> observer;
  std::weak_ptr<BackendEngine> self_weak;
  std::mutex engine_mu;
  EngineState state;  // under engine_mu
  std::unique_ptr<EngineDialer> dialer;
  std::mutex job_mu;
  core::Receiver<EngineJob> job_receiver;  // under job_mu
  std::mutex inbox_mu;
  std::vector<access::EngineCommand> inbox;  // under inbox_mu
  std::condition_variable timer_wake;        // with engine_mu
  StreamRunner stream_runner;
  const core::Clock* clock = nullptr;
};

// Set on the callback thread while the host callback runs.
extern thread_local bool in_host_callback;

// One driver pass; the caller holds engine_mu.
void drive(BackendEngine& engine, EngineState& state, access::EngineCommand command, std::int64_t now);

// A stream's event for the core; takes engine_mu itself. `parked`: the
// stream's connection now waits for another request on that channel.
bool deliver_stream_event(BackendEngine& engine, std::uint64_t stream, access::StreamEvent event, bool ends,
                          std::optional<core::Sender<StreamTask>> parked = std::nullopt);

}  // namespace qorv::accesshost
