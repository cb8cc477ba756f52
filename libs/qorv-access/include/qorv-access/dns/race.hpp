// The pure parts of a resolve-and-connect race: the order in which a batch
// of addresses is dialled, and when the next connection attempt may start
// (250 ms after the last one, at once when every started attempt has
// failed).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qorv::access::dns {

// Why a race ended without a connection.
enum class ConnectFailure : std::uint8_t {
  no_address = 0,      // nothing to dial (or the deadline came before any attempt)
  failed = 1,          // every attempt failed, or the deadline came after attempts
  refused = 2,         // every attempt failed and one was refused or reset
  cancelled = 9,       // by the caller
  network_changed = 11,
};

// IPv6 first, then the families alternate; the rest of the longer family
// ends the list. Order within a family is kept.
template <typename T, typename IsV6>
std::vector<T> ipv6_first(std::vector<T> batch, IsV6 is_v6) {
  std::vector<T> v6, v4, out;
  for (auto& a : batch) (is_v6(a) ? v6 : v4).push_back(std::move(a));
  for (std::size_t i = 0; i < v6.size() || i < v4.size(); ++i) {
    if (i < v6.size()) out.push_back(std::move(v6[i]));
    if (i < v4.size()) out.push_back(std::move(v4[i]));
  }
  return out;
}

class AttemptSchedule {
 public:
  static constexpr std::int64_t kStaggerMs = 250;

  // Whether an attempt may start now with `queued` addresses waiting.
  bool may_start(std::int64_t now, bool queued) const {
    return queued && (!running() || (next_at_ && now >= *next_at_));
  }
  void started(std::int64_t now) {
    ++started_;
    next_at_ = now + kStaggerMs;
  }
  void failed(bool refused_or_reset) {
    ++finished_;
    refused_ = refused_ || refused_or_reset;
  }
  bool running() const { return started_ > finished_; }
  bool any_started() const { return started_ > 0; }
  std::optional<std::int64_t> next_at() const { return next_at_; }
  // The failure once nothing more can be tried; at the deadline refusals
  // do not count.
  ConnectFailure failure(bool at_deadline) const {
    if (!any_started()) return ConnectFailure::no_address;
    return refused_ && !at_deadline ? ConnectFailure::refused : ConnectFailure::failed;
  }

 private:
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
  bool refused_ = false;
  std::optional<std::int64_t> next_at_;
};

}  // namespace qorv::access::dns
