// NAT port mapping: asking the NAT gateway to forward a public UDP port to
// the device's mesh listen port, through UPnP IGD (miniupnpc), PCP (written
// here) or NAT-PMP (libnatpmp). Every protocol call blocks on the network
// (a UPnP search takes seconds): callers on an event loop run them on a
// thread of their own (driver.hpp does).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "qorv-core/encoding.hpp"
#include "qorv-core/random.hpp"
#include "quorvane-quantum/device/values.hpp"

namespace qorv::portmap {

using core::Bytes;
using quantum::device::IpAddress;
using quantum::device::SocketAddress;

enum class PortMapKind : std::uint8_t { Upnp = 0, Pcp = 1, NatPmp = 2 };
std::string_view to_string(PortMapKind k);

enum class PortMapError : std::uint8_t {
  no_gateway,      // no private address, or no gateway found
  timeout,         // no answer within the wait
  rejected,        // an answer with a failure code, the wrong opcode or nonce, or too short
  socket,          // a socket call failed
  upnp_failed,     // a UPnP search, HTTP or SOAP step failed
};
std::string_view to_string(PortMapError e);

using PcpNonce = std::array<std::uint8_t, 12>;

struct PortMapping {
  PortMapKind kind = PortMapKind::Upnp;
  std::uint16_t internal_port = 0;
  SocketAddress external;
  std::uint32_t lease_s = 0;  // as granted (PCP, NAT-PMP) or as requested (UPnP)
  PcpNonce nonce{};           // PCP: renewals and the deletion reuse it
  bool operator==(const PortMapping&) const = default;
};

class PortMapProtocol {
 public:
  virtual ~PortMapProtocol() = default;
  virtual PortMapKind kind() const = 0;
  // `held` is the mapping currently held, if any (whatever its protocol).
  virtual std::expected<PortMapping, PortMapError> request_mapping(std::uint16_t internal_port,
                                                                   std::chrono::seconds lifetime,
                                                                   const std::optional<PortMapping>& held) = 0;
  virtual std::expected<void, PortMapError> release_mapping(const PortMapping& mapping) = 0;
};

struct NatGateway {
  IpAddress local;          // the device's private IPv4 address
  SocketAddress gateway;    // that address with last octet 1, port 5351
};
// The private address the default route leaves from (10/8, 100.64/10,
// 172.16/12, 192.168/16) and the gateway guessed from it; no packet is sent.
std::optional<NatGateway> guess_nat_gateway();
// The guess for a given local address (none when it is not private).
std::optional<NatGateway> nat_gateway_for(const IpAddress& local);

// PCP MAP (RFC 6887) wire forms.
Bytes build_pcp_map_request(std::uint32_t lifetime_s, const IpAddress& client_v4, const PcpNonce& nonce,
                            std::uint16_t internal_port);
std::expected<PortMapping, PortMapError> read_pcp_map_response(std::span<const std::uint8_t> answer,
                                                               const PcpNonce& nonce, std::uint16_t internal_port);

// How long to wait before the next request: half the lease, at least 5 s.
std::chrono::milliseconds renew_delay(std::uint32_t lease_s);
// The lease a UPnP request asks for: clamped to 60 .. 7200 s.
std::uint32_t upnp_lease(std::chrono::seconds requested);

// The external port a gateway's SOAP answer names ("NewReservedPort"):
// decimal digits only, 1 .. 65535; none for anything else.
std::optional<std::uint16_t> read_upnp_port(std::string_view text);

struct UpnpOptions {
  std::chrono::milliseconds search_wait{5000};  // per single search
  std::chrono::milliseconds search_total{10000};
};
std::unique_ptr<PortMapProtocol> make_upnp_protocol(UpnpOptions options = {});
std::unique_ptr<PortMapProtocol> make_pcp_protocol(core::Random& random = core::Random::system());
std::unique_ptr<PortMapProtocol> make_natpmp_protocol();

}  // namespace qorv::portmap
