/*
 * Maps a UDP port over NAT-PMP through libnatpmp. Each request or release guesses the gateway
 * afresh and runs transact. transact opens a libnatpmp session, sends one request, polls up to 750
 * ms for one answer, and closes the session on every path after init. A mapping takes two
 * exchanges: the public address first, then the port mapping.
 */
#include <arpa/inet.h>
#include <natpmp.h>
#include <poll.h>

#include <algorithm>

#include "quorvane-portmap/protocols.hpp"

namespace qorv::portmap {

namespace {

constexpr int kAnswerWaitMs = 750;

// One libnatpmp session towards the guessed gateway: the request `send`
// makes, then at most one answer, with no retransmission.
template <typename Send>
std::expected<natpmpresp_t, PortMapError> transact(const NatGateway& gw, Send send) {
  natpmp_t p;
  in_addr_t gateway = 0;
  // The address bytes are copied as stored, first octet first, so the in_addr_t holds the address
  // in network byte order.
  std::copy_n(gw.gateway.ip.bytes.begin(), 4, reinterpret_cast<std::uint8_t*>(&gateway));
  if (initnatpmp(&p, 1, gateway) < 0) return std::unexpected(PortMapError::socket);
  struct Closer {
    natpmp_t* p;
    ~Closer() { closenatpmp(p); }
  } closer{&p};
  if (send(&p) < 0) return std::unexpected(PortMapError::socket);
  pollfd pfd{p.s, POLLIN, 0};
  // Zero (no answer in time) and a poll error both count as timeout.
  if (::poll(&pfd, 1, kAnswerWaitMs) <= 0) return std::unexpected(PortMapError::timeout);
  natpmpresp_t r{};
  const int rc = readnatpmpresponseorretry(&p, &r);
  // TRYAGAIN means no complete answer was read; any other negative code is taken as the gateway
  // refusing.
  if (rc == NATPMP_TRYAGAIN) return std::unexpected(PortMapError::timeout);
  if (rc < 0) return std::unexpected(PortMapError::rejected);
  return r;
}

class NatPmpProtocol final : public PortMapProtocol {
 public:
  PortMapKind kind() const override { return PortMapKind::NatPmp; }

  std::expected<PortMapping, PortMapError> request_mapping(std::uint16_t internal_port, std::chrono::seconds lifetime,
                                                           const std::optional<PortMapping>&) override {
    auto gw = guess_nat_gateway();
    if (!gw) return std::unexpected(PortMapError::no_gateway);
    auto address = transact(*gw, [](natpmp_t* p) { return sendpublicaddressrequest(p); });
    if (!address) return std::unexpected(address.error());
    if (address->type != NATPMP_RESPTYPE_PUBLICADDRESS) return std::unexpected(PortMapError::rejected);
    // Clamped to the 32-bit field: a negative lifetime becomes 0, and one over 0xFFFFFFFF becomes
    // 0xFFFFFFFF.
    const auto seconds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lifetime.count(), 0, 0xFFFFFFFF));
    auto mapped = transact(*gw, [&](natpmp_t* p) {
      // The internal port is also the public port asked for; the gateway may grant another, which
      // is read from the answer below.
      return sendnewportmappingrequest(p, NATPMP_PROTOCOL_UDP, internal_port, internal_port, seconds);
    });
    if (!mapped) return std::unexpected(mapped.error());
    if (mapped->type != NATPMP_RESPTYPE_UDPPORTMAPPING) return std::unexpected(PortMapError::rejected);
    PortMapping m;
    m.kind = PortMapKind::NatPmp;
    m.internal_port = internal_port;
    m.external.ip = IpAddress::v4_from(ntohl(address->pnu.publicaddress.addr.s_addr));
    m.external.port = mapped->pnu.newportmapping.mappedpublicport;
    // The granted lifetime, not the requested one, becomes the lease that sets the driver's
    // renewal wait and next lifetime.
    m.lease_s = mapped->pnu.newportmapping.lifetime;
    return m;
  }

  std::expected<void, PortMapError> release_mapping(const PortMapping& mapping) override {
    auto gw = guess_nat_gateway();
    if (!gw) return std::unexpected(PortMapError::no_gateway);
    auto r = transact(*gw, [&](natpmp_t* p) {
      // A lifetime of 0 asks the gateway to remove the mapping for this internal port.
      return sendnewportmappingrequest(p, NATPMP_PROTOCOL_UDP, mapping.internal_port, mapping.internal_port, 0);
    });
    if (!r) return std::unexpected(r.error());
    if (r->type != NATPMP_RESPTYPE_UDPPORTMAPPING) return std::unexpected(PortMapError::rejected);
    return {};
  }
};

}  // namespace

std::unique_ptr<PortMapProtocol> make_natpmp_protocol() { return std::make_unique<NatPmpProtocol>(); }

}  // namespace qorv::portmap
