// Traffic through engines under test: ICMP echo and a checksummed TCP
// transfer, each from a chosen network namespace.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../device/test_util.hpp"
#include "packets.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/device/status.hpp"

namespace qorv::quantum::device::testing {

using qorv::testkit::EnterNetns;
using qorv::testkit::TestHost;

inline std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n, std::uint64_t h) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ULL;
  return h;
}
inline constexpr std::uint64_t kFnvStart = 0xCBF29CE484222325ULL;

// Deterministic bytes: chunk i of the stream.
inline void fill_chunk(std::vector<std::uint8_t>& buf, std::uint64_t index) {
  std::uint64_t x = index * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < buf.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf.data() + i, &x, std::min<std::size_t>(8, buf.size() - i));
  }
}

inline constexpr std::size_t kChunk = 64 * 1024;

inline std::uint64_t expected_hash(std::size_t chunks) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t h = kFnvStart;
  for (std::size_t i = 0; i < chunks; ++i) {
    fill_chunk(buf, i);
    h = fnv1a(buf.data(), buf.size(), h);
  }
  return h;
}

// ICMP echo from the given namespace (nullptr: the test's own): the number
// of the `count` requests that were answered, each waited for up to 5 s.
inline int ping(const TestHost* ns, const char* dst, int count) {
  std::optional<EnterNetns> in;
  if (ns) in.emplace(*ns);
  int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, dst, &to.sin_addr);
  int answered = 0;
  for (int seq = 1; seq <= count; ++seq) {
    std::uint8_t req[64]{};
    req[0] = 8;  // echo request
    store_be16(&req[4], 0x7a7a);
    store_be16(&req[6], static_cast<std::uint16_t>(seq));
    store_be16(&req[2], static_cast<std::uint16_t>(~fold(sum16(req, sizeof req))));
    ::sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      std::uint8_t buf[1500];
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n < 28) continue;
      std::size_t ihl = (buf[0] & 0x0F) * 4u;
      const std::uint8_t* icmp = buf + ihl;
      got = icmp[0] == 0 && load_be16(icmp + 4) == 0x7a7a && load_be16(icmp + 6) == seq;
    }
    if (got) ++answered;
  }
  ::close(s);
  return answered;
}

struct Received {
  std::size_t bytes = 0;
  std::uint64_t hash = kFnvStart;
  std::string error;
  std::size_t chunks_sent = 0;  // whole chunks the client wrote
};

// Sends `chunks` chunks over TCP from the client namespace to the server
// namespace (nullptr: the test's own) and returns what the server read.
// `pause` between chunks stretches the transfer over time. With `until`,
// the client instead goes on until it is set, however long that takes.
inline Received tcp_transfer(const TestHost* server_ns, const char* server_ip, const TestHost* client_ns, std::size_t chunks,
                             std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                             const std::atomic<bool>* until = nullptr) {
  std::promise<void> listening;
  auto ready = listening.get_future();
  Received got;
  std::thread server([&] {
    std::optional<EnterNetns> in;
    if (server_ns) in.emplace(*server_ns);
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    inet_pton(AF_INET, server_ip, &a.sin_addr);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) {
      got.error = "bind/listen failed";
      listening.set_value();
      ::close(ls);
      return;
    }
    listening.set_value();
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) {
      got.error = "no connection";
      ::close(ls);
      return;
    }
    int c = ::accept(ls, nullptr, nullptr);
    timeval tv{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(256 * 1024);
    while (true) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n < 0) got.error = "read failed";
      if (n <= 0) break;
      got.hash = fnv1a(buf.data(), static_cast<std::size_t>(n), got.hash);
      got.bytes += static_cast<std::size_t>(n);
    }
    ::close(c);
    ::close(ls);
  });
  ready.wait();
  std::thread client([&] {
    std::optional<EnterNetns> in;
    if (client_ns) in.emplace(*client_ns);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    inet_pton(AF_INET, server_ip, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::vector<std::uint8_t> buf(kChunk);
      for (std::size_t i = 0; until ? !until->load() : i < chunks; ++i) {
        fill_chunk(buf, i);
        if (!qorv::core::write_all(s, buf)) break;
        got.chunks_sent = i + 1;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      ::shutdown(s, SHUT_WR);
    }
    ::close(s);
  });
  client.join();
  server.join();
  return got;
}

// Closes the device and waits until its workers let go of it, so nothing of
// theirs runs on while the process exits.
inline void close_and_wait(std::shared_ptr<DeviceHandle>& handle) {
  if (!handle) return;
  auto weak = handle->weak_lock();
  handle->close();
  handle.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct Engine {
  std::shared_ptr<DeviceHandle> handle;
  Key32 private_key = random_key();
  Key32 public_key = public_of(private_key);
  // Every reply a test reads is also checked to be its record rendered: the
  // parsed reply renders back to the same bytes.
  std::string status() const {
    const auto text = engine_write_status(*handle);
    auto parsed = engine_parse_status_reply(text.view());
    EXPECT_TRUE(parsed && write_status_text(*parsed).view() == text.view()) << text.view();
    return std::string(text.view());
  }
};

// An engine on TUN `tun` (in `ns`, or the calling thread's namespace), with
// one peer and the tunnel address `cidr`. `device_lines` go before the peer,
// `peer_lines` after it; an empty endpoint leaves the peer without one.
inline void start_engine(Engine& e, const TestHost* ns, const std::string& tun, std::uint16_t port, const Engine& peer,
                         const std::string& peer_endpoint, const std::string& peer_allowed, const std::string& cidr,
                         const std::string& peer_lines = {}, const std::string& device_lines = {},
                         unsigned workers = 2) {
  std::optional<EnterNetns> in;
  if (ns) in.emplace(*ns);
  qorv::quantum::device::DeviceConfig config;
  config.worker_count = workers;
  auto h = DeviceHandle::create(tun, config);
  ASSERT_TRUE(h) << h.error().debug();
  e.handle = *h;
  std::string req = "private_key=" + key_hex(e.private_key) + "\nlisten_port=" + std::to_string(port) + "\n" +
                    device_lines + "public_key=" + key_hex(peer.public_key) + "\n" +
                    (peer_endpoint.empty() ? "" : "endpoint=" + peer_endpoint + "\n") + "allowed_ip=" + peer_allowed +
                    "\n" + peer_lines;
  ASSERT_EQ(engine_set_config(*e.handle, req), 0u);
  auto r = qorv::testkit::sh("ip link set " + tun + " mtu 1420 up && ip addr add " + cidr + " dev " + tun);
  ASSERT_TRUE(r.ok()) << r.err;
}

// The value of `key` in a get reply ("" when absent).
inline std::string status_value(const std::string& status, const std::string& key) {
  auto at = status.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  return status.substr(at, status.find('\n', at) - at);
}

}  // namespace qorv::quantum::device::testing
