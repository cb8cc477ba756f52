// The access edges of the host engine: the list saved earlier (kEdgesSlot),
// refreshed now and then through the host (kEdgesWantedNotice asks it to fetch them,
// the answer comes back as a request of endpoint 37), and handed out again
// when it changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access_core/common.hpp"
#include "qorv-client/lookups.hpp"
#include "qorv-access/backoff.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

class AccessEdges {
 public:
  AccessEdges(Race& race, CoreRandom& random, EffectQueue& effects) : race_(race), random_(random), effects_(effects) {}

  // The saved list, when it reads and names any edge.
  void restore(const std::string& text);
  // The first fetch comes a minute or so after the start.
  void schedule_first(std::int64_t built_at);
  // The answer of an edges request.
  void answer(const HttpAnswer& answer, std::int64_t now);
  // Asks the host for fresh edges when due and the network can be used.
  void timer(std::int64_t now, bool network_applied);
  // The persist action of a changed list.
  std::optional<PersistAction> take_persist();
  void deadlines(EarliestDeadline& earliest, bool network_applied) const;
  const std::vector<client::AccessEdge>& edges() const { return edges_; }
  // Counts the edges answers that read: each changes the resolver hints.
  std::uint64_t generation() const { return generation_; }

 private:
  std::int64_t draw_below(std::int64_t bound);

  Race& race_;
  CoreRandom& random_;
  EffectQueue& effects_;
  std::vector<client::AccessEdge> edges_;
  std::optional<std::string> changed_text_;
  std::int64_t next_fetch_ = kCoreNever;
  std::uint64_t generation_ = 0;
};

}  // namespace qorv::access
