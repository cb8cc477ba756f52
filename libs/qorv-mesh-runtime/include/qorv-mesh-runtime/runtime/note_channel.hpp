// One kind of note this device seals for the other devices (the note with
// its LAN addresses, mapped port and home meet; the live note with its
// reflexive and IPv6 addresses): what went out last, to whom and when, and
// whether it must go out again. The runtime decides what a note holds and
// who gets it; the channel decides whether it is due and numbers it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "qorv-mesh-runtime/messages/records.hpp"

namespace qorv::mesh {

// A recipient: the member and the note key its box is sealed to.
using NoteRecipient = std::pair<MemberId, Key>;

template <class Plain>
class NoteChannel {
 public:
  // Something the note depends on changed: it goes out at the next chance.
  void mark() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // No one to send it to: nothing is owed until something changes again.
  void settle() { dirty_ = false; }

  const std::optional<Plain>& last() const { return last_; }
  const std::optional<std::int64_t>& sent_at() const { return sent_at_; }

  // Whether every recipient got the last note.
  bool sent_to_all(const std::vector<NoteRecipient>& recipients) const {
    return std::all_of(recipients.begin(), recipients.end(), [&](const NoteRecipient& r) {
      return std::find(sent_to_.begin(), sent_to_.end(), r.first) != sent_to_.end();
    });
  }
  // Forgets the members that are no longer recipients: one who comes back
  // gets the note again.
  void keep_only(const std::vector<NoteRecipient>& recipients) {
    std::erase_if(sent_to_, [&](const MemberId& id) {
      return std::none_of(recipients.begin(), recipients.end(), [&](const NoteRecipient& r) { return r.first == id; });
    });
  }
  // Owed, and at least `gap_ms` after the last one.
  bool due(std::int64_t now_ms, std::int64_t gap_ms) const {
    return dirty_ && (!sent_at_ || now_ms - *sent_at_ >= gap_ms);
  }

  // Numbers the next note: one more than the last, and never below the
  // clock, so a restarted device does not fall behind its old notes.
  void stamp(Plain& content, std::int64_t now_ms, std::int64_t server_secs) const {
    const std::uint64_t next = seq_ == std::numeric_limits<std::uint64_t>::max() ? seq_ : seq_ + 1;
    content.seq = std::max(next, static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)));
    content.issued_at = server_secs;
  }
  // The stamped note went out to `recipients` at `now_ms`.
  void sent(Plain content, const std::vector<NoteRecipient>& recipients, std::int64_t now_ms) {
    seq_ = content.seq;
    dirty_ = false;
    sent_at_ = now_ms;
    sent_to_.clear();
    for (const auto& r : recipients) sent_to_.push_back(r.first);
    last_ = std::move(content);
  }

 private:
  bool dirty_ = false;
  std::optional<std::int64_t> sent_at_;
  std::uint64_t seq_ = 0;
  std::optional<Plain> last_;
  std::vector<MemberId> sent_to_;
};

}  // namespace qorv::mesh
