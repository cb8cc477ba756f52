// The engine core's request back-off and answer filter: its random
// generator, the delay of every retry, the back-off table per backend host
// role, the watch over host requests whose answers reset it, the ids of the
// core's own requests, the Retry-After of the support report answer, and
// the filter that, after each command, hands the answers of the core's own
// requests to their owners and passes the host's on.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv-access/core.hpp"
#include "qorv-core/splitmix64.hpp"

namespace qorv::access {

// Every draw of the core (back-off, report jitter, edge timer) takes the
// next output of its SplitMix64.
using CoreRandom = core::SplitMix64;

struct BackoffPolicy {
  std::int64_t base = 0;
  std::int64_t step = 0;
  std::int64_t cap = 0;
};
inline constexpr BackoffPolicy kBackoffQuick{250, 2000, 60000};
inline constexpr BackoffPolicy kBackoffReport{60000, 60000, 21600000};
inline constexpr BackoffPolicy kBackoffApi{30000, 30000, 570000};

// In [base, base + min(step * 2^n, cap)); n counts earlier attempts.
std::int64_t backoff_delay(const BackoffPolicy& policy, std::uint32_t n, CoreRandom& random);

// The back-off of each backend host role.
class HostBackoff {
 public:
  static constexpr client::BackendRole kReportRole = client::BackendRole::report;
  // `randomised`: the host engine's jittered delays; else the fixed 30 s,
  // 120 s, 600 s of the dial engine for the API-like roles.
  explicit HostBackoff(bool randomised) : randomised_(randomised) {}

  void schedule(client::BackendRole role, std::int64_t now, CoreRandom& random);
  void clear(client::BackendRole role);
  void clear_all() { entries_.clear(); }
  // The time before which the report role waits; 0 when it does not.
  std::int64_t report_due_at() const;
  std::optional<std::int64_t> next_at(client::BackendRole role) const;

 private:
  struct Entry {
    std::uint32_t attempts = 0;
    client::BackendRole role = client::BackendRole::api;
    std::int64_t next_at = 0;
  };
  bool randomised_;
  std::vector<Entry> entries_;  // insertion order, one per role
};

// Host requests whose answers are awaited, by role; at most 64, the
// oldest dropped first.
class AnswerWatch {
 public:
  static constexpr std::size_t kMax = 64;
  void add(std::uint64_t request_id, client::BackendRole role);
  std::optional<client::BackendRole> take(std::uint64_t request_id);

 private:
  std::deque<std::pair<std::uint64_t, client::BackendRole>> entries_;
};

// The core's own request ids have the top bit set; host ids never do.
class OwnRequestIds {
 public:
  static constexpr std::uint64_t kOwnBit = 1ULL << 63;
  std::uint64_t next();
  bool is_own(std::uint64_t id) const { return (id & kOwnBit) != 0 && (id & ~kOwnBit) < seq_; }

 private:
  std::uint64_t seq_ = 0;
};

// The Retry-After of an answer in ms: the first "retry-after" header (any
// case), a signed decimal clamped to 0 .. 3600 s; 0 when absent or unreadable.
std::int64_t retry_after_ms(const std::vector<std::pair<std::string, std::string>>& headers);

// The owners of the core's own requests (the report outboxes).
class OwnAnswers {
 public:
  virtual ~OwnAnswers() = default;
  // The route report batch in flight, if any.
  virtual std::optional<std::uint64_t> batch_in_flight() const = 0;
  virtual void batch_answer(const AnswerNotice& answer, std::int64_t now) = 0;
  // Whether the support report upload in flight has this id.
  virtual bool upload_in_flight(std::uint64_t id) const = 0;
  virtual void upload_answer(const AnswerNotice& answer, std::int64_t now) = 0;
  // A host answer came: the waiting upload may go sooner.
  virtual void hurry_upload(std::int64_t now) = 0;
};

struct AnswerFilter {
  HostBackoff& backoff;
  AnswerWatch& watch;
  const OwnRequestIds& own;
  CoreRandom& random;
  OwnAnswers& owners;

  // Goes over the effects queued from `start` on: the answers to the
  // core's own requests go to their owners (or are dropped); a host
  // request's answer updates its role's back-off and stays queued. The
  // order of what stays is kept.
  void run(std::deque<EngineEffect>& queue, std::size_t start, std::int64_t now);
};

}  // namespace qorv::access
