// Interoperation with wireguard-go as an independent black-box peer, inside
// the test's own network and mount namespace: handshakes in both directions
// and IP packets through the kernel on the far side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "noise_test_support.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-testkit/skip.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/cookie.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

extern char** environ;

namespace qorv::quantum {
namespace {

using namespace testing;
namespace c = crypto;
using namespace std::chrono_literals;

// Interface name that wireguard-go creates and that the `wg` and `ip` commands below configure;
// the UAPI socket path is derived from it.
constexpr const char* kIf = "qorvwgt0";
// UDP port that `wg set` gives wireguard-go to listen on; the client socket connects to it on
// loopback.
constexpr int kPort = 51820;

// `std::system` returns the shell's exit status, so callers treat 0 as success.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Internet checksum: adds big-endian 16-bit words, pads an odd last byte with a zero low byte,
// folds carries back into 16 bits and returns the complement. The checksum field must be zero
// while summing.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t(p[i]) << 8) | p[i + 1];
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from 10.99.0.2 to 10.99.0.1.
Bytes echo_request() {
  // 20-byte IPv4 header, 8-byte ICMP header and 8 payload bytes, 36 in all; unset fields stay
  // zero.
  Bytes p(28 + 8, 0);
  // Version 4 with a 5-word header; byte 2, the high byte of the total length, stays 0 because 36
  // fits in byte 3.
  p[0] = 0x45;
  p[3] = static_cast<std::uint8_t>(p.size());
  // TTL 64 and protocol 1 (ICMP).
  p[8] = 64;
  p[9] = 1;
  std::uint8_t src[4] = {10, 99, 0, 2}, dst[4] = {10, 99, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::uint16_t ip = checksum(p.data(), 20);
  p[10] = ip >> 8, p[11] = ip & 0xFF;
  // ICMP type 8 (echo request), identifier 0x1234, sequence 1.
  p[20] = 8;
  p[24] = 0x12, p[25] = 0x34, p[27] = 1;
  std::memcpy(&p[28], "qorvping", 8);
  std::uint16_t ic = checksum(&p[20], p.size() - 20);
  p[22] = ic >> 8, p[23] = ic & 0xFF;
  return p;
}

// Each test gets a freshly spawned wireguard-go configured with a fixed peer, a connected loopback
// UDP socket, and a PeerTunnel holding the matching keys.
class WireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only inside the harness's throwaway namespaces: this test makes an
    // interface and mounts a tmpfs.
    const char* ns = std::getenv("QORV_NS");
    if (ns == nullptr || std::string(ns) != "1") QORV_SKIP() << "needs the namespace launcher";
    if (access("/usr/bin/wireguard-go", X_OK) != 0 || access("/usr/bin/wg", X_OK) != 0)
      QORV_SKIP() << "wireguard-go or wg not installed";
    // The UAPI sockets go to a tmpfs of this test's own mount namespace.
    std::filesystem::create_directories("/run/wireguard");
    // Mounted before wireguard-go starts so that its control socket is created inside this private
    // tmpfs.
    ASSERT_EQ(mount("tmpfs", "/run/wireguard", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0);
    // /run/qorv is a tmpfs of this test's namespace (PIDs repeat across
    // test namespaces, so a /tmp name would not be private).
    dir_ = "/run/qorv/wgtest";
    std::filesystem::create_directories(dir_);

    server_key_ = c::x25519_generate();
    client_key_ = c::x25519_generate();
    server_pub_ = c::x25519_public(server_key_);
    client_pub_ = c::x25519_public(client_key_);
    // `wg` reads the private key from a file as base64 followed by a newline.
    std::ofstream(dir_ / "key") << core::base64_encode(server_key_.span()) << "\n";
    // Leaves the key file readable by its owner only.
    std::filesystem::permissions(dir_ / "key", std::filesystem::perms::owner_read);

    const char* argv[] = {"wireguard-go", "-f", kIf, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, "/usr/bin/wireguard-go", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::string sock = std::string("/run/wireguard/") + kIf + ".sock";
    // Polls for the control socket for up to 100 × 50 ms, about 5 s; the assertion after the loop
    // reports a timeout.
    for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(access(sock.c_str(), F_OK), 0) << "wireguard-go did not start";

    // The client side is a UDP socket on loopback.
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads it back for the peer
    // endpoint.
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    client_port_ = ntohs(local.sin_port);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(kPort);
    // Connecting fixes the destination for `send` and limits `recv` to datagrams from
    // wireguard-go's port.
    ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    timeval tv{0, 200'000};
    // A 200 ms timeout makes `recv` return -1 periodically, so the receive loops can check their
    // deadlines.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::string cmd = std::string("wg set ") + kIf + " private-key " + (dir_ / "key").string() + " listen-port " +
                      std::to_string(kPort) + " peer " + core::base64_encode(client_pub_) +
                      " allowed-ips 10.99.0.2/32 endpoint 127.0.0.1:" + std::to_string(client_port_);
    ASSERT_EQ(run(cmd), 0);
    ASSERT_EQ(run(std::string("ip addr add 10.99.0.1/24 dev ") + kIf), 0);
    ASSERT_EQ(run(std::string("ip link set ") + kIf + " up"), 0);

    PeerTunnelConfig cfg;
    cfg.own_private = client_key_;
    cfg.peer_public = server_pub_;
    cfg.local_index = 0x00ABC000;
    tunnel_ = std::make_unique<PeerTunnel>(cfg);
  }

  // Every step is guarded or ignores failure, so teardown also runs after an early skip or failed
  // assertion in SetUp.
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      // SIGTERM stops wireguard-go, and waitpid reaps it before the mount is detached.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    umount2("/run/wireguard", MNT_DETACH);
  }

  // A fatal assertion here only returns from this helper, not from the calling test.
  void send(std::span<const std::uint8_t> msg) { ASSERT_EQ(::send(fd_, msg.data(), msg.size(), 0), ssize_t(msg.size())); }

  // Receives datagrams until one gives a result other than Done or the deadline passes.
  TunnResult receive(Bytes& in, Bytes& out, std::chrono::seconds deadline = 5s) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      // Restored to full size on every pass because the previous datagram shrank it.
      in.assign(2048, 0);
      ssize_t n = recv(fd_, in.data(), in.size(), 0);
      if (n <= 0) continue;
      in.resize(static_cast<std::size_t>(n));
      // BaseOnly rejects any message whose length differs from its base size, except data
      // messages.
      auto parsed = parse_message(in, Strictness::BaseOnly);
      if (!parsed) continue;
      out.assign(2048, 0);
      auto r = tunnel_->receiving().receive_message(*parsed, false, out);
      if (r.kind == TunnResult::Kind::Done) continue;
      return r;
    }
    // Reaching the deadline is reported as NoCurrentSession, which fails the caller's kind check.
    return TunnResult::err(TunnelError::NoCurrentSession);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::uint16_t client_port_ = 0;
  c::Secret32 server_key_, client_key_;
  c::Key32 server_pub_{}, client_pub_{};
  std::unique_ptr<PeerTunnel> tunnel_;
};

TEST_F(WireguardGo, WeInitiateAndPingThroughTheTunnel) {
  Bytes buf(256), in, out;
  // Starts the handshake as initiator; wireguard-go answers with a response message.
  auto init = tunnel_->handshake().write_initiation(buf, false);
  ASSERT_TRUE(init && !init->empty());
  send(*init);
  auto k = receive(in, out);
  ASSERT_EQ(k.kind, TunnResult::Kind::WriteToNetwork) << tunnel_error_name(k.error);
  send(k.data);  // the keepalive that confirms the session

  Bytes ping = echo_request(), dout(256);
  auto msg = tunnel_->sending().encapsulate(ping, dout);
  ASSERT_TRUE(msg);
  send(*msg);
  auto reply = receive(in, out);
  // The kernel behind wireguard-go answered the ping, and the reply came back through the tunnel.
  ASSERT_EQ(reply.kind, TunnResult::Kind::Ipv4Packet) << tunnel_error_name(reply.error);
  ASSERT_GE(reply.data.size(), 36u);
  // Offset 20 is the ICMP type after the 20-byte IP header; type 0 is echo reply.
  EXPECT_EQ(reply.data[20], 0);  // echo reply
  EXPECT_EQ(reply.source[0], 10);
  EXPECT_EQ(reply.source[3], 1);
  // The echo reply carries the request's payload back unchanged at the same offset.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data.data() + 28), 8), "qorvping");
}

TEST_F(WireguardGo, TheyInitiateAndWeAnswer) {
  // A datagram routed into the tunnel makes wireguard-go start a handshake.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  // Port 9 needs no listener; the datagram only has to enter the tunnel.
  dst.sin_port = htons(9);
  inet_pton(AF_INET, "10.99.0.2", &dst.sin_addr);
  const char payload[] = "hello";
  ASSERT_EQ(sendto(u, payload, 5, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 5);
  close(u);

  // Checks the initiation's MAC against our public key before any decryption.
  RateLimiter limiter(client_pub_, RateLimiter::kIdentityLimit, system_clock());
  auto id = StaticIdentity::from_private(client_key_);
  Bytes in(2048), out(2048);
  auto until = std::chrono::steady_clock::now() + 5s;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < until) {
    in.assign(2048, 0);
    ssize_t n = recv(fd_, in.data(), in.size(), 0);
    if (n <= 0) continue;
    in.resize(static_cast<std::size_t>(n));
    auto parsed = parse_message(in, Strictness::BaseOnly);
    // With no session yet, the first datagram that arrives must be wireguard-go's initiation.
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->type(), MessageType::Initiation);
    auto pass = limiter.verify_handshake(*parsed, std::nullopt, out, false);
    ASSERT_EQ(pass.kind, TunnResult::Kind::Done);
    // Decrypts the initiator's static key so the test can check it is the server's key; the result
    // is then passed to consume_initiation.
    auto prelude = open_initiation(id, std::get<InitiationView>(parsed->msg));
    ASSERT_TRUE(prelude);
    EXPECT_EQ(prelude->initiator_static, server_pub_);
    auto r = tunnel_->handshake().consume_initiation(std::get<InitiationView>(parsed->msg), parsed->extended, false,
                                                     out, &*prelude);
    ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork) << tunnel_error_name(r.error);
    send(r.data);
    answered = true;
  }
  ASSERT_TRUE(answered);
  // The queued datagram arrives as an IPv4 packet from 10.99.0.1.
  Bytes in2, out2;
  auto pkt = receive(in2, out2);
  ASSERT_EQ(pkt.kind, TunnResult::Kind::Ipv4Packet) << tunnel_error_name(pkt.error);
  // Byte 9 of the IPv4 header is the protocol. The payload starts at 28, after the 20-byte IP
  // header and 8-byte UDP header.
  EXPECT_EQ(pkt.data[9], 17);  // UDP
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pkt.data.data() + 28), 5), "hello");
  // Receiving the first data packet as responder leaves a session that can send.
  EXPECT_TRUE(tunnel_->sessions().can_send());
}

}  // namespace
}  // namespace qorv::quantum
