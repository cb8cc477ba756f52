// Real TUN interfaces for the offload tests, inside the test's namespace:
// the engine's queue (opened as the engine opens it, with the virtio-net
// header and TCP offloads) carrying 10.9.0.1/24 and fd00:9::1/64, and, for
// forwarding tests, a plain TUN without offloads carrying 10.10.0.0/24 and
// fd00:10::/64 that the kernel must segment and checksum for.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packets.hpp"
#include "quorvane-quantum/device/event_poll.hpp"
#include "quorvane-quantum/device/offload.hpp"

namespace qorv::quantum::device::testing {

inline bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Waits up to `ms` for the descriptor to become readable.
inline bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

struct TunPair {
  std::shared_ptr<TunQueue> engine;
  int plain = -1;
  std::string error;
  std::string name;

  explicit TunPair(bool v6, bool forward = false) {
    name = v6 ? "qoff6" : "qoff4";
    auto q = tun_open_queue(name);
    if (!q || !(*q)->vnet_hdr) {
      error = "engine TUN with virtio-net header";
      return;
    }
    engine = *q;
    if (!run("ip link set " + name + " up") || !run("ip addr add 10.9.0.1/24 dev " + name) ||
        !run("ip -6 addr add fd00:9::1/64 dev " + name + " nodad")) {
      error = "address the engine TUN";
      return;
    }
    if (!forward) return;
    plain = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    std::string out = name + "o";
    std::memcpy(ifr.ifr_name, out.c_str(), out.size());
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (plain < 0 || ::ioctl(plain, TUNSETIFF, &ifr) != 0 || !run("ip link set " + out + " up") ||
        !run("ip addr add 10.10.0.1/24 dev " + out) || !run("ip -6 addr add fd00:10::1/64 dev " + out + " nodad") ||
        !write_file("/proc/sys/net/ipv4/ip_forward", "1") ||
        !write_file("/proc/sys/net/ipv6/conf/all/forwarding", "1")) {
      error = "forwarding TUN";
    }
  }
  ~TunPair() {
    if (plain >= 0) ::close(plain);
  }
  bool ok() const { return error.empty(); }

  // TCP packets to `dport` that the kernel forwarded out of the plain TUN,
  // until their payloads add up to `total` bytes or a second passes quietly.
  std::vector<std::vector<std::uint8_t>> read_forwarded(std::uint16_t dport, std::size_t total) {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buf(70000);
    std::size_t got = 0;
    while (got < total && wait_readable(plain, 1000)) {
      ssize_t n = ::read(plain, buf.data(), buf.size());
      if (n <= 0) break;
      std::vector<std::uint8_t> p(buf.begin(), buf.begin() + n);
      const bool v6 = (p[0] >> 4) == 6;
      if (p.size() < (v6 ? 60u : 40u) || p[v6 ? 6 : 9] != 6) continue;
      if (load_be16(&p[ip_len_of(p) + 2]) != dport) continue;
      got += tcp_payload(p).size();
      out.push_back(std::move(p));
    }
    return out;
  }
};

// The test's end of one TCP connection to a real listener on the engine
// TUN's address: the handshake is written and read through the TUN queue.
struct TcpPeer {
  TunPair& net;
  Flow flow;
  int listener = -1;
  int conn = -1;
  std::uint32_t isn = 1000;
  std::uint32_t server_next = 0;
  std::uint16_t ip_id = 1;
  std::string error;

  TcpPeer(TunPair& n, bool v6) : net(n) {
    if (v6) flow = {true, "fd00:9::2", "fd00:9::1"};
    listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(flow.dport);
      inet_pton(AF_INET6, flow.dst.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(flow.dport);
      inet_pton(AF_INET, flow.dst.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener, 4) != 0)
      error = "listener";
  }
  ~TcpPeer() {
    if (conn >= 0) ::close(conn);
    if (listener >= 0) ::close(listener);
  }

  bool connect() {
    if (!error.empty()) return false;
    const auto syn = [&] { write_packet(*net.engine, tcp_packet(flow, tcp_fields(isn, 0, 0x02, ip_id++), {})); };
    syn();
    std::vector<std::uint8_t> buf(70000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_next == 0 && std::chrono::steady_clock::now() < deadline) {
      // A SYN the kernel dropped (a busy machine, an interface still coming
      // up) is sent again, as a real client would.
      if (!wait_readable(net.engine->fd, 500)) {
        syn();
        continue;
      }
      ssize_t n = ::read(net.engine->fd, buf.data(), buf.size());
      if (n < 10 + 40) continue;
      std::span<const std::uint8_t> p(buf.data() + 10, static_cast<std::size_t>(n) - 10);
      const bool v6 = (p[0] >> 4) == 6;
      if (v6 != flow.v6 || p[v6 ? 6 : 9] != 6) continue;
      const std::uint8_t* tcp = p.data() + ip_len_of(p);
      if (load_be16(tcp) == flow.dport && load_be16(tcp + 2) == flow.sport && tcp[13] == 0x12) server_next = load_be32(tcp + 4) + 1;
    }
    if (server_next == 0) {
      error = "no SYN-ACK";
      return false;
    }
    write_packet(*net.engine, tcp_packet(flow, tcp_fields(isn + 1, server_next, 0x10, ip_id++), {}));
    if (!wait_readable(listener, 3000) || (conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
      error = "no connection";
      return false;
    }
    return true;
  }

  // A data segment at stream offset `offset`.
  std::vector<std::uint8_t> data_packet(std::size_t offset, std::span<const std::uint8_t> payload, std::uint8_t flags) {
    return tcp_packet(flow,
                      tcp_fields(isn + 1 + static_cast<std::uint32_t>(offset), server_next, flags, ip_id++),
                      payload);
  }

  // What the listener's connection received, up to `want` bytes.
  std::vector<std::uint8_t> receive(std::size_t want) {
    std::vector<std::uint8_t> got(want);
    std::size_t have = 0;
    while (have < want && wait_readable(conn, 2000)) {
      ssize_t n = ::recv(conn, got.data() + have, want - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  }
};

}  // namespace qorv::quantum::device::testing
