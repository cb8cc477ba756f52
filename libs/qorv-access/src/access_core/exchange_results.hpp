// What comes back from an exchange: a stream's progress and end
// (StreamCommand) and a request action's answer
// (ExchangeAnswerCommand). A result goes to the race
// when it answers one of its probes, else to the request table; a stream
// the backend answered on may be parked, and an upgraded session stream
// stays open.
#pragma once

#include <cstdint>
#include <optional>

#include "access_core/access_edges.hpp"
#include "access_core/common.hpp"
#include "access_core/exchanges.hpp"
#include "access_core/network_facts.hpp"
#include "access_core/parked_connections.hpp"
#include "access_core/request_table.hpp"
#include "access_core/session_streams.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

class ExchangeResults {
 public:
  struct Links {
    bool own_network = false;
    // Streams may reach backend hosts at addresses that are not public.
    bool allow_private_peers = false;
    Race& race;
    Exchanges& exchanges;
    RequestTable& requests;
    SessionStreams& sessions;
    ParkedConnections& parking;
    const NetworkFacts& facts;
    AccessEdges& edges;
    EffectQueue& effects;
  };
  explicit ExchangeResults(Links links) : links_(links) {}

  void stream_event(std::uint64_t stream, const StreamEvent& event, std::int64_t now);
  // `elsewhere`: something that is not the backend answered.
  void answer(std::uint64_t id, const ExchangeResult& answer, std::int64_t now, bool elsewhere = false);

 private:
  void stream_answer(std::uint64_t stream, StreamMark mark, const HttpAnswer& answer, std::int64_t now);
  void stream_closed(std::uint64_t stream, StreamMark mark, CloseReason closed, std::int64_t now);
  bool park(std::uint64_t stream, const HttpAnswer& answer, const std::optional<SentProbe>& probe, std::int64_t now);

  Links links_;
};

}  // namespace qorv::access
