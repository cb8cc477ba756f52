// The integrity worker ("qorv-integrity"): a pass when the watch thread
// says events settled, and every 5 s in any case, compares what the session
// put on the host with what is there and puts back what another program
// removed or changed.
//
// It reads the host without any lock, and repairs holding only the apply
// lock of the host state after checking that the session did not change
// its mind meanwhile; the record's own lock is held only to copy it.
#pragma once

#include <array>
#include <atomic>
#include <optional>

#include "qorv-hostnet/integrity.hpp"
#include "session/host_network.hpp"

namespace qorv::service::session {

// The outcome of one check.
struct IntegrityOutcome {
  enum class Kind : std::uint8_t { InPlace, PutBack, Rerendered, CheckFailed, RepairFailed };
  Kind kind = Kind::InPlace;
  std::string error;  // CheckFailed, RepairFailed
};

class IntegrityWorker {
 public:
  explicit IntegrityWorker(IntegrityWorkerLinks links);

  // One pass: the underlay, then every check that runs, in order.
  void pass();
  // The thread body.
  void run(const std::atomic<bool>& stop);

 private:
  hostnet::IntegrityExpectation expectation();
  void refresh_underlay();
  // None: skipped (the check does not run, or the session changed what
  // should be there while the host was read).
  std::optional<IntegrityOutcome> check(hostnet::IntegrityKind kind);
  void report(hostnet::IntegrityKind kind, const IntegrityOutcome& outcome);

  IntegrityWorkerLinks links_;
  std::optional<core::MonoTime> last_pass_;
  std::array<bool, 5> failing_{};
  bool tunnel_gone_noted_ = false;
  hostnet::NoticeLimiter notices_;
};

}  // namespace qorv::service::session
