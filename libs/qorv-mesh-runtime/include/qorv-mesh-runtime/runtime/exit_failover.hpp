// Watching the active own exit: the service's verdicts, the exit's presence
// and the engine's receive times decide when it is gone; then the traffic
// moves to the first usable backup in the map's exit order, or is held until
// the exit comes back. The runtime owns one and hands it a view of its state
// (ExitHost); every call takes the runtime clock in ms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "qorv-mesh-runtime/messages/records.hpp"

namespace qorv::mesh {

inline constexpr std::int64_t kExitSilenceMs = 10000;
inline constexpr std::int64_t kExitRecheckMs = 1000;
inline constexpr std::int64_t kExitQuietMarginMs = 500;
inline constexpr std::int64_t kBackupMinMembershipSecs = 86400;

// What the failover reads of the runtime and asks of it.
class ExitHost {
 public:
  virtual ~ExitHost() = default;
  virtual std::optional<MemberId> active_exit() const = 0;
  virtual std::optional<MemberId> own_member() const = 0;
  virtual const Member* member(const MemberId& id) const = 0;
  virtual const std::vector<MemberId>& exit_order() const = 0;
  virtual std::int64_t server_seconds() const = 0;
  // None while the member's presence was never reported.
  virtual std::optional<bool> online(const MemberId& id) const = 0;
  // When the engine last received from the member (ms), if ever.
  virtual std::optional<std::int64_t> last_receive_ms(const MemberId& id) const = 0;
  // A shared exit is selected and its grant is known.
  virtual bool shared_exit_in_use() const = 0;
  // Moves the engine's exit (ignores a member that does not offer exit).
  virtual void set_active_exit(const std::optional<MemberId>& id) = 0;
  // The whole own-exit selection, the failover record's reset included.
  virtual void select_own_exit(const MemberId& id) = 0;
  virtual void failed_over(const MemberId& exit, const MemberId& backup) = 0;
  virtual void blocked(const MemberId& exit) = 0;
  virtual void view_changed() = 0;
};

class ExitFailover {
 public:
  enum class Verdict : std::uint8_t { working = 0, failing = 1, unconfirmed = 2 };

  // A new selection of `id` (none: cleared): the record starts over.
  void selected(const std::optional<MemberId>& id);
  void reset();

  // The service's health check of the active exit.
  void exit_verdict(ExitHost& host, bool ok, std::int64_t now);
  // A presence message; `healthy` is online and not paused.
  void presence(ExitHost& host, const MemberId& member, bool healthy, std::int64_t now);
  void tick(ExitHost& host, std::int64_t now);
  // After a map or patch was applied.
  void after_map(ExitHost& host, std::int64_t now);

  std::vector<MemberId> backups(const ExitHost& host, const MemberId& exit) const;
  // The traffic waits for `exit` (asked for, but gone and without backup).
  void hold(const MemberId& exit) { held_ = exit; }

  Verdict verdict() const { return verdict_; }
  std::optional<MemberId> held_exit() const { return held_; }
  std::optional<std::int64_t> recheck_at() const { return recheck_at_; }
  std::optional<std::int64_t> silent_since() const { return silent_since_; }
  bool failed(const MemberId& id) const { return failed_.contains(id); }

 private:
  void silence_check(ExitHost& host, std::int64_t now);
  void decide(ExitHost& host, bool presence_gone);
  void resume(ExitHost& host, const MemberId& id);

  Verdict verdict_ = Verdict::unconfirmed;
  std::optional<std::int64_t> recheck_at_;
  std::optional<std::int64_t> silent_since_;
  std::optional<MemberId> last_decided_;
  std::optional<MemberId> held_;
  std::map<MemberId, bool> failed_;  // member -> seen gone
  std::set<MemberId> exit_off_;
};

}  // namespace qorv::mesh
