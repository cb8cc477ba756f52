/*
 * Tracks the meet connections under nonzero counter ids, at most one per host through by_host_,
 * and queues Open, Close and Accept actions that the owner collects with take_actions(). connect()
 * opens a connection only with a ticket and outside the host's backoff window. drop() removes a
 * connection along with its host entry, its peer bindings and its attempt slot; on failure it also
 * pushes the host's retry time later, using the injected random source. rebuild() fills the
 * attempt list, and pick_home() later keeps the first ready attempt and closes the unbound rest.
 * The last accept list is cached, so only ready connections receive it, and only when it changes.
 */
#include "quorvane-meet/choice.hpp"

#include <algorithm>
#include <limits>

#include "qorv-core/clock.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::meet {

namespace {
constexpr const char* kTarget = "qorv::net::link";
using core::saturating_add;
}  // namespace

std::int64_t backoff_delay_ms(std::uint32_t failures, std::uint32_t r) {
  std::int64_t k = 60;
  // Failures 0 and 33 or more fall through to k = 60; the cap is already reached at 7 failures (64
  // becomes 60). Example: 3 failures gives k = 4, so 3200 ms plus r mod 1601, which is 3200 to
  // 4800 ms.
  if (failures >= 1 && failures < 33) k = std::min<std::int64_t>(std::int64_t{1} << (failures - 1), 60);
  return k * 800 + static_cast<std::int64_t>(r % static_cast<std::uint64_t>(k * 400 + 1));
}

std::optional<std::uint32_t> MeetChoice::connect(const MeetTarget& host, bool have_ticket, std::int64_t now) {
  // An existing connection is returned even without a ticket or during backoff, so repeated calls
  // never open a second one for the host.
  if (auto it = by_host_.find(host.host_id); it != by_host_.end()) return it->second;
  if (!have_ticket) return std::nullopt;
  if (auto b = backoff_.find(host.host_id); b != backoff_.end() && now < b->second.retry_at) return std::nullopt;
  const std::uint32_t id = next_id_;
  // Wraps from the largest value back to 1, so 0 is never handed out.
  next_id_ = next_id_ == std::numeric_limits<std::uint32_t>::max() ? 1 : next_id_ + 1;
  by_host_[host.host_id] = id;
  conns_[id] = Conn{host, now, false};
  // Only queued here; the owner carries out the Open and later reports back through mark_ready()
  // or drop().
  actions_.emplace_back(std::in_place_type<action::Open>, id, host);
  return id;
}

bool MeetChoice::drop(std::uint32_t conn, bool failed, std::int64_t now) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return false;
  // Copied because the Conn it lives in is erased on the next line.
  const std::string host_id = it->second.host.host_id;
  conns_.erase(it);
  // Removes the host entry only while it still points at this connection.
  if (auto h = by_host_.find(host_id); h != by_host_.end() && h->second == conn) by_host_.erase(h);
  std::erase_if(bindings_, [&](const auto& b) { return b.second == conn; });
  std::erase(attempts_, conn);
  if (failed) {
    auto& b = backoff_[host_id];
    if (b.failures < std::numeric_limits<std::uint32_t>::max()) ++b.failures;
    // Without a random source the jitter is 0. saturating_add keeps a large `now` from
    // overflowing.
    b.retry_at = saturating_add(now, backoff_delay_ms(b.failures, random_ ? random_() : 0));
  }
  return true;
}

void MeetChoice::close(std::uint32_t conn, std::int64_t now) {
  // An unknown connection queues nothing, so closing twice yields one Close.
  if (drop(conn, false, now)) actions_.emplace_back(std::in_place_type<action::Close>, conn);
}

void MeetChoice::mark_ready(std::uint32_t conn) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  it->second.ready = true;
  // A connection that comes up after the list was handed out gets it too.
  if (accept_) actions_.emplace_back(std::in_place_type<action::Accept>, conn, *accept_);
}

// Replaces the attempt list outright; earlier attempts missing from the new list are not closed
// here.
void MeetChoice::rebuild(const std::vector<MeetTarget>& candidates, bool have_ticket, std::int64_t now) {
  std::vector<std::uint32_t> next;
  for (const auto& c : candidates) {
    if (auto id = connect(c, have_ticket, now)) next.push_back(*id);
  }
  attempts_ = std::move(next);
}

bool MeetChoice::pick_home(std::int64_t now) {
  auto ready = std::find_if(attempts_.begin(), attempts_.end(), [&](std::uint32_t id) {
    auto it = conns_.find(id);
    return it != conns_.end() && it->second.ready;
  });
  if (ready == attempts_.end()) return false;
  const std::uint32_t picked = *ready;
  // Detaches the list before closing, because close() erases from attempts_; after a pick the
  // attempt list is empty.
  auto others = std::exchange(attempts_, {});
  for (std::uint32_t id : others) {
    if (id == picked) continue;
    const bool bound = std::any_of(bindings_.begin(), bindings_.end(), [&](const auto& b) { return b.second == id; });
    // A bound attempt stays open but leaves the attempt list.
    if (!bound) close(id, now);
  }
  const std::string& host = conns_.at(picked).host.host_id;
  // Re-picking the same host returns false, even though other attempts may have just been closed.
  if (home_ == host) return false;
  home_ = host;
  QORV_INFO(kTarget, "mesh: home meet set", {"host", host}, {"conn", picked});
  return true;
}

std::optional<std::uint32_t> MeetChoice::binding(const Key32& peer) const {
  auto it = bindings_.find(peer);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

void MeetChoice::set_accept_list(std::vector<Key32> ids) {
  // Recomputed on every call: 130 ids give an overflow of 2 and keep the first 128.
  overflow_ = ids.size() > kMaxAcceptIds ? ids.size() - kMaxAcceptIds : 0;
  if (ids.size() > kMaxAcceptIds) ids.resize(kMaxAcceptIds);
  // Compared after the cut, so a change past the 128th id counts as no change.
  if (accept_ && *accept_ == ids) return;
  for (const auto& [id, c] : conns_) {
    if (c.ready) actions_.emplace_back(std::in_place_type<action::Accept>, id, ids);
  }
  accept_ = std::move(ids);
}

std::optional<std::uint32_t> MeetChoice::connection_of(const std::string& host_id) const {
  auto it = by_host_.find(host_id);
  if (it == by_host_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> MeetChoice::retry_at(const std::string& host_id) const {
  auto it = backoff_.find(host_id);
  if (it == backoff_.end()) return std::nullopt;
  return it->second.retry_at;
}

}  // namespace qorv::meet
