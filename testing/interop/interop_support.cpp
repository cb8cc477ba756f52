/*
 * Sets up and checks tunnel interop between two sides, one in the current network namespace and
 * one in namespace "b". Each side runs either the qorv-tunnel-server engine or wireguard-go behind
 * the TunnelEnd interface; both are given a key, one peer and a tunnel address, and can report
 * status and whether a handshake happened. Traffic through the tunnel is tested with ICMP echo
 * (ping) and with a TCP transfer whose bytes are hashed with SHA-256 on both ends. UdpCapture
 * records UDP payloads on a port from a packet socket. Helper failures throw std::runtime_error.
 */
#include "interop_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qorv::interop {

namespace {

using namespace std::chrono_literals;
using testkit::CommandResult;

// Errors become std::runtime_error, so they unwind through constructors and helpers up to the test
// that called them.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Strips only trailing newlines, carriage returns and spaces; leading whitespace is kept.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// argv run inside the side's namespace.
std::vector<std::string> in_ns(const Side& side, std::vector<std::string> argv) {
  // An empty netns is the current namespace, so argv runs unchanged there.
  if (side.netns.empty()) return argv;
  std::vector<std::string> full = {"ip", "netns", "exec", side.netns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// On a non-zero exit it throws with the command, the side ("a" for the current namespace) and the
// command's stderr.
CommandResult run_ok(const Side& side, const std::vector<std::string>& argv) {
  auto r = testkit::run(in_ns(side, argv));
  if (!r.ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    fail("`" + cmd + "` in " + (side.netns.empty() ? "a" : side.netns) + " exited " + std::to_string(r.exit_code) +
         ": " + r.err);
  }
  return r;
}

// Polls every 20 ms until the limit, then calls pred once more, so a condition that turns true
// right at the deadline still counts and a zero limit still tests once.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Gives interface names such as "qva"/"qvb" and "wga"/"wgb", so both ends can coexist.
std::string side_suffix(const Side& side) { return side.netns.empty() ? "a" : "b"; }

// Brings the tunnel interface up with its address and the MTU that fits a
// 1500-byte veth.
void address_interface(const Side& side, const std::string& iface) {
  run_ok(side, {"ip", "link", "set", "dev", iface, "mtu", "1420", "up"});
  run_ok(side, {"ip", "addr", "add", side.tun_ip + "/24", "dev", iface});
}

// A tunnel end run by qorv-tunnel-server, configured through a generated config file and queried
// through a status file it writes on SIGUSR1.
class EngineEnd : public TunnelEnd {
 public:
  EngineEnd(const Side& side, const KeyPair& keys, const PeerConfig& peer, std::vector<std::string> env,
            const EngineExtras& extras)
      : side_(side), iface_("qv" + side_suffix(side)) {
    // The extensions are off unless the extras turn them on: plain messages,
    // no padding, no header mask, no trailer, no post-quantum exchange, no
    // port-rotation ladder.
    std::string cfg = "private_key=" + keys.private_key + "\nlisten_port=" + std::to_string(kPort) +
                      "\nobfuscation=off\npq_psk=off\nrotation_ladder=false\n" + extras.device;
    // extras.device is pasted in as it is, so when it is not empty it must end in a newline, or
    // its last line runs into "public_key=".
    cfg += "public_key=" + peer.public_key + "\nheader_mask=off\n" + extras.peer;
    if (peer.preshared_key) cfg += "preshared_key=" + *peer.preshared_key + "\n";
    if (peer.endpoint) cfg += "endpoint=" + *peer.endpoint + "\n";
    cfg += "allowed_ip=" + peer.allowed_ip + "\n";
    // Mode 0600, since the file holds the private key.
    testkit::write_file(dir_ / "engine.conf", cfg, 0600);
    std::string ready = dir_ / "ready";
    proc_ = testkit::Process({QORV_TUNNEL_SERVER, "--tun", iface_, "--config", dir_ / "engine.conf", "--ready-file",
                              ready, "--status-file", dir_ / "status"},
                             side.netns, std::move(env));
    // The wait ends early if the process exits; the second exists(ready) then turns an early exit
    // into a failure with the process output.
    if (!wait_for([&] { return exists(ready) || !proc_.running(); }, 10s) || !exists(ready))
      fail("qorv-tunnel-server did not start: " + proc_.output());
    // Runs only after the ready file exists, since before that the tun interface may not exist
    // yet.
    address_interface(side_, iface_);
  }
  // The engine must close cleanly on SIGTERM (under the sanitizer builds a
  // report also makes the exit status non-zero).
  ~EngineEnd() override {
    // stop returns the wait status, which WIFEXITED and WEXITSTATUS take apart.
    int status = proc_.stop(SIGTERM);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ADD_FAILURE() << "qorv-tunnel-server on " << iface_ << " ended with wait status " << status << ":\n"
                    << proc_.output();
  }

  // Removes the old status file first, so the wait below sees only a file written in answer to
  // this SIGUSR1; it returns an empty string if the signal fails or no file comes within 5 s.
  std::string status() {
    std::string path = dir_ / "status";
    ::unlink(path.c_str());
    if (::kill(proc_.pid(), SIGUSR1) != 0) return {};
    if (!wait_for([&] { return exists(path); }, 5s)) return {};
    return testkit::read_file(path);
  }
  std::string describe() override {
    // Everything but the keys.
    std::istringstream in(status());
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("private_key=", 0) != 0 && line.rfind("preshared_key=", 0) != 0) out += line + "\n";
    return out;
  }
  bool handshake_done() override {
    auto s = status();
    auto at = s.find("last_handshake_time_sec=");
    // 26 is the length of "last_handshake_time_sec=0\n". A value such as "=42\n" differs at its
    // 25th character, so it counts as a handshake; a missing key or exactly 0 does not.
    return at != std::string::npos && s.compare(at, 26, "last_handshake_time_sec=0\n") != 0;
  }
  std::string output() override { return proc_.output(); }

 private:
  Side side_;
  std::string iface_;
  testkit::TempDir dir_;
  testkit::Process proc_;
};

// wireguard-go keeps its control socket in /run/wireguard: a private tmpfs
// there keeps the test's sockets apart from everything outside it.
void private_wireguard_run_dir() {
  // The static flag makes the mount happen once per process; later ends share the same tmpfs.
  static bool done = false;
  if (done) return;
  std::filesystem::create_directories("/run/wireguard");
  if (::mount("tmpfs", "/run/wireguard", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    fail(std::string("mount /run/wireguard: ") + std::strerror(errno));
  done = true;
}

// A tunnel end run by wireguard-go, configured and queried with the wg tool through the control
// socket.
class WireguardGoEnd : public TunnelEnd {
 public:
  WireguardGoEnd(const Side& side, const KeyPair& keys, const PeerConfig& peer)
      : side_(side), iface_("wg" + side_suffix(side)) {
    private_wireguard_run_dir();
    // WG_PROCESS_FOREGROUND keeps wireguard-go in the foreground, so the Process owns the running
    // daemon.
    proc_ = testkit::Process({"wireguard-go", iface_}, side.netns, {"WG_PROCESS_FOREGROUND=1"});
    // The control socket appearing is the sign that wireguard-go is ready for wg set.
    std::string sock = "/run/wireguard/" + iface_ + ".sock";
    if (!wait_for([&] { return exists(sock) || !proc_.running(); }, 10s) || !exists(sock))
      fail("wireguard-go did not start: " + proc_.output());
    // wg takes keys from files, so the private key (and below the preshared key) go into 0600
    // files in the temp dir.
    testkit::write_file(dir_ / "key", keys.private_key + "\n", 0600);
    std::vector<std::string> argv = {"wg",   "set",           iface_, "private-key", dir_ / "key", "listen-port",
                                     std::to_string(kPort), "peer", peer.public_key, "allowed-ips", peer.allowed_ip};
    if (peer.preshared_key) {
      testkit::write_file(dir_ / "psk", *peer.preshared_key + "\n", 0600);
      argv.insert(argv.end(), {"preshared-key", dir_ / "psk"});
    }
    if (peer.endpoint) argv.insert(argv.end(), {"endpoint", *peer.endpoint});
    run_ok(side_, argv);
    address_interface(side_, iface_);
  }
  // Unlike EngineEnd, the exit status is not checked.
  ~WireguardGoEnd() override { proc_.stop(SIGTERM); }

  std::string describe() override {
    auto r = testkit::run(in_ns(side_, {"wg", "show", iface_}));
    return r.out + r.err;
  }
  bool handshake_done() override {
    auto r = testkit::run(in_ns(side_, {"wg", "show", iface_, "latest-handshakes"}));
    // The output is "<public key>\t<seconds>"; a value of "0" means no handshake yet.
    auto tab = r.out.find('\t');
    return r.ok() && tab != std::string::npos && trim(r.out.substr(tab + 1)) != "0";
  }
  std::string output() override { return proc_.output(); }

 private:
  Side side_;
  std::string iface_;
  testkit::TempDir dir_;
  testkit::Process proc_;
};

// ---- transfer ---------------------------------------------------------------

// A fast deterministic byte stream (splitmix64).
struct ByteStream {
  // Each 8-byte step advances state, so the same seed gives the same bytes. A fill whose size is
  // not a multiple of 8 drops the rest of its last word, so the stream also depends on how it is
  // split into calls.
  std::uint64_t state;
  void fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      std::memcpy(out + i, &z, std::min<std::size_t>(8, n - i));
    }
  }
};

class Sha256 {
 public:
  // One digest per object: update any number of times, then finish once.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Enters the side's namespace for the guard's scope. A socket made inside stays in that namespace
// after the scope ends, which is how ping and tcp_transfer reach into namespace "b".
class NetnsGuard {
 public:
  explicit NetnsGuard(const Side& side) {
    if (!side.netns.empty()) enter_.emplace(side.ns_path());
  }

 private:
  std::optional<testkit::EnterNetns> enter_;
};

// Without these, a stalled tunnel would block recv or send forever; with them the call fails with
// an error after the given seconds.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) fail("bad address " + ip);
  return sa;
}

constexpr std::uint16_t kTransferPort = 5201;
constexpr int kIoTimeoutSeconds = 30;

struct ReceiveResult {
  std::string error;
  std::uint64_t bytes = 0;
  std::array<std::uint8_t, 32> digest{};
};

// Waits up to 30 s for one connection, then reads to EOF, hashing as it goes. On a read error it
// still returns the bytes counted and the digest so far.
ReceiveResult receive_all(int listener) {
  ReceiveResult r;
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, kIoTimeoutSeconds * 1000) != 1) {
    r.error = "receiver: no connection arrived";
    return r;
  }
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    r.error = std::string("receiver: accept: ") + std::strerror(errno);
    return r;
  }
  set_timeouts(fd, kIoTimeoutSeconds);
  Sha256 sha;
  std::vector<std::uint8_t> buf(256 * 1024);
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero means the sender shut down its writing side, which is the normal end.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = std::string("receiver: recv: ") + std::strerror(errno) + " after " + std::to_string(r.bytes) + " bytes";
      break;
    }
    sha.update(buf.data(), static_cast<std::size_t>(n));
    r.bytes += static_cast<std::uint64_t>(n);
  }
  r.digest = sha.finish();
  ::close(fd);
  return r;
}

}  // namespace

// The private key comes from wg genkey; wg pubkey derives the public key from it on stdin.
KeyPair make_keys() {
  KeyPair k;
  k.private_key = trim(testkit::sh_ok("wg genkey"));
  testkit::RunOptions opt;
  opt.input = k.private_key + "\n";
  auto r = testkit::run({"wg", "pubkey"}, opt);
  if (!r.ok()) fail("wg pubkey: " + r.err);
  k.public_key = trim(r.out);
  return k;
}

std::string make_psk() { return trim(testkit::sh_ok("wg genpsk")); }

// Side a is the current namespace and b the namespace "b"; 10.9.0.x addresses the link between
// them, 10.77.0.x the tunnel.
TestNet::TestNet() : host_("b") {
  a = Side{"", "10.9.0.1", "10.77.0.1"};
  b = Side{"b", "10.9.0.2", "10.77.0.2"};
  link_ = host_.connect(a.lan_ip + "/24", b.lan_ip + "/24");
}

std::unique_ptr<TunnelEnd> start_engine(const Side& side, const KeyPair& keys, const PeerConfig& peer,
                                        std::vector<std::string> env, const EngineExtras& extras) {
  return std::make_unique<EngineEnd>(side, keys, peer, std::move(env), extras);
}

// Returns the text after "key=" on the first line that starts with it, or nullopt; for
// "ech=1\nsni=x" and key "sni" it gives "x".
std::optional<std::string> reply_value(const std::string& reply, const std::string& key) {
  std::istringstream in(reply);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return std::nullopt;
}

UdpCapture::UdpCapture(std::uint16_t port) : port_(port) {
  fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd_ < 0) fail(std::string("capture socket: ") + std::strerror(errno));
  // The 100 ms receive timeout lets the loop check stop_ regularly even when no packets arrive.
  timeval tv{0, 100'000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Segmentation offload hands the socket trains of datagrams as one
  // packet; the virtio-net header in front tells the datagram size.
  int on = 1;
  if (::setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0)
    fail(std::string("PACKET_VNET_HDR: ") + std::strerror(errno));
  thread_ = std::thread([this] {
    std::vector<std::uint8_t> buf(70000);
    constexpr std::size_t kVnet = 10 + 14;  // the virtio-net and Ethernet headers
    while (!stop_.load()) {
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      // 28 is a minimal 20-byte IPv4 header plus the 8-byte UDP header.
      if (got < static_cast<ssize_t>(kVnet + 28)) continue;
      // gso_size is little-endian at bytes 4-5 of the virtio-net header; the low 7 bits of byte 1
      // are the GSO type, and the high bit is dropped.
      const std::size_t gso_size = static_cast<std::size_t>(buf[4] | (buf[5] << 8));
      const std::uint8_t gso_type = buf[1] & 0x7F;
      const std::uint8_t* ip = buf.data() + kVnet;
      const ssize_t n = got - static_cast<ssize_t>(kVnet);
      // Byte 9 of the IPv4 header is the protocol.
      if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) continue;
      const std::size_t ihl = (ip[0] & 0x0F) * 4u;
      if (static_cast<std::size_t>(n) < ihl + 8) continue;
      const std::uint8_t* udp = ip + ihl;
      const std::uint16_t sport = static_cast<std::uint16_t>((udp[0] << 8) | udp[1]);
      const std::uint16_t dport = static_cast<std::uint16_t>((udp[2] << 8) | udp[3]);
      // Either direction counts, so both sent and received datagrams of the port are captured.
      if (sport != port_ && dport != port_) continue;
      const std::uint8_t* end = ip + n;
      const std::uint8_t* at = udp + 8;
      // 5: UDP segmentation (VIRTIO_NET_HDR_GSO_UDP_L4).
      const std::size_t step = gso_type == 5 && gso_size > 0 ? gso_size : static_cast<std::size_t>(end - at);
      for (; at < end; at += std::min<std::size_t>(step, end - at))
        payloads_.emplace_back(at, at + std::min<std::size_t>(step, end - at));
    }
  });
}

UdpCapture::~UdpCapture() {
  if (thread_.joinable()) stop();
  if (fd_ >= 0) ::close(fd_);
}

// Joins the thread before handing over payloads_, so the vector is never read while the thread
// appends to it; a second call returns the moved-from vector.
std::vector<std::vector<std::uint8_t>> UdpCapture::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  return std::move(payloads_);
}

std::unique_ptr<TunnelEnd> start_wireguard_go(const Side& side, const KeyPair& keys, const PeerConfig& peer) {
  return std::make_unique<WireguardGoEnd>(side, keys, peer);
}

std::string PingResult::text() const {
  return "ping: " + std::to_string(sent) + " sent, " + std::to_string(answered) + " answered" +
         (error.empty() ? "" : ", " + error);
}

// Sends one 64-byte echo request every 200 ms and stops when count distinct replies have come or
// after 10 s. The raw socket is made in the sender's namespace.
PingResult ping(const Side& from, const std::string& to, int count) {
  PingResult r;
  r.wanted = count;
  int fd;
  {
    NetnsGuard in(from);
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  if (fd < 0) {
    r.error = std::string("socket: ") + std::strerror(errno);
    return r;
  }
  sockaddr_in dst = address_of(to, 0);
  // Echo id from the process id, so replies to other pingers are told apart.
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid() ^ 0x5a5a);
  auto end = std::chrono::steady_clock::now() + 10s;
  auto next_send = std::chrono::steady_clock::now();
  std::vector<bool> seen;
  while (r.answered < count && std::chrono::steady_clock::now() < end) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_send) {
      // Type 8 (echo request), code 0, and a zero checksum field while the sum is computed.
      std::uint8_t req[64] = {8, 0, 0, 0};
      std::uint16_t seq = static_cast<std::uint16_t>(r.sent);
      req[4] = static_cast<std::uint8_t>(id >> 8);
      req[5] = static_cast<std::uint8_t>(id);
      req[6] = static_cast<std::uint8_t>(seq >> 8);
      req[7] = static_cast<std::uint8_t>(seq);
      for (std::size_t i = 8; i < sizeof req; ++i) req[i] = static_cast<std::uint8_t>(i);
      std::uint32_t sum = 0;
      // One's-complement sum of 16-bit big-endian words; the while loop folds carries back in, and
      // the complement goes into bytes 2-3.
      for (std::size_t i = 0; i < sizeof req; i += 2) sum += (req[i] << 8) | req[i + 1];
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      req[2] = static_cast<std::uint8_t>(~sum >> 8);
      req[3] = static_cast<std::uint8_t>(~sum);
      if (::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == sizeof req) {
        ++r.sent;
        seen.push_back(false);
      }
      next_send = now + 200ms;
    }
    pollfd p{fd, POLLIN, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_send - std::chrono::steady_clock::now());
    // Waits until the next send time, at least 1 ms, so sending keeps its pace while waiting for
    // replies.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(wait.count(), 1))) != 1) continue;
    std::uint8_t buf[1500];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    // A raw ICMP socket returns the IP header too, so 28 is 20 bytes of IP plus the 8-byte ICMP
    // header.
    if (n < 28 || src.sin_addr.s_addr != dst.sin_addr.s_addr) continue;
    std::size_t ihl = (buf[0] & 0x0F) * 4u;
    // Type 0 is echo reply; the own requests looped back would be type 8.
    if (static_cast<std::size_t>(n) < ihl + 8 || buf[ihl] != 0) continue;  // echo replies only
    std::uint16_t rid = static_cast<std::uint16_t>((buf[ihl + 4] << 8) | buf[ihl + 5]);
    std::uint16_t rseq = static_cast<std::uint16_t>((buf[ihl + 6] << 8) | buf[ihl + 7]);
    // A sequence never sent or already answered is ignored, so duplicates cannot raise answered.
    if (rid != id || rseq >= seen.size() || seen[rseq]) continue;
    seen[rseq] = true;
    ++r.answered;
  }
  ::close(fd);
  return r;
}

// Sends bytes from ByteStream(seed) over TCP from sender to receiver's tunnel address and returns
// counts and digests of both ends for comparison. The listener is made before the sender connects,
// so the connection cannot arrive too early.
TransferResult tcp_transfer(const Side& sender, const Side& receiver, std::uint64_t bytes, std::uint64_t seed) {
  TransferResult result;
  int listener = -1;
  {
    NetnsGuard in(receiver);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = address_of(receiver.tun_ip, kTransferPort);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 1) != 0)
      fail(std::string("receiver: listen: ") + std::strerror(errno));
  }
  // receive_all runs on its own thread while this one sends; the socket number is captured by
  // value.
  auto receiving = std::async(std::launch::async, [listener] { return receive_all(listener); });

  Sha256 sha;
  {
    NetnsGuard in(sender);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeouts(fd, kIoTimeoutSeconds);
    sockaddr_in sa = address_of(receiver.tun_ip, kTransferPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      result.error = std::string("sender: connect: ") + std::strerror(errno);
    } else {
      ByteStream stream{seed};
      std::vector<std::uint8_t> buf(256 * 1024);
      while (result.sent < bytes && result.error.empty()) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - result.sent));
        stream.fill(buf.data(), n);
        sha.update(buf.data(), n);
        std::size_t off = 0;
        while (off < n) {
          ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            result.error = std::string("sender: send: ") + std::strerror(errno) + " after " +
                           std::to_string(result.sent + off) + " bytes";
            break;
          }
          off += static_cast<std::size_t>(w);
        }
        // After a failed send, off holds only the bytes of the chunk that went out, so sent stays
        // exact.
        result.sent += off;
      }
      ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
  }
  result.sent_digest = sha.finish();
  // When the sender failed, the listener is shut down so the receiver is not left waiting on it.
  if (!result.error.empty()) ::shutdown(listener, SHUT_RDWR);
  ReceiveResult got = receiving.get();
  ::close(listener);
  result.received = got.bytes;
  result.received_digest = got.digest;
  // A sender error comes first; the receiver's error is reported only when the sender had none.
  if (result.error.empty()) result.error = got.error;
  return result;
}

}  // namespace qorv::interop
