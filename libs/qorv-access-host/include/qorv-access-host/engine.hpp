// The host of the backend access engine: it gives the engine core (a state
// machine without I/O) a lock, threads, a command inbox and a channel to
// the service's callback, and performs the effects the core leaves.
//
// Two kinds of engine are started from the same code:
// - a dial engine: with an EngineDialer (the service's own way of running
//   one backend exchange), 7 pool workers and the timer thread;
// - a host engine: with an EngineHostContext and a HostCallback, no pool
//   workers, the timer thread and the callback thread; its exchanges and
//   streams run on stream threads given by its StreamRunner.
//
// Every driver pass runs under the engine lock; a command submitted from
// inside the host callback is queued and driven right after the callback
// returns, on the callback thread, so the engine is never re-entered.
// Engine times are milliseconds of the boot clock of the given core::Clock
// (CLOCK_BOOTTIME), so a suspend counts as elapsed time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "qorv-core/channel.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-access-host/net.hpp"
#include "qorv-access-host/tls_config.hpp"
#include "qorv-access/core.hpp"
#include "qorv-access/dns/race.hpp"
#include "qorv-transport/host_cache.hpp"

namespace qorv::accesshost {

enum class EngineError : std::uint8_t {
  thread_start,  // a pool worker, the timer or the callback thread could not start
};

// Runs one backend exchange within `remaining`; an error is an exchange
// error kind.
class EngineDialer {
 public:
  virtual ~EngineDialer() = default;
  virtual std::expected<access::HttpAnswer, access::ExchangeError> exchange(const access::DialRoute& route,
                                                                          const access::EngineRequest& request,
                                                                          std::chrono::milliseconds remaining) = 0;
};

// Stores (or, with `discard`, forgets) the memory text of a slot.
class EngineObserver {
 public:
  virtual ~EngineObserver() = default;
  virtual void persist(std::uint8_t slot, bool discard, const std::optional<std::string>& text) = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// A TCP connection the resolver opened, and the address it reached.
struct RaceConnection {
  std::unique_ptr<TimedStream> stream;
  core::SocketAddress peer;
};

// The host engine's resolver (the DNS lanes).
class EngineResolver {
 public:
  virtual ~EngineResolver() = default;
  // Resolves `host` (an address literal is used as it is) and opens a TCP
  // connection to `port` by `deadline`; `cancel`, when given, ends it early.
  virtual std::expected<RaceConnection, access::dns::ConnectFailure> connect(
      const std::string& host, std::uint16_t port, SteadyTime deadline, const std::atomic<bool>* cancel) = 0;
  virtual void network_event(const access::NetworkEvent& event) = 0;
  virtual void set_hints(const access::ResolverHints& hints) = 0;
  virtual void report_address(const std::string& host, const core::IpAddress& address, bool worked) = 0;
};

struct EngineHostContext {
  EngineTls tls;
  std::shared_ptr<EngineResolver> resolver;
  std::mutex cache_mu;
  transport::HostCache cache;     // under cache_mu
  std::atomic<bool> resolving{false};
  // The stream threads of stream_runner(); the engine's stop joins them
  // after it closed their streams.
  core::ThreadGroup stream_threads;
  // The wall clock of the ECH memory's times (Unix seconds).
  const core::Clock* clock = &core::Clock::system();
};

std::shared_ptr<EngineHostContext> backend_engine_host_new(std::shared_ptr<EngineResolver> resolver, EngineTls tls);

using HostCallback = std::function<void(const access::HostEvent&)>;
using DeadlineObserver = std::function<void(std::int64_t deadline_ms)>;

class BackendEngine;
struct StreamTask;

// A stream's side of the engine, handed to the stream runner: its queue of
// outgoing buffers, its closed flag, and the way back to the core.
class StreamLink {
 public:
  StreamLink(std::weak_ptr<BackendEngine> engine, std::uint64_t id, std::shared_ptr<void> slot);
  std::uint64_t id() const { return id_; }
  // True once the engine closed the stream (or stopped).
  bool closed() const;
  const std::atomic<bool>& closed_flag() const;
  // A parked connection gives up waiting: the engine forgets it.
  void unpark();
  // The core's ECH gate of the current network (failures, hold in Unix
  // seconds); and the host's count after an ECH outcome, for the core to keep.
  std::pair<std::uint32_t, std::int64_t> ech_gate() const;
  void report_ech(std::uint32_t failures, std::int64_t hold_until);
  // The oldest queued outgoing buffer.
  std::optional<std::string> take_outgoing();
  // Hands an event to the core; `ends` removes the stream first. False when
  // the core no longer knows the stream, or (an event that does not end it)
  // closed it in answer: the caller then ends quietly.
  bool deliver(access::StreamEvent event, bool ends);
  // Hands the final answer of a connection that stays open: the stream
  // ends, and the connection waits on `next` for a request that reuses it.
  // False when the core no longer knew the stream.
  bool deliver_and_park(access::StreamEvent answer, core::Sender<StreamTask> next);

 private:
  std::weak_ptr<BackendEngine> engine_;
  std::uint64_t id_;
  std::shared_ptr<void> slot_;
};

// What a stream thread is started with.
struct StreamTask {
  access::OpenStreamAction action;
  std::int64_t deadline_ms = 0;
  StreamLink link;
};
// Starts the stream's thread; an error means it could not start.
using StreamRunner = std::function<std::expected<void, std::error_code>(StreamTask)>;

struct EngineStart {
  std::unique_ptr<access::EngineCore> core;
  std::unique_ptr<EngineDialer> dialer;         // the dial engine
  std::shared_ptr<EngineObserver> observer;
  std::shared_ptr<EngineHostContext> host;      // the host engine
  HostCallback callback;                        // with `host`
  DeadlineObserver deadline_observer;           // optional
  StreamRunner streams;                         // empty: streams are refused
  const core::Clock* clock = &core::Clock::system();
};

struct EngineCounters {
  std::uint64_t reentrant_passes = 0;
  std::uint64_t inbox_passes = 0;
  std::size_t streams = 0;
  std::size_t parked = 0;
};

class EngineHandle {
 public:
  static constexpr std::size_t kPoolWorkers = 7;

  // Starts the threads; when one cannot start, those already started are
  // stopped again and the error is returned.
  static std::expected<std::shared_ptr<EngineHandle>, EngineError> start(EngineStart start);
  ~EngineHandle();
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  // The next request id (ids start at 1).
  std::uint64_t take_request_id() { return next_request_id_.fetch_add(1); }
  // Drives the command in place, or queues it when called from inside the
  // host callback.
  void submit(access::EngineCommand command);
  // The resolver first; a kind-2 change also clears the host cache. Then
  // command 13.
  void network_changed(const access::NetworkEvent& event);
  // Asks for one exchange and waits for the core's answer, which comes by
  // the deadline (now + timeout). An engine that stops first answers with
  // an error of code 0.
  access::AnswerNotice request(access::EngineRequest request, std::uint32_t timeout_ms);
  // The same without waiting: `done` is called exactly once, on a thread of
  // its own, with the answer (or the stop error). False, and `done` never
  // called, when the engine has stopped or no thread could start. Once
  // `cancel` is raised (noticed within 100 ms) the request leaves the
  // core's table, is not sent after that, and `done` gets an error of code 0.
  bool request_async(access::EngineRequest request, std::uint32_t timeout_ms,
                     std::function<void(access::AnswerNotice)> done);
  bool request_async(access::EngineRequest request, std::uint32_t timeout_ms,
                     std::shared_ptr<const std::atomic<bool>> cancel, std::function<void(access::AnswerNotice)> done);
  // Stops the threads (also run by the destructor).
  void stop();

  std::int64_t now_ms() const;
  EngineCounters counters() const;
  // The country the engine observed for the device (the race winner's),
  // upper-cased, and true; else the upper-cased fallback and false.
  std::pair<std::string, bool> country_code(std::string_view fallback) const;

 private:
  explicit EngineHandle(std::shared_ptr<BackendEngine> engine);
  struct Threads;
  std::shared_ptr<BackendEngine> engine_;
  std::atomic<std::uint64_t> next_request_id_{1};
  std::unique_ptr<Threads> threads_;
};

}  // namespace qorv::accesshost
