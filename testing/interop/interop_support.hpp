// Helpers of the interoperability tests: two network namespaces joined by a
// veth (the test's own namespace, side "a", and a TestHost, side "b"), a
// tunnel endpoint on each side (the engine through qorv-tunnel-server, or
// wireguard-go configured with wg), and a checksummed TCP transfer between
// the tunnel addresses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorv-testkit/testkit.hpp"

namespace qorv::interop {

// A key pair as wg prints it (base64).
struct KeyPair {
  std::string private_key;
  std::string public_key;
};
KeyPair make_keys();
std::string make_psk();

// One side of the test network.
struct Side {
  std::string netns;   // empty: the test's own namespace
  std::string lan_ip;  // its veth address
  std::string tun_ip;  // its tunnel address (a /24 holds both sides)
  std::string ns_path() const { return netns.empty() ? "/proc/self/ns/net" : "/run/netns/" + netns; }
};

// The two namespaces: side a (own namespace, 10.9.0.1) and side b (TestHost
// "b", 10.9.0.2), tunnel addresses 10.77.0.1 and 10.77.0.2.
class TestNet {
 public:
  TestNet();
  Side a, b;
  testkit::TestHost& host() { return host_; }

 private:
  testkit::TestHost host_;
  testkit::Link link_;
};

// What one tunnel endpoint knows of the other.
struct PeerConfig {
  std::string public_key;
  std::optional<std::string> preshared_key;
  std::optional<std::string> endpoint;  // none: learnt from the peer's first message
  std::string allowed_ip;               // e.g. "10.77.0.2/32"
};

class TunnelEnd {
 public:
  virtual ~TunnelEnd() = default;
  // The interface's configuration as text (the engine's "get" text, or
  // `wg show IFACE dump`), for failure messages.
  virtual std::string describe() = 0;
  // Whether the peer has completed a handshake.
  virtual bool handshake_done() = 0;
  virtual std::string output() = 0;
};

constexpr std::uint16_t kPort = 51820;

// Configuration lines that turn the engine's extensions on; each follows
// the defaults (every extension off) and so overrides them.
struct EngineExtras {
  std::string device;  // before the peer, e.g. "obfuscation=required\npadding=16-64\n"
  std::string peer;    // in the peer's section, e.g. "header_mask=on\n"
};

// The engine (qorv-tunnel-server) on TUN "qv0" of `side`.
std::unique_ptr<TunnelEnd> start_engine(const Side& side, const KeyPair& keys, const PeerConfig& peer,
                                        std::vector<std::string> env = {}, const EngineExtras& extras = {});

// The value of `key` in a get reply (the engine's describe() text), or
// nothing.
std::optional<std::string> reply_value(const std::string& reply, const std::string& key);

// Every UDP payload to or from `port` seen in the calling thread's network
// namespace (an AF_PACKET socket) between start and stop.
class UdpCapture {
 public:
  explicit UdpCapture(std::uint16_t port);
  ~UdpCapture();
  std::vector<std::vector<std::uint8_t>> stop();

 private:
  int fd_ = -1;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::vector<std::vector<std::uint8_t>> payloads_;
  std::thread thread_;
};
// wireguard-go on "wg0" of `side`.
std::unique_ptr<TunnelEnd> start_wireguard_go(const Side& side, const KeyPair& keys, const PeerConfig& peer);

// ICMP echo from `from`'s namespace to `to`: requests every 200 ms until
// `count` answers came or 10 s passed.
struct PingResult {
  int sent = 0, answered = 0, wanted = 0;
  std::string error;
  bool ok() const { return error.empty() && answered >= wanted; }
  std::string text() const;
};
PingResult ping(const Side& from, const std::string& to, int count = 3);

// A TCP transfer of `bytes` pseudo-random bytes from `sender` to the
// receiver's tunnel address; both sides hash what they saw.
struct TransferResult {
  std::string error;  // empty: both ends finished
  std::uint64_t sent = 0, received = 0;
  std::array<std::uint8_t, 32> sent_digest{}, received_digest{};
  bool intact() const { return error.empty() && sent == received && sent_digest == received_digest; }
};
TransferResult tcp_transfer(const Side& sender, const Side& receiver, std::uint64_t bytes, std::uint64_t seed);

// The size of each transfer: 100 MB in the long run, less in the default
// one (the build sets QORV_INTEROP_TRANSFER_BYTES).
#ifndef QORV_INTEROP_TRANSFER_BYTES
#define QORV_INTEROP_TRANSFER_BYTES 100000000ull
#endif
constexpr std::uint64_t kTransferBytes = QORV_INTEROP_TRANSFER_BYTES;

}  // namespace qorv::interop
