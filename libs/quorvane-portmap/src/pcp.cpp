/*
 * Maps a UDP port over PCP with hand-built datagrams. request_mapping picks a nonce, and map
 * guesses the gateway and builds a 60-byte request. transact sends it from a fresh connected UDP
 * socket and waits up to 750 ms for one answer, which read_pcp_map_response checks against the
 * nonce and decodes. A release is the same request with lifetime 0 and the held nonce.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "qorv-core/fd.hpp"
#include "quorvane-portmap/protocols.hpp"

namespace qorv::portmap {

namespace {

constexpr std::size_t kPcpMapSize = 60;
constexpr std::chrono::milliseconds kAnswerWait{750};

// Big-endian: put16(b, 40, 41000) writes 0xA0 and then 0x28, since 41000 is 0xA028.
void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// One request and at most one answer (up to 256 bytes; a longer datagram
// counts as empty), no retransmission.
std::expected<Bytes, PortMapError> transact(const SocketAddress& gateway, std::span<const std::uint8_t> request) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(PortMapError::socket);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_storage to{};
  // connect makes send go to the gateway and lets recv accept only datagrams from it.
  const unsigned to_len = gateway.to_sockaddr(to);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), to_len) != 0 ||
      ::send(fd.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return std::unexpected(PortMapError::socket);
  }
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kAnswerWait.count())) <= 0) return std::unexpected(PortMapError::timeout);
  // One byte more than accepted, so a datagram over 256 bytes shows as n = 257 and is emptied, and
  // the reader rejects it as shorter than 60 bytes.
  Bytes answer(257);
  const ssize_t n = ::recv(fd.get(), answer.data(), answer.size(), 0);
  // A receive error also counts as timeout.
  if (n < 0) return std::unexpected(PortMapError::timeout);
  answer.resize(n > 256 ? 0 : static_cast<std::size_t>(n));
  return answer;
}

class PcpProtocol final : public PortMapProtocol {
 public:
  // Holds a reference, so the Random must outlive this protocol.
  explicit PcpProtocol(core::Random& random) : random_(random) {}
  PortMapKind kind() const override { return PortMapKind::Pcp; }

  std::expected<PortMapping, PortMapError> request_mapping(std::uint16_t internal_port, std::chrono::seconds lifetime,
                                                           const std::optional<PortMapping>& held) override {
    PcpNonce nonce{};
    // A renewal of our own mapping carries its nonce, or the gateway would
    // refuse it as another client's.
    if (held && held->kind == PortMapKind::Pcp && held->internal_port == internal_port) {
      nonce = held->nonce;
    } else {
      random_.fill(nonce);
    }
    // Clamped to 32 bits, so a negative lifetime becomes 0.
    const auto seconds = std::clamp<std::int64_t>(lifetime.count(), 0, 0xFFFFFFFF);
    return map(internal_port, static_cast<std::uint32_t>(seconds), nonce);
  }

  std::expected<void, PortMapError> release_mapping(const PortMapping& mapping) override {
    // Lifetime 0 with the held nonce releases that mapping; the decoded answer is discarded.
    auto r = map(mapping.internal_port, 0, mapping.nonce);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  std::expected<PortMapping, PortMapError> map(std::uint16_t port, std::uint32_t lifetime, const PcpNonce& nonce) {
    auto gw = guess_nat_gateway();
    if (!gw) return std::unexpected(PortMapError::no_gateway);
    auto answer = transact(gw->gateway, build_pcp_map_request(lifetime, gw->local, nonce, port));
    if (!answer) return std::unexpected(answer.error());
    return read_pcp_map_response(*answer, nonce, port);
  }
  core::Random& random_;
};

}  // namespace

Bytes build_pcp_map_request(std::uint32_t lifetime_s, const IpAddress& client_v4, const PcpNonce& nonce,
                            std::uint16_t internal_port) {
  Bytes b(kPcpMapSize, 0);
  b[0] = 2;
  b[1] = 1;
  // The lifetime is split into halves: 7200 = 0x00001C20 puts 0 at offsets 4–5 and 0x1C20 at 6–7.
  put16(b, 4, static_cast<std::uint16_t>(lifetime_s >> 16));
  put16(b, 6, static_cast<std::uint16_t>(lifetime_s));
  // The client address is written as ten zero bytes, two 0xFF bytes and the IPv4 address at 20.
  // This is the mapped form the reader recognises at 44.
  b[18] = b[19] = 0xFF;
  std::copy_n(client_v4.bytes.begin(), 4, b.begin() + 20);
  // The nonce fills bytes 24 to 35, and the reader expects it echoed at the same place.
  std::copy(nonce.begin(), nonce.end(), b.begin() + 24);
  b[36] = 17;
  // The internal port is also written as the suggested external port.
  put16(b, 40, internal_port);
  put16(b, 42, internal_port);
  return b;
}

std::expected<PortMapping, PortMapError> read_pcp_map_response(std::span<const std::uint8_t> a, const PcpNonce& nonce,
                                                               std::uint16_t internal_port) {
  // An answer shorter than 60 bytes, with byte 1 not 0x81, with byte 3 nonzero or with another
  // nonce is rejected; the nonce test drops answers to other requests.
  if (a.size() < kPcpMapSize || a[1] != 0x81 || a[3] != 0 || !std::equal(nonce.begin(), nonce.end(), a.begin() + 24)) {
    return std::unexpected(PortMapError::rejected);
  }
  PortMapping m;
  m.kind = PortMapKind::Pcp;
  m.internal_port = internal_port;
  // Example: bytes 4..7 of 00 00 02 58 give a lease of 600 s.
  m.lease_s = std::uint32_t{get16(a, 4)} << 16 | get16(a, 6);
  m.external.port = get16(a, 42);
  // Ten zero bytes and then FF FF at 44 mark an IPv4 address in 56..59; anything else is read as
  // 16 bytes of IPv6.
  const bool mapped_v4 = std::all_of(a.begin() + 44, a.begin() + 54, [](auto b) { return b == 0; }) && a[54] == 0xFF &&
                         a[55] == 0xFF;
  if (mapped_v4) {
    std::copy_n(a.begin() + 56, 4, m.external.ip.bytes.begin());
  } else {
    m.external.ip.v6 = true;
    std::copy_n(a.begin() + 44, 16, m.external.ip.bytes.begin());
  }
  m.nonce = nonce;
  return m;
}

std::unique_ptr<PortMapProtocol> make_pcp_protocol(core::Random& random) {
  return std::make_unique<PcpProtocol>(random);
}

}  // namespace qorv::portmap
