/*
 * Maps a UDP port over UPnP IGD through miniupnpc. Every request and release runs find_igd, an
 * SSDP search repeated within a time budget, into an Igd that frees its URLs when it leaves scope.
 * A request reads the external IP and asks for a mapping on a proposed external port, falling back
 * to the single-port call. It then checks the returned port text with read_upnp_port.
 */
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "quorvane-log/log.hpp"
#include "quorvane-portmap/protocols.hpp"

namespace qorv::portmap {

namespace {

constexpr const char* kDescription = "Quorvane mesh";
constexpr const char* kUpnpTarget = "qorv::net::meshsock";

// A gateway found by an SSDP search, freed with the object.
struct Igd {
  UPNPUrls urls{};
  IGDdatas data{};
  char lan_addr[64] = {};
  // Set only after UPNP_GetValidIGD returned 1 or 2, so the destructor frees only URLs that a
  // success filled.
  bool valid = false;
  ~Igd() {
    if (valid) FreeUPNPUrls(&urls);
  }
};

bool find_igd(const UpnpOptions& options, Igd& igd) {
  const auto start = std::chrono::steady_clock::now();
  do {
    int error = 0;
    // Searches with IPv6 off and a multicast TTL of 2, letting the system pick the local port.
    UPNPDev* devices = upnpDiscover(static_cast<int>(options.search_wait.count()), nullptr, nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices != nullptr) {
      const int r = UPNP_GetValidIGD(devices, &igd.urls, &igd.data, igd.lan_addr, sizeof igd.lan_addr);
      freeUPNPDevlist(devices);
      // 1: connected; 2: an IGD that reports itself not connected, which
      // still forwards ports. 3 is some other UPnP device.
      if (r == 1 || r == 2) {
        igd.valid = true;
        return true;
      }
      // Other nonzero results also filled the URLs, and no later return owns them, so they are
      // freed here before the next try.
      if (r != 0) FreeUPNPUrls(&igd.urls);
    }
  } while (std::chrono::steady_clock::now() - start + options.search_wait <= options.search_total);
  return false;
}

class UpnpProtocol final : public PortMapProtocol {
 public:
  explicit UpnpProtocol(UpnpOptions options) : options_(options) {}
  PortMapKind kind() const override { return PortMapKind::Upnp; }

  std::expected<PortMapping, PortMapError> request_mapping(std::uint16_t internal_port, std::chrono::seconds lifetime,
                                                           const std::optional<PortMapping>& held) override {
    Igd igd;
    if (!find_igd(options_, igd)) return std::unexpected(PortMapError::no_gateway);
    const char* control = igd.urls.controlURL;
    const char* service = igd.data.first.servicetype;
    char external_ip[40] = {};
    // The external address is fetched before any mapping is added, so a failure here leaves
    // nothing on the gateway.
    if (UPNP_GetExternalIPAddress(control, service, external_ip) != UPNPCOMMAND_SUCCESS) {
      return std::unexpected(PortMapError::upnp_failed);
    }
    auto ext = IpAddress::parse(external_ip);
    if (!ext) return std::unexpected(PortMapError::upnp_failed);
    // Example: a 7200 s lifetime stays 7200, and a 30 s one becomes 60.
    const std::uint32_t lease = upnp_lease(lifetime);
    const std::string lease_text = std::to_string(lease);
    const std::string in_port = std::to_string(internal_port);
    // A renewal proposes the port it holds, so the gateway extends that
    // mapping rather than adding a second one beside it.
    const std::string proposed = std::to_string(held && held->kind == PortMapKind::Upnp
                                                    ? held->external.port
                                                    : core::Random::system().between(1024, 65535));
    char reserved[8] = {};
    // On success the gateway writes the port it chose into reserved, which may differ from the
    // proposed one.
    int r = UPNP_AddAnyPortMapping(control, service, proposed.c_str(), in_port.c_str(), igd.lan_addr, kDescription,
                                   "UDP", nullptr, lease_text.c_str(), reserved);
    std::string external_port = reserved;
    if (r != UPNPCOMMAND_SUCCESS) {
      // A WANIPConnection:1 service has no AddAnyPortMapping: ask for the
      // proposed port itself.
      r = UPNP_AddPortMapping(control, service, proposed.c_str(), in_port.c_str(), igd.lan_addr, kDescription, "UDP",
                              nullptr, lease_text.c_str());
      external_port = proposed;
    }
    // When the first call failed, only the fallback's result is tested here.
    if (r != UPNPCOMMAND_SUCCESS) return std::unexpected(PortMapError::upnp_failed);
    PortMapping m;
    m.kind = PortMapKind::Upnp;
    m.internal_port = internal_port;
    m.external.ip = *ext;
    auto port = read_upnp_port(external_port);
    if (!port) {
      // Any device on the LAN can answer: its bytes go to the log in hex,
      // and the driver tries again later.
      QORV_WARN(kUpnpTarget, "port-map: gateway answered an unreadable external port",
                {"port_hex", core::hex_encode(core::ByteView(reinterpret_cast<const std::uint8_t*>(external_port.data()),
                                                             external_port.size()))});
      return std::unexpected(PortMapError::upnp_failed);
    }
    m.external.port = *port;
    // The lease recorded is the clamped request, not a value read from the gateway.
    m.lease_s = lease;
    return m;
  }

  std::expected<void, PortMapError> release_mapping(const PortMapping& mapping) override {
    Igd igd;
    if (!find_igd(options_, igd)) return std::unexpected(PortMapError::no_gateway);
    const std::string port = std::to_string(mapping.external.port);
    // Deletes by external port and UDP alone, after a fresh search.
    if (UPNP_DeletePortMapping(igd.urls.controlURL, igd.data.first.servicetype, port.c_str(), "UDP", nullptr) !=
        UPNPCOMMAND_SUCCESS) {
      return std::unexpected(PortMapError::upnp_failed);
    }
    return {};
  }

 private:
  UpnpOptions options_;
};

}  // namespace

std::optional<std::uint16_t> read_upnp_port(std::string_view text) {
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  // A first character that is not a digit is refused before parsing.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), end, port);
  // The whole text must be a number in 1..65535: "40000" gives 40000, "70000" overflows, "12a"
  // leaves text unread, and "0" is refused.
  if (ec != std::errc{} || p != end || port == 0) return std::nullopt;
  return port;
}

std::unique_ptr<PortMapProtocol> make_upnp_protocol(UpnpOptions options) {
  return std::make_unique<UpnpProtocol>(options);
}

}  // namespace qorv::portmap
