// The session timing thread: about once a second it takes the Runner lock
// and runs the full pass; a wake message in between runs the runner pass
// (network news) alone, so a link change is acted on at once. A connect a
// pass leaves due (a retry, an automatic connect) runs after it in a lock
// scope of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "qorv-core/channel.hpp"
#include "qorv-core/clock.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

struct Wake {};

// The timing thread's name, which its log lines carry.
inline constexpr std::string_view kTimingThreadName = "qorv-session";

// The thread body; returns once the stop flag is seen.
void session_timing_loop(RunnerHandle runner, std::shared_ptr<std::atomic<bool>> stop, core::Receiver<Wake> wake,
                         const core::Clock& clock);

// One full pass, under the Runner lock.
void full_pass(const RunnerHandle& runner);
// Drains the network channel and acts on it, under the Runner lock.
void runner_pass(Session& session, LinuxHost& host);
// Writes "last-location.json" when the pair to save changed.
void write_last_location(Session& session, LinuxHost& host);
// The trusted-network list handed to the network watcher, from settings.
std::optional<std::vector<std::string>> wifi_names_or_none(const proto::TunnelSettings& settings);

// What the voucher supply reads from the host: the epochs come from the
// verified catalogue a connect resolved its location against; before the
// first connect there are none and the supply mints nothing.
vouchers::Supply voucher_supply(const LinuxHost& host);
// The voucher step of the session pass: the mesh credential's refresh,
// which mints a voucher while the mesh shows keys and its credential nears
// its end.
void voucher_pass(LinuxHost& host, bool mesh_keys_shown);

// The one-shot kick after a start that chose a resume source.
void kick(RunnerHandle runner, std::shared_ptr<std::atomic<bool>> stop);

// The retry step run by the kick and after every pass.
void step_session(Session& session, LinuxHost& host, std::int64_t now_unix);
// The backend work the passes left due, in a lock scope of its own: an
// automatic connect on an untrusted network, the retry step when a try is
// due, after a full pass the mesh credential's refresh, then the renewal
// and re-chain of a running session.
void connect_due(Session& session, LinuxHost& host, bool after_full_pass);

}  // namespace qorv::service::session
