// qorvctl's one way to the daemon: connect to the control socket, make sure
// the other end is the root-owned service, send one request, return the one
// reply. Every failure is a transport failure with a message text.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "qorv-core/run_dir.hpp"
#include "qorv-proto/request.hpp"
#include "qorv-proto/response.hpp"

namespace qorv::ctl {

inline constexpr std::string_view kSocketPath = core::kControlSocketPath;
inline constexpr std::string_view kSocketDir = core::kRunDir;
inline constexpr std::chrono::milliseconds kConnectDeadline{2000};
inline constexpr std::chrono::milliseconds kConnectPause{50};

inline constexpr int kReplyTimeoutSecs = 15;
// Owner-gated requests: the owner's confirmation may wait up to 75 s.
inline constexpr int kOwnerGatedTimeoutSecs = 90;
// Connect: the daemon answers only when the connect has ended, and its
// control-plane steps alone may take up to 45 s from the start of the
// connect before the tunnel is brought up; waiting less would report a
// connect that still succeeds as a failure.
inline constexpr int kConnectTimeoutSecs = 90;

struct TransportError {
  std::string message;
  bool operator==(const TransportError&) const = default;
};

using IpcResult = std::expected<proto::Response, TransportError>;

// The reply time-out of a request, in seconds.
int reply_timeout_secs(const proto::Request& request);

// Opens its own connection to kSocketPath, checks kSocketDir and the peer,
// exchanges one request and closes the connection. Blocking.
IpcResult ipc_call(const proto::Request& request);

// One exchange on a connected socket: writes the request as {"id":0,...},
// declines any re-auth challenge, and returns the first reply. The time-out
// bounds each read, not the whole exchange.
IpcResult ipc_exchange(int fd, const proto::Request& request, int timeout_secs);

}  // namespace qorv::ctl
