// The table of backend requests (at most 16): the host's, handed in with
// RequestCommand, and the core's own (the outboxes'). Each waits for a route,
// goes out over the one the race picks, may go again over another after a
// failure, and ends with an answer notice: the backend's answer, or an error
// when it fails for good or runs out of time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_core/common.hpp"
#include "access_core/exchanges.hpp"
#include "access_core/parked_connections.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

// What becomes of a timed-out request when its exchange ends without an answer.
enum class LateRule : std::uint8_t {
  fail_as_timeout,  // it fails as a time-out
  requeue,          // it waits again at its old place (the network changed under it)
};

// How requests go out, from the race's modes.
enum class SendMode : std::uint8_t {
  with_memory,     // the memory is on: a failed request goes again
  without_memory,  // the memory is off
  front_fallback,  // the memory is off in front-fallback mode: requests go one at a time, each with an answer
                   // deadline of its own
};

struct ApiRequest {
  std::optional<AccessRoute> route;
  std::optional<DialRoute> dial;
  EngineRequest request;
  std::uint64_t generation = 0;
  bool retry_on_failure = false;
  bool winner_check = false;
  std::vector<std::pair<DialRoute, std::int64_t>> failures;
  std::vector<AccessRoute> tried_routes;
  RaceTally tally;
  enum class State : std::uint8_t { queued, sent, timed_out } state = State::queued;
  LateRule late_rule = LateRule::fail_as_timeout;
  std::uint64_t exchange_id = 0;
  std::uint64_t request_id = 0;
  std::int64_t answer_deadline = 0;
  std::int64_t send_deadline = kCoreNever;
  std::int64_t sent_at = 0;
  client::ApiEndpoint endpoint = client::not_backend;
  std::string host;
};

class RequestTable {
 public:
  static constexpr std::size_t kMaxRequests = 16;
  static constexpr std::int64_t kDialFailureMemoryMs = 3000;

  RequestTable(bool own_network, Race& race, Exchanges& exchanges, EffectQueue& effects)
      : own_network_(own_network), race_(race), exchanges_(exchanges), effects_(effects) {}

  // Takes a request with its answer deadline (core time); one the table
  // cannot take is answered with an error at once.
  void admit(std::uint64_t id, EngineRequest request, std::int64_t deadline);
  void cancel(std::uint64_t request_id);
  // Fails the requests whose answer deadline passed.
  void expire(std::int64_t now);
  // Calls off the exchanges that outlived their send deadline.
  void send_timeouts(std::int64_t now);
  // Sends what waits over the route the race picks; `network_applied`
  // without a network holds everything back.
  void dispatch(std::int64_t now, bool network_applied);
  // An exchange's result; the endpoint of a request the backend answered.
  std::optional<client::ApiEndpoint> on_answer(std::uint64_t id, const ExchangeResult& answer, std::int64_t now,
                                               bool elsewhere);

  // A request waits for the race (a backend API request not sent yet).
  bool api_work_waiting() const;
  // A request that wants a fresh route waits.
  bool fresh_route_waiting() const;
  // Failures the race saw count for every request still waiting.
  void tally(const std::vector<std::pair<AccessRoute::Kind, ExchangeErrorKind>>& failures);
  // The host request whose exchange is this stream, when it was sent.
  std::optional<std::uint64_t> sent_request(std::uint64_t stream) const;
  // The stream's request never went out: it waits again.
  void requeue(std::uint64_t stream);
  // The connection of the request answered on this stream, when it may be kept.
  std::optional<ParkedConnection> parkable(std::uint64_t stream, bool country_listed, std::int64_t now) const;
  // After a network change, requests of the old network that can go again are sent again.
  void resend_after_network_change();
  void clear_failed_routes() { failed_routes_.clear(); }
  void deadlines(EarliestDeadline& earliest) const;

 private:
  void fail(const ApiRequest& e, client::ClientReasonCode code);
  void remove_at(std::size_t i);
  SendMode send_mode() const;
  std::pair<AccessRoute, std::optional<DialRoute>> route_for_request(const std::string& host, AccessRoute route,
                                                                     std::optional<DialRoute> dial) const;
  void send_one(ApiRequest& e, std::int64_t now, SendMode mode, const std::optional<RaceWinner>& winner);
  void winner_check(const AccessRoute& route);
  void request_failed(ApiRequest e, ExchangeErrorKind kind, std::int64_t now, bool elsewhere = false);

  bool own_network_;
  Race& race_;
  Exchanges& exchanges_;
  EffectQueue& effects_;
  std::vector<ApiRequest> requests_;
  // Routes that failed for a backend host on this network.
  std::vector<std::pair<AccessRoute, std::string>> failed_routes_;
};

}  // namespace qorv::access
