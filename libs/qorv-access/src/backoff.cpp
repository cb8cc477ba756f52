/*
 * Computes retry delays for backend roles and applies them as answers pass through. backoff_delay
 * adds random jitter to a base, drawn from a span that doubles per attempt up to the policy's cap.
 * HostBackoff keeps one entry per role with its attempt count and next allowed time. AnswerWatch
 * remembers the role of each watched host request, so AnswerFilter can schedule or clear that
 * role's backoff when the answer arrives. AnswerFilter also takes answers to the core's own
 * requests out of the effect queue and hands them to the batch and upload owners.
 */
#include "qorv-access/backoff.hpp"

#include <algorithm>
#include <limits>

#include "qorv-core/text.hpp"
#include "qorv-proto/reason_code.hpp"

namespace qorv::access {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kFixedDelays[] = {30000, 120000, 600000};

// For non-negative b, a sum past the int64 maximum saturates to it.
std::int64_t capped_add(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }

// The session and sync hosts back off quickly.
bool quick_role(client::BackendRole role) {
  return role == client::BackendRole::session || role == client::BackendRole::sync;
}

const BackoffPolicy& policy_of_role(client::BackendRole role) {
  if (quick_role(role)) return kBackoffQuick;
  if (role == HostBackoff::kReportRole) return kBackoffReport;
  return kBackoffApi;
}

}  // namespace

std::int64_t backoff_delay(const BackoffPolicy& policy, std::uint32_t n, CoreRandom& random) {
  // The shift is capped at 30, and a step that would overflow saturates. With step=1000 and n=3,
  // grown=8000; span is then min(grown, cap), raised to at least 0.
  const unsigned shift = std::min<std::uint32_t>(n, 30);
  const std::int64_t grown = policy.step > (kMax >> shift) ? kMax : policy.step << shift;
  const auto span = static_cast<unsigned __int128>(std::max<std::int64_t>(0, std::min(grown, policy.cap)));
  // The 128-bit product scales next() as a fraction of 2^64: with span 8000 and a draw of 2^63 the
  // jitter is 4000, giving a delay of base+4000.
  const auto jitter = static_cast<std::int64_t>((span * random.next()) >> 64);
  return capped_add(policy.base, jitter);
}

void HostBackoff::schedule(client::BackendRole role, std::int64_t now, CoreRandom& random) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.role == role; });
  const std::uint32_t attempts = it == entries_.end() ? 0 : it->attempts;
  // When not randomised, ordinary roles use the fixed table of 30 s, 2 min and 10 min, and every
  // attempt from the third on stays at 10 min. A role's first schedule uses attempts=0 (30 s) and
  // stores the entry with attempts=1.
  const bool fixed = !randomised_ && !quick_role(role) && role != kReportRole;
  const std::int64_t delay =
      fixed ? kFixedDelays[std::min<std::uint32_t>(attempts, 2)] : backoff_delay(policy_of_role(role), attempts, random);
  const std::int64_t next_at = capped_add(now, delay);
  if (it == entries_.end()) {
    entries_.push_back(Entry{1, role, next_at});
  } else {
    // The attempt count saturates instead of wrapping.
    if (it->attempts != std::numeric_limits<std::uint32_t>::max()) ++it->attempts;
    it->next_at = next_at;
  }
}

void HostBackoff::clear(client::BackendRole role) {
  std::erase_if(entries_, [&](const Entry& e) { return e.role == role; });
}

// Returns 0 when no report backoff is pending.
std::int64_t HostBackoff::report_due_at() const { return next_at(kReportRole).value_or(0); }

std::optional<std::int64_t> HostBackoff::next_at(client::BackendRole role) const {
  for (const auto& e : entries_)
    if (e.role == role) return e.next_at;
  return std::nullopt;
}

void AnswerWatch::add(std::uint64_t request_id, client::BackendRole role) {
  // Once entries_ reaches kMax, the oldest entry is dropped to make room.
  if (entries_.size() >= kMax) entries_.pop_front();
  entries_.emplace_back(request_id, role);
}

std::optional<client::BackendRole> AnswerWatch::take(std::uint64_t request_id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == request_id; });
  if (it == entries_.end()) return std::nullopt;
  const auto role = it->second;
  entries_.erase(it);
  return role;
}

std::uint64_t OwnRequestIds::next() {
  const std::uint64_t id = seq_ | kOwnBit;
  // Masking keeps the counter out of kOwnBit, so it wraps to zero instead of carrying into the own
  // bit.
  seq_ = (seq_ + 1) & ~kOwnBit;
  return id;
}

// The first Retry-After header, matched case-insensitively, decides the value. Anything that is
// not a plain number, such as an HTTP date, gives 0. Seconds are clamped to the range 0 to 3600,
// so "120" gives 120000 ms and "9000" gives 3600000 ms.
std::int64_t retry_after_ms(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (core::ascii_lower(name) != "retry-after") continue;
    const auto seconds = core::parse_decimal_i64(core::trim(value));
    if (!seconds) return 0;
    return std::clamp<std::int64_t>(*seconds, 0, 3600) * 1000;
  }
  return 0;
}

void AnswerFilter::run(std::deque<EngineEffect>& queue, std::size_t start, std::int64_t now) {
  if (queue.size() <= start) return;
  // Only effects from start onward are examined. They are moved out and then put back in order,
  // except for the answers this filter consumes.
  std::deque<EngineEffect> pass(std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(start)),
                                std::make_move_iterator(queue.end()));
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(start), queue.end());
  for (auto& effect : pass) {
    auto* answer = std::get_if<AnswerNotice>(&effect);
    if (!answer) {
      queue.push_back(std::move(effect));
      continue;
    }
    if (owners.batch_in_flight() == answer->id) {
      owners.batch_answer(*answer, now);
      continue;
    }
    // Answers to host requests always pass through, and watched ones first update their role's
    // backoff.
    if (!own.is_own(answer->id)) {
      if (auto role = watch.take(answer->id)) {
        if (const auto* error = std::get_if<AnswerError>(&answer->result)) {
          // An internal reason code does not extend the backoff, while a success clears it and
          // hurries the upload.
          if (error->reason != static_cast<std::uint8_t>(proto::ReasonCode::CpInternal))
            backoff.schedule(*role, now, random);
        } else {
          backoff.clear(*role);
          owners.hurry_upload(now);
        }
      }
      queue.push_back(std::move(effect));
      continue;
    }
    // Answers to the core's own requests are not put back into the queue; only upload answers
    // reach an owner.
    if (owners.upload_in_flight(answer->id)) owners.upload_answer(*answer, now);
  }
}

}  // namespace qorv::access
