// The mesh's meet connections against the test meet relay: a connection
// opens, carries the relay's first record back as meet bytes, and ends
// without an event when the mesh closes or replaces it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "mesh/transport.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-disco/echo.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "support/tls_server.hpp"

namespace qorv::service::mesh {
namespace {

using namespace std::chrono_literals;

class MeetTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::namespaces_ready());
    ASSERT_TRUE(core::start_crypto());
    auto cert = pki_.issue({"meet.test"});
    testkit::write_file(dir_ / "cert.pem", cert.cert_pem);
    // The key file is written owner-only, mode 0600.
    testkit::write_file(dir_ / "key.pem", cert.key_pem, 0600);
    std::array<std::uint8_t, 32> secret{};
    core::Random::system().fill(secret);
    relay_ = testkit::Process({QORV_MEET_RELAY, "--listen", "127.0.0.1", "--secret", core::hex_encode(secret),
                               "--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem"});
    // Polls the relay's output up to 100 times, 50 ms apart, for about five seconds in all; for
    // output such as "port 41234\n" the substring starting 5 characters after "port " and ending
    // at the newline gives "41234".
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      const std::string out = relay_.output();
      // The newline must already be present, so a line the relay is still writing is never taken
      // as a partial port.
      if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != std::string::npos)
        port_ = out.substr(at + 5, out.find('\n', at) - at - 5);
      else
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(port_.empty()) << relay_.output();
    // The transport is given the test CA, the one that issued the relay's certificate.
    settings_.ca_pem = pki_.ca_pem();
    // meet.test is mapped to loopback, so a wss URL naming meet.test reaches the relay while still
    // naming meet.test.
    settings_.dial_map.emplace();
    (*settings_.dial_map)["meet.test"] = "127.0.0.1";
  }
  std::string url() const { return "wss://meet.test:" + port_; }

  // The next message within `wait`, or none.
  std::optional<MeshWorkerMsg> next(core::Receiver<MeshWorkerMsg>& inbox, std::chrono::milliseconds wait = 5s) {
    auto got = inbox.recv_for(wait);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  transport::test::TestPki pki_;
  testkit::TempDir dir_;
  testkit::Process relay_;
  std::string port_;
  DialSettings settings_;
};

TEST_F(MeetTransport, OpensCarriesTheRelaysRecordAndClosesQuietly) {
  auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(kWorkerInboxCapacity);
  // start_sync is not called: this test drives meet connections alone.
  MeshTransport transport(tx, "wss://sync.test/v1/socket", settings_);
  transport.open_meet(7, url(), "");
  auto opened = next(rx);
  ASSERT_TRUE(opened && std::holds_alternative<worker_msg::MeetOpened>(*opened)) << relay_.output();
  // The id handed to open_meet comes back on each of that connection's events.
  EXPECT_EQ(std::get<worker_msg::MeetOpened>(*opened).conn, 7u);
  // The relay speaks first: its key frame arrives as meet bytes.
  auto bytes = next(rx);
  ASSERT_TRUE(bytes && std::holds_alternative<worker_msg::MeetBytes>(*bytes));
  EXPECT_EQ(std::get<worker_msg::MeetBytes>(*bytes).conn, 7u);
  EXPECT_FALSE(std::get<worker_msg::MeetBytes>(*bytes).bytes.empty());

  // A second connection under the same id replaces the first, which ends
  // without an event; closing the second ends it quietly too.
  transport.open_meet(7, url(), "");
  opened = next(rx);
  ASSERT_TRUE(opened && std::holds_alternative<worker_msg::MeetOpened>(*opened));
  // The loop drains the inbox until it stays empty for 1 s and fails on any MeetClosed, covering
  // both the replaced connection and the closed one.
  transport.close_meet(7);
  while (auto more = next(rx, 1s)) EXPECT_FALSE(std::holds_alternative<worker_msg::MeetClosed>(*more));
}

TEST_F(MeetTransport, AHostOutsideTheDialMapFailsOnceAndResolvesEmpty) {
  auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(kWorkerInboxCapacity);
  MeshTransport transport(tx, "wss://sync.test/v1/socket", settings_);
  // elsewhere.test has no entry in the dial map, so the dial fails and a MeetClosed arrives for id
  // 3 with no MeetOpened before it.
  transport.open_meet(3, "wss://elsewhere.test:" + port_, "wss://meet.test:1");
  auto closed = next(rx);
  ASSERT_TRUE(closed && std::holds_alternative<worker_msg::MeetClosed>(*closed));
  EXPECT_EQ(std::get<worker_msg::MeetClosed>(*closed).conn, 3u);

  // A look-up of the same unmapped host answers with an empty address list, while meet.test
  // answers with its single mapped address.
  transport.resolve_meet_host(*qorv::mesh::HostId::make("meet-1"), "elsewhere.test");
  auto resolved = next(rx);
  ASSERT_TRUE(resolved && std::holds_alternative<worker_msg::Resolved>(*resolved));
  EXPECT_TRUE(std::get<worker_msg::Resolved>(*resolved).addrs.empty());
  transport.resolve_meet_host(*qorv::mesh::HostId::make("meet-1"), "meet.test");
  resolved = next(rx);
  ASSERT_TRUE(resolved && std::holds_alternative<worker_msg::Resolved>(*resolved));
  ASSERT_EQ(std::get<worker_msg::Resolved>(*resolved).addrs.size(), 1u);
  EXPECT_EQ(std::get<worker_msg::Resolved>(*resolved).addrs[0].to_string(), "127.0.0.1");
}

// An echo port on loopback: answers each request with the address it came
// from, or stays silent.
class EchoPort {
 public:
  // Each port has its own fresh x25519 key; key() exposes only the public half, which echo_host
  // puts in the MeetHost.
  explicit EchoPort(bool answers) : secret_(quantum::crypto::x25519_generate()), answers_(answers) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The eventfd exists so the destructor can wake the thread out of its blocking poll.
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { serve(); });
  }
  // Without the write to stop_ the thread would stay in poll forever and join would never return.
  ~EchoPort() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof(one));
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  qorv::mesh::Key key() const {
    qorv::mesh::Key k;
    k.bytes = quantum::crypto::x25519_public(secret_);
    return k;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      // Returns on a poll error or as soon as the stop eventfd is readable, even when a datagram
      // is waiting too.
      if (::poll(p, 2, -1) <= 0 || p[1].revents) return;
      std::array<std::uint8_t, 512> buf{};
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A silent port still reads each datagram, so the queue drains, but never answers.
      if (n <= 0 || !answers_) continue;
      // The address the datagram came from is what the reply reports back to the prober.
      auto observed = disco::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      auto reply = disco::answer_echo_request(secret_, quantum::crypto::x25519_public(secret_),
                                              std::span(buf).first(static_cast<std::size_t>(n)), *observed);
      // answer_echo_request may give no reply, and then nothing is sent.
      if (reply) ::sendto(fd_.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  quantum::crypto::Secret32 secret_;
  bool answers_;
  core::UniqueFd fd_, stop_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// `name` is the host the URLs dial; a host id has no dots.
qorv::mesh::MeetHost echo_host(const std::string& name, const EchoPort& echo) {
  // Dots become dashes, so "echo.test" gives the id "echo-test".
  std::string id = name;
  std::replace(id.begin(), id.end(), '.', '-');
  return qorv::mesh::MeetHost{*qorv::mesh::HostId::make(id), *qorv::mesh::Region::make("eu"),
                              *qorv::mesh::WssUrl::make("wss://" + name + "/relay"),
                              *qorv::mesh::WssUrl::make("wss://cdn.test/" + name), echo.key(),
                              *qorv::mesh::Port::make(echo.port())};
}

// The public-address probe asks the first two meet hosts' echo ports from
// marked sockets: a silent first host is passed over for the second, a
// family no host has an address of stays unknown, and a cancel ends it.
TEST(PublicAddrProbe, EchoPortsNameTheAddressAndACancelEndsTheWait) {
  ASSERT_TRUE(testkit::namespaces_ready());
  ASSERT_TRUE(core::start_crypto());
  EchoPort silent(false), answering(true);
  DialSettings settings;
  settings.dial_map.emplace();
  (*settings.dial_map)["silent.test"] = "127.0.0.1";
  (*settings.dial_map)["echo.test"] = "127.0.0.1";
  // The silent host comes first, so a v4 answer can only come from the second host.
  const std::vector hosts{echo_host("silent.test", silent), echo_host("echo.test", answering)};

  // The cancel eventfd starts unsignalled, so the first probe runs to its answer.
  core::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const PublicAddrs found = probe_public_addrs(hosts, settings, cancel.get());
  ASSERT_TRUE(found.v4);
  EXPECT_EQ(found.v4->to_string(), "127.0.0.1");
  // Both hosts map to an IPv4 loopback address only, so no v6 address is found.
  EXPECT_FALSE(found.v6);

  const std::uint64_t one = 1;
  // An eventfd write is exactly 8 bytes; once the counter is set, the second probe starts with the
  // cancel already signalled and finds no address.
  ASSERT_EQ(::write(cancel.get(), &one, sizeof(one)), 8);
  const PublicAddrs cancelled = probe_public_addrs(hosts, settings, cancel.get());
  EXPECT_FALSE(cancelled.v4);
}

}  // namespace
}  // namespace qorv::service::mesh
