// Name resolution by the host's own configuration without its resolver
// library, so that every query carries a firewall mark and leaves beside
// the tunnel: "/etc/hosts" first, then A and AAAA over UDP port 53 at the
// nameservers of resolv.conf (behind a local stub, its upstream servers).
// Nothing is cached; every resolution reads the files afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/random.hpp"
#include "qorv-access/vetting.hpp"
#include "qorv-transport/tcp.hpp"

namespace qorv::accesshost {

struct SystemDnsFiles {
  std::string hosts = "/etc/hosts";
  std::string resolv_conf = "/etc/resolv.conf";
  std::string stub_upstream = "/run/systemd/resolve/resolv.conf";
};

struct ResolveFailure {
  enum class Kind : std::uint8_t {
    not_found,      // nothing knows the name, or no nameserver is configured
    invalid_input,  // the name is no DNS name
    invalid_data,   // an answer that is not the answer to the query
    truncated,      // an answer that ends inside a field, or was cut (TC)
    timed_out,
    other,
    os,             // a socket or file error (`sys`)
    cancelled,      // the caller called it off
  };
  Kind kind = Kind::other;
  int sys = 0;  // errno with Kind::os
  std::string message;
};


// One query of `type` (A or AAAA) for `name` to `server` port 53 from a
// socket carrying `mark`; a fresh id from `random`. An error code of the
// server gives an empty list. `cancel`, when given, ends the wait for the
// answer within 50 ms of being raised (Kind::cancelled).
std::expected<std::vector<core::IpAddress>, ResolveFailure> query_nameserver(
    const core::IpAddress& server, std::uint16_t type, std::string_view name, std::uint32_t mark,
    std::chrono::milliseconds timeout, core::Random& random = core::Random::system(),
    const std::atomic<bool>* cancel = nullptr);

struct SystemPolicyOptions {
  std::uint32_t mark = 0;
  // true (the engine host's way): A and AAAA of one nameserver at once, 3 s
  // each. false (the service's way): one after the other. Either way each
  // query is bounded by `deadline` too, and none starts once it passed.
  bool concurrent = true;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  SystemDnsFiles files;
  // Raised: every wait ends within 50 ms and no further query starts.
  const std::atomic<bool>* cancel = nullptr;
};

// The hosts file's addresses for `name`, else the first nameserver's that
// gives any (A first), with `port`.
std::expected<std::vector<core::SocketAddress>, ResolveFailure> resolve_by_system_policy(
    std::string_view name, std::uint16_t port, const SystemPolicyOptions& options);

// An address literal as it is (no file read, nothing sent), else the
// policy the service's way without a deadline.
std::expected<std::vector<core::SocketAddress>, ResolveFailure> system_resolve_name(
    std::string_view host, std::uint16_t port, std::uint32_t mark, const SystemDnsFiles& files = {});

}  // namespace qorv::accesshost
