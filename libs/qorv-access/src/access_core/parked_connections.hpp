// Connections the backend answered on, kept (at most 4, for up to 30 s) for
// the next request to the same host over the same dial; and the probes sent
// on streams, whose connections may be kept the same way.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "access_core/common.hpp"

namespace qorv::access {

struct ParkedConnection {
  std::string host;
  DialRoute dial;
  std::uint64_t stream = 0;
  std::uint64_t generation = 0;
  std::int64_t at = 0;
};

struct SentProbe {
  std::uint64_t id = 0;
  DialRoute dial;
  std::string host;
  std::uint64_t generation = 0;
};

class ParkedConnections {
 public:
  static constexpr std::size_t kMaxParked = 4;
  static constexpr std::size_t kMaxSentProbes = 8;
  static constexpr std::int64_t kParkedMs = 30000;

  explicit ParkedConnections(EffectQueue& effects) : effects_(effects) {}

  // Keeps the connection; the oldest beyond the limit is closed.
  void park(ParkedConnection connection);
  // A parked connection to the same host over the same dial serves the
  // stream when it waited less than 30 s; an older one is closed.
  void reuse_for(OpenStreamAction& open, const std::string& host, std::int64_t now);
  // Closes the connections of an older race generation or parked too long;
  // `all`: every one.
  void drop(bool all, std::uint64_t generation, std::int64_t now);

  void probe_sent(SentProbe probe);
  std::optional<SentProbe> take_probe(std::uint64_t id);
  void forget_probes() { sent_probes_.clear(); }

  void deadlines(EarliestDeadline& earliest) const;

 private:
  EffectQueue& effects_;
  std::vector<ParkedConnection> parked_;
  std::deque<SentProbe> sent_probes_;
};

}  // namespace qorv::access
