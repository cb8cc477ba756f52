// The access ladder: how the daemon currently reaches its control plane
// when it sends a request itself. Rung 0 goes direct; the next rungs go
// through the usable fronts of the verified catalogue (at most 8, in
// catalogue order); the last ones through its usable HTTP CONNECT relays.
//
// A counted failure moves the ladder one rung up (wrapping to direct), a
// success pins the rung that worked, and three things bring it back to
// direct: six hours off direct ("lease"), every rung failing without any
// attempt getting past TCP ("unanswered"), and a catalogue whose
// application lands on rung 0 ("catalog"). Each attempt carries the
// generation it started under, so of several attempts failing together on
// one rung only the first moves the ladder.
//
// The ladder also keeps the copy of the catalogue it counts its rungs from
// and the ECH memory of the exchange (exchange.hpp), all behind one mutex
// that is never held across network I/O. Nothing of it is written to disk.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access/cp_request.hpp"
#include "access/relay_connector.hpp"
#include "qorv-client/catalog.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-transport/host_cache.hpp"

namespace qorv::service::access {

enum class FailureKind : std::uint32_t {
  dns_resolution,
  connect_timeout,
  connection_refused,
  tls_handshake,
  proxy_handshake,
  request_timeout,
  http_status,
  json_decode,
  other,
};
std::string_view failure_kind_text(FailureKind kind);

enum class AttemptOutcome : std::uint8_t { succeeded, failed, inconclusive };

// The result of one exchange with the control plane.
struct ExchangeOutcome {
  // Present when the exchange succeeded with an answer (of any status).
  std::optional<CpAnswer> answer;
  AttemptOutcome outcome = AttemptOutcome::failed;
  proto::ReasonCode reason = proto::ReasonCode::CpInternal;  // of an inconclusive outcome
  FailureKind kind = FailureKind::other;                     // of a failed one
  bool may_have_sent = false;  // the request may have reached the server
  bool got_past_tcp = false;   // the dial got beyond the TCP connection
  std::optional<transport::TransportError> error;
  // What a server that rejected ECH offered instead (an ECHConfigList).
  std::optional<std::vector<std::uint8_t>> ech_retry_configs;
};

struct DirectRoute {
  bool operator==(const DirectRoute&) const = default;
};
struct FrontRoute {
  std::string api, session;
  std::optional<std::string> report, sync;
  bool operator==(const FrontRoute&) const = default;
};
using AccessRoute = std::variant<DirectRoute, FrontRoute, RelayEndpoint>;

class AccessLadder {
 public:
  static constexpr std::uint8_t kMaxFrontRungs = 8;
  // A catalogue copy is dropped this long after its expiry.
  static constexpr std::int64_t kCopyGrace = 2592000;
  static constexpr std::chrono::hours kLease{6};

  explicit AccessLadder(const core::Clock& clock = core::Clock::system()) : clock_(clock) {}

  struct RouteRead {
    AccessRoute route;
    std::uint64_t generation = 0;
  };
  // The route of the current rung, after dropping a copy 30 days past its
  // expiry and going back to direct when the lease ran out.
  RouteRead current_route();

  // Records one attempt's outcome; true when the ladder's generation now
  // differs from the attempt's (the ladder has moved on).
  bool rotate(const ExchangeOutcome& outcome, std::uint64_t generation);

  // What a request whose last attempt failed ends with: cp.unreachable
  // while not every rung has been tried; once they all have,
  // cp.access_blocked when some attempt got past TCP, else cp.unreachable
  // and the ladder goes back to direct ("unanswered").
  proto::ReasonCode finish_failed();

  // Back on rung 0; `cause` is logged when the ladder was off it.
  void back_to_direct(std::string_view cause);

  // Recounts the rungs from a verified catalogue and keeps a copy of it.
  // When the fronts changed the ladder starts over: on the first relay rung
  // when the default market asks for relays (and there are some), else
  // direct.
  void recount(const client::Catalog& catalog);

  // Whether the current rung is a relay rung (needs a catalogue copy).
  bool on_relay_rung();

  struct Standing {
    std::uint8_t current_rung = 0, last_good_rung = 0, rung_count = 1, front_count = 0, rotations = 0;
    bool blocked = false;
    std::uint64_t generation = 0;
    bool has_catalog = false;
  };
  Standing standing();

  // Runs `f(HostCache&, const client::Catalog* copy)` under the mutex.
  template <typename F>
  auto with_ech_memory(F&& f) {
    std::lock_guard lock(mu_);
    return f(host_cache_, catalog_copy_ ? &*catalog_copy_ : nullptr);
  }

 private:
  void back_to_direct_locked(std::string_view cause, bool log);

  const core::Clock& clock_;
  std::mutex mu_;
  transport::HostCache host_cache_;
  std::optional<client::Catalog> catalog_copy_;
  std::optional<core::MonoTime> left_direct_at_;
  std::uint8_t current_rung_ = 0;
  std::uint8_t last_good_rung_ = 0;
  std::uint8_t rung_count_ = 1;
  std::uint8_t front_count_ = 0;
  std::uint64_t generation_ = 0;
  bool blocked_ = false;
  std::uint8_t rotations_ = 0;
};

}  // namespace qorv::service::access
