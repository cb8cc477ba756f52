// The exchanges in flight: how a request or a probe goes out (an HTTP
// request action for the dial engine and for exchanges with an answer
// deadline of their own, else a stream of the host engine, on a parked
// connection when one fits), what the core knows of each stream, the answer
// deadlines of front-fallback mode, and how an exchange is called off.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "access_core/catalogue_hints.hpp"
#include "access_core/common.hpp"
#include "access_core/network_facts.hpp"
#include "access_core/parked_connections.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

// What the core knows of one of its streams.
struct StreamMark {
  bool sent = false;
  bool check_peer = false;  // a backend at an address that is not public is not the backend
  std::optional<CloseReason> close_reason;  // set when the core closed it early
  client::ApiEndpoint endpoint = client::not_backend;
  bool probe = false;
};

struct ExchangeSend {
  const DialRoute& dial;
  EngineRequest request;
  std::uint64_t id = 0;
  std::uint32_t timeout_ms = 0;
  bool own_deadline = false;
  client::ApiEndpoint endpoint = client::not_backend;
  bool probe = false;
  const std::string& host;
};

class Exchanges {
 public:
  struct Links {
    bool own_network = false;
    const Race& race;
    const CatalogueHints& catalogue;
    const NetworkFacts& facts;
    ParkedConnections& parking;
    EffectQueue& effects;
  };
  explicit Exchanges(Links links) : links_(links) {}

  void send(ExchangeSend send, std::int64_t now);
  // Calls an exchange off: a stream is closed, a request action cancelled.
  // One with an answer deadline of its own is left to that deadline.
  void cancel(std::uint64_t id);

  StreamMark* stream(std::uint64_t id);
  void end_stream(std::uint64_t id) { marks_.erase(id); }

  // Front-fallback mode: the exchange's answer is awaited until `deadline`.
  void await_answer(std::uint64_t id, std::int64_t deadline) { own_deadlines_[id] = deadline; }
  bool awaits_answer(std::uint64_t id) const { return own_deadlines_.contains(id); }
  bool any_awaited() const { return !own_deadlines_.empty(); }
  // An exchange awaits its answer, or one that failed early still holds its
  // turn until its deadline.
  bool busy() const { return !own_deadlines_.empty() || !failed_deadlines_.empty(); }
  void answered(std::uint64_t id, const ExchangeResult& answer, std::int64_t now);
  void forget_passed(std::int64_t now);
  void deadlines(EarliestDeadline& earliest) const;

 private:
  Links links_;
  std::map<std::uint64_t, StreamMark> marks_;
  std::map<std::uint64_t, std::int64_t> own_deadlines_;
  std::vector<std::int64_t> failed_deadlines_;
};

}  // namespace qorv::access
