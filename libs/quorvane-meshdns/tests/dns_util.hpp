// Query messages and a recording device for the mesh DNS tests.
#pragma once

#include <string_view>

#include "quorvane-meshdns/packet.hpp"
#include "quorvane-meshdns/service.hpp"

namespace qorv::meshdns::test {

// Builds a query by hand. The header has the id big-endian, flags 0x0100 (RD set) and one
// question. Each label from split_name is written as a length byte followed by its text. A zero
// byte closes the name, then type and class follow big-endian.
inline Bytes make_query(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t qclass = kClassIn) {
  Bytes m = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const auto& l : split_name(name)) {
    m.push_back(static_cast<std::uint8_t>(l.size()));
    m.insert(m.end(), l.begin(), l.end());
  }
  m.push_back(0);
  for (std::uint16_t v : {type, qclass}) {
    m.push_back(static_cast<std::uint8_t>(v >> 8));
    m.push_back(static_cast<std::uint8_t>(v));
  }
  return m;
}

// The parse result is dereferenced without a check, so the text must be a valid address.
inline IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// A view of this host that knows only its own mesh address.
inline HostView own_view(const IpAddress& own) {
  HostView v;
  v.own_mesh_v4 = own;
  return v;
}

// Keeps a copy of every packet the service emits, sorted by whether it left through send_packet or
// went into the TUN interface. only_mesh is the answer only_mesh_peers gives.
struct RecordingDevice final : DnsDevice {
  std::vector<Bytes> sent;
  std::vector<Bytes> tun;
  bool only_mesh = true;
  void send_packet(std::span<const std::uint8_t> p) override { sent.emplace_back(p.begin(), p.end()); }
  void write_tun(std::span<const std::uint8_t> p) override { tun.emplace_back(p.begin(), p.end()); }
  bool only_mesh_peers() override { return only_mesh; }
};

}  // namespace qorv::meshdns::test
