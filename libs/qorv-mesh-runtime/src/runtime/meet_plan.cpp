/*
 * Decides which meet hosts to connect to, on top of the connection choice held in choice_. welcome
 * stores the candidates, and each connection id is mapped to its host until the connection closes.
 * When meets are kept open, choice_ rebuilds over all candidates. Otherwise a single home meet
 * rotates through the candidates, one step each time the home connection closes. want_home chases
 * one named host for up to 30 seconds, and next_deadline tells the caller when choose should run
 * again.
 */
#include "qorv-mesh-runtime/runtime/meet_plan.hpp"

#include <algorithm>
#include <utility>

namespace qorv::mesh {

namespace {

// How long, in milliseconds, a wanted home is chased before it is given up.
constexpr std::int64_t kHomeWantedMs = 30000;

meet::MeetTarget target_of(const MeetHost& h) {
  return {std::string(h.host_id.str()), std::string(h.direct_url.str()), std::string(h.meet_cdn_url.str()),
          h.server_box_pub.bytes};
}

}  // namespace

// New candidates force a rebuild on the next choose and restart the rotation at the first one.
void MeetPlan::welcome(std::vector<MeetHost> candidates) {
  candidates_ = std::move(candidates);
  rebuild_ = true;
  home_rotation_ = 0;
}

const MeetHost* MeetPlan::candidate(std::string_view host_id) const {
  auto it = std::find_if(candidates_.begin(), candidates_.end(),
                         [&](const MeetHost& h) { return h.host_id.str() == host_id; });
  return it == candidates_.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> MeetPlan::connect(const MeetHost& host, bool have_ticket, std::int64_t now_ms) {
  auto conn = choice_.connect(target_of(host), have_ticket, now_ms);
  // try_emplace keeps the first host recorded for a connection id.
  if (conn) hosts_.try_emplace(*conn, host);
  return conn;
}

const MeetHost* MeetPlan::host_of(std::uint32_t conn) const {
  auto it = hosts_.find(conn);
  return it == hosts_.end() ? nullptr : &it->second;
}

void MeetPlan::closed(std::uint32_t conn, bool failed, bool keeps_meets, std::int64_t now_ms) {
  if (auto host = hosts_.find(conn); host != hosts_.end()) {
    // Only the current home's close advances the rotation, and only in rotation mode.
    if (!keeps_meets && choice_.home_meet() == host->second.host_id.str()) ++home_rotation_;
    hosts_.erase(host);
  }
  choice_.drop(conn, failed, now_ms);
}

bool MeetPlan::choose(bool sync_up, bool stopped, bool keeps_meets, const MeetSessions& sessions,
                      std::int64_t now_ms) {
  bool home_changed = false;
  if (!candidates_.empty() && sync_up && !stopped) {
    if (keeps_meets) {
      const auto& home = choice_.home_meet();
      const bool home_open = home && choice_.connection_of(*home);
      // A rebuild happens on new candidates, or when the home is not open and no attempt is
      // pending.
      if (rebuild_ || (!home_open && choice_.attempts().empty())) {
        rebuild_ = false;
        std::vector<meet::MeetTarget> targets;
        for (const auto& h : candidates_) targets.push_back(target_of(h));
        choice_.rebuild(targets, sessions.tickets().current(), now_ms);
      }
    } else {
      // The rotation index wraps around the list; for example, with three candidates and rotation
      // 4, the second candidate becomes home.
      const auto& pick = candidates_[home_rotation_ % candidates_.size()];
      if (choice_.home_meet() != pick.host_id.str()) {
        choice_.set_home_meet(std::string(pick.host_id.str()));
        home_changed = true;
      }
    }
  }
  // Runs even when choose skipped everything above, so a wanted home is still chased or expired.
  keep_wanted(sync_up, sessions, now_ms);
  if (choice_.pick_home(now_ms)) home_changed = true;
  return home_changed;
}

void MeetPlan::want_home(const HostId& host_id, bool have_ticket, std::int64_t now_ms) {
  const MeetHost* host = candidate(host_id.str());
  if (host == nullptr) return;
  // The host's backoff is cleared so the connect below can try at once.
  wanted_home_ = WantedHome{std::string(host_id.str()), now_ms + kHomeWantedMs};
  choice_.forget_backoff(wanted_home_->host);
  (void)connect(*host, have_ticket, now_ms);
}

void MeetPlan::keep_wanted(bool sync_up, const MeetSessions& sessions, std::int64_t now_ms) {
  if (!sync_up || !wanted_home_) return;
  if (now_ms >= wanted_home_->until) {
    wanted_home_.reset();
    return;
  }
  if (auto conn = choice_.connection_of(wanted_home_->host)) {
    // Once its session is up, the host is no longer chased; while the connection exists but is not
    // up, no second connect is made.
    if (sessions.up(*conn)) wanted_home_.reset();
    return;
  }
  if (const MeetHost* host = candidate(wanted_home_->host)) (void)connect(*host, sessions.tickets().current(), now_ms);
}

std::optional<std::int64_t> MeetPlan::next_deadline(bool keeps_open, std::int64_t now_ms) const {
  std::optional<std::int64_t> best;
  auto keep_min = [&](std::int64_t t) {
    if (!best || t < *best) best = t;
  };
  // A meet that is still wanted opens again when its host's backoff ends.
  if (keeps_open) {
    for (const auto& h : candidates_) {
      const std::string id(h.host_id.str());
      if (choice_.connection_of(id)) continue;
      // Only retries still in the future count; a retry time already past adds nothing.
      if (auto retry = choice_.retry_at(id); retry && *retry > now_ms) keep_min(*retry);
    }
  }
  if (wanted_home_) {
    keep_min(wanted_home_->until);
    if (!choice_.connection_of(wanted_home_->host)) {
      if (auto retry = choice_.retry_at(wanted_home_->host); retry && *retry > now_ms) keep_min(*retry);
    }
  }
  return best;
}

}  // namespace qorv::mesh
