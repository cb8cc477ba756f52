/*
 * Keeps a small list of connections to reuse for a stream to the same host and dial, closing each
 * one it drops through a StreamCloseAction effect, and a bounded list of sent probes looked up by
 * id.
 */
#include "access_core/parked_connections.hpp"

#include <algorithm>

namespace qorv::access {

void ParkedConnections::park(ParkedConnection connection) {
  parked_.push_back(std::move(connection));
  // Connections are kept in arrival order, so the oldest are closed first until at most four
  // remain.
  while (parked_.size() > kMaxParked) {
    effects_.push_back(StreamCloseAction{parked_.front().stream});
    parked_.erase(parked_.begin());
  }
}

void ParkedConnections::reuse_for(OpenStreamAction& open, const std::string& host, std::int64_t now) {
  auto it = std::find_if(parked_.begin(), parked_.end(),
                         [&](const ParkedConnection& p) { return p.host == host && p.dial == open.route; });
  if (it == parked_.end()) return;
  // The match is removed either way; it is reused only if it waited less than 30000 ms, else it is
  // closed.
  const auto taken = *it;
  parked_.erase(it);
  if (now - taken.at < kParkedMs) {
    open.reuse = true;
    open.reuse_stream = taken.stream;
  } else {
    effects_.push_back(StreamCloseAction{taken.stream});
  }
}

void ParkedConnections::drop(bool all, std::uint64_t generation, std::int64_t now) {
  std::erase_if(parked_, [&](const ParkedConnection& p) {
    // A connection is kept only when not closing all, it belongs to the given generation, and it
    // has waited less than 30 s.
    if (!all && p.generation == generation && now - p.at < kParkedMs) return false;
    effects_.push_back(StreamCloseAction{p.stream});
    return true;
  });
}

void ParkedConnections::probe_sent(SentProbe probe) {
  sent_probes_.push_back(std::move(probe));
  // Past eight probes the oldest is forgotten, with no effect queued.
  if (sent_probes_.size() > kMaxSentProbes) sent_probes_.pop_front();
}

std::optional<SentProbe> ParkedConnections::take_probe(std::uint64_t id) {
  auto it = std::find_if(sent_probes_.begin(), sent_probes_.end(), [&](const SentProbe& p) { return p.id == id; });
  if (it == sent_probes_.end()) return std::nullopt;
  auto out = std::move(*it);
  sent_probes_.erase(it);
  return out;
}

void ParkedConnections::deadlines(EarliestDeadline& earliest) const {
  // Each parked connection's expiry time, so that drop can close it when it falls due.
  for (const auto& p : parked_) earliest.take(core::saturating_add(p.at, kParkedMs));
}

}  // namespace qorv::access
