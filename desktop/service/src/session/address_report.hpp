// The address report that answers GetAddresses: this device's addresses on
// its local network, inside the tunnel, and as the outside world sees them.
// The public addresses come from a trace page over HTTPS; that round trip
// never runs under the Runner lock. The probe answers at once from its cache
// and, when the cached answer belongs to another situation or is older than
// 9 seconds, starts a background probe whose result a later request picks
// up ("checking" until then).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv-core/clock.hpp"
#include "qorv-hostnet/underlay.hpp"
#include "qorv-proto/account.hpp"
#include "qorv-transport/tcp.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

enum class ProbeFamily : std::uint8_t { V4, V6 };

// The situation a public address belongs to; a cached answer serves only
// the situation it was found in.
struct ProbeKey {
  bool connected = false;
  std::optional<std::string> tunnel_v4;
  std::optional<std::string> tunnel_v6;
  std::optional<std::array<std::uint8_t, 32>> public_key;
  bool operator==(const ProbeKey&) const = default;
};

// What a trace request brought back: none when no HTTP answer came.
struct TraceAnswer {
  unsigned status = 0;
  std::string body;
};
using TraceSender = std::function<std::optional<TraceAnswer>(ProbeFamily)>;

// Where one family's trace page is asked.
struct TraceEndpoint {
  std::string address;  // an IP literal, so the request leaves over that family
  std::uint16_t port = 443;
  std::string ca_pem;   // empty: the build's trust anchors
};

// The HTTPS GET of "/cdn-cgi/trace" at each family's endpoint, within 5 s.
TraceSender https_trace_sender(TraceEndpoint v4, TraceEndpoint v6);
// The public anycast resolver fronts this daemon asks (port 443 of each
// address); only test programs
// (the test build of the daemon among them) can set other pages.
TraceSender default_trace_sender();
inline constexpr std::string_view kTraceAddressV4 = "1.1.1.1";
inline constexpr std::string_view kTraceAddressV6 = "2606:4700:4700::1111";

// Found with the first non-blank "ip=" value of a 200 answer; Failed
// otherwise.
proto::PublicProbe read_trace_answer(const std::optional<TraceAnswer>& answer);

// The process-wide cache of public addresses, one slot per family. The
// probe threads are its own: going, it calls off a trace under way (the
// daemon's sender gives up its connect and reads) and joins them.
class PublicAddressProbe {
 public:
  explicit PublicAddressProbe(TraceSender sender, const core::Clock& clock = core::Clock::system());
  ~PublicAddressProbe();
  PublicAddressProbe(const PublicAddressProbe&) = delete;
  PublicAddressProbe& operator=(const PublicAddressProbe&) = delete;

  // Never blocks on the network.
  proto::PublicProbe probe(ProbeFamily family, bool transitioning, bool has_local_address, bool tunnel_has_address,
                           bool force, const ProbeKey& key);
  // The latest storing time (Unix seconds) of the slots that hold a
  // result; none when neither does.
  std::optional<std::uint64_t> checked_at() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The tunnel's addresses as the host carries them, and the live session's
// key.
struct TunnelIdentity {
  std::optional<core::IpAddress> v4;
  std::optional<core::IpAddress> v6;
  std::optional<std::array<std::uint8_t, 32>> public_key;
};
TunnelIdentity tunnel_identity(const LiveSession& live, const LinuxHost& host);

using UplinkLister = std::function<hostnet::UplinkAddresses()>;

// The report; the caller holds the Runner lock.
proto::DeviceAddresses build_addresses(const Session& session, const LinuxHost& host, bool force,
                                       PublicAddressProbe& probe, const UplinkLister& list_uplink);

}  // namespace qorv::service::session
