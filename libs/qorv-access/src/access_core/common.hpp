// What the access core's parts share: the queue of effects they leave for
// the host, the earliest of their deadlines, and the backend host a request
// names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>

#include "qorv-client/reason.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-access/core.hpp"

namespace qorv::access {

using EffectQueue = std::deque<EngineEffect>;

// The log target of the core and its parts.
inline constexpr const char* kAccessCoreLog = "qorv::engine::core";

inline constexpr std::int64_t kCoreNever = std::numeric_limits<std::int64_t>::max();
// Questions of one kind waiting for the race at once.
inline constexpr std::size_t kMaxQuestions = 16;

// The earliest of the times taken that lies after `now`.
struct EarliestDeadline {
  std::int64_t now = 0;
  std::optional<std::int64_t> best;
  void take(std::int64_t at) {
    if (at > now && (!best || at < *best)) best = at;
  }
};

// The host a request goes to.
std::string request_host(const EngineRequest& request);
// The build's own name of a backend host; none for a host it does not know.
std::optional<std::string> canonical_backend_host(const std::string& host);
std::uint8_t reason_byte(client::ClientReasonCode reason);
// Whether an HTTP answer is the backend's own: a status below 400, or an
// error status with the backend's error body. Only such an answer leaves
// its connection open for the next request.
bool answered_by_backend(const HttpAnswer& answer);
// Whether an HTTP answer reaches the caller as it is, on either engine: the
// backend's own answer, or an error status for a request that judges such
// answers itself (the uploads, a race probe, and a device removal's 404,
// which is how the backend answers for a device it no longer knows). Any
// other error status came from something on the way, and the request
// fails as one that did not reach the backend.
bool answer_reaches_caller(client::ApiEndpoint endpoint, bool probe, const HttpAnswer& answer);

}  // namespace qorv::access
