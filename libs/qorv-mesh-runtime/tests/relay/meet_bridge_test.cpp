// Two runtimes reach each other through the test meet relay (a separate
// process in its own network namespace): tunnel packets cross each side's
// meet bridge, and discovery then finds the direct path. Each "engine" is a
// UDP socket on the device's mesh listen port that does what the tunnel
// engine does with datagrams there: tunnel messages are kept, the rest goes
// to the runtime's discovery hook.
#include <utility>  // before Boost 1.74, whose asio header misses it

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <thread>

#include "../runtime/runtime_fixtures.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-disco/messages.hpp"
#include "support/relay_side.hpp"
#include "support/tls_server.hpp"

namespace qorv::mesh::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kRelayIp = "10.9.0.2";
constexpr const char* kRelayName = "meet.test.example";
constexpr const char* kOwnIp = "10.9.0.1";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One meet connection, carried the way the service carries it: each
// WebSocket message in is one call of handle_meet_bytes, each queued send
// one message out. Runs on the test's thread through io_context::poll().
struct MeetLink {
  ws::stream<beast::ssl_stream<tcp::socket>> stream;
  beast::flat_buffer buf;
  std::deque<Bytes> outbox;
  std::deque<Bytes> inbox;
  bool writing = false;
  bool closed = false;

  MeetLink(asio::io_context& io, asio::ssl::context& ctx) : stream(io, ctx) {}
  void read() {
    stream.async_read(buf, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed = true;
        return;
      }
      const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
      inbox.emplace_back(p, p + buf.size());
      buf.consume(buf.size());
      read();
    });
  }
  void send(Bytes message) {
    outbox.push_back(std::move(message));
    flush();
  }
  void flush() {
    if (writing || closed || outbox.empty()) return;
    writing = true;
    stream.binary(true);
    stream.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      writing = false;
      if (ec) {
        closed = true;
        return;
      }
      outbox.pop_front();
      flush();
    });
  }
};

// The tunnel engine's mesh listener, as far as the runtime and this test
// need it.
struct SocketEngine : RecordingDevice {
  int fd = -1;
  std::uint16_t port = 0;
  std::shared_ptr<quantum::device::DatagramHook> hook;
  std::vector<std::pair<std::uint16_t, Bytes>> tunnel;  // by source port

  SocketEngine(std::uint16_t listen_port, std::shared_ptr<quantum::device::DatagramHook> h)
      : port(listen_port), hook(std::move(h)) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  ~SocketEngine() override { ::close(fd); }
  bool send_udp(const SocketAddr& to, std::span<const std::uint8_t> datagram) override {
    sockaddr_storage ss{};
    const socklen_t len = to.to_sockaddr(ss);
    return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) > 0;
  }
  void send_to_port(std::uint16_t local_port, const Bytes& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(local_port);
    ASSERT_GT(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  void poll() {
    std::array<std::uint8_t, 2048> buf{};
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      const std::span<const std::uint8_t> d(buf.data(), static_cast<std::size_t>(n));
      auto source = quantum::device::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!source) continue;
      if (disco::is_discovery_datagram(d))
        hook->on_datagram(*source, d);
      else
        tunnel.emplace_back(source->port, Bytes(d.begin(), d.end()));
    }
  }
};

struct Side {
  const TestDevice* dev;
  std::unique_ptr<MeshRuntime> rt;
  std::unique_ptr<SocketEngine> engine;
  std::map<std::uint32_t, std::unique_ptr<MeetLink>> links;
  std::vector<std::uint32_t> to_open;
};

class MeetBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::namespaces_ready());
    ASSERT_TRUE(core::start_crypto());
    host_ = std::make_unique<testkit::TestHost>("meetb");
    host_->connect(std::string(kOwnIp) + "/24", std::string(kRelayIp) + "/24");
    auto cert = pki_.issue({kRelayName});
    testkit::write_file(dir_ / "cert.pem", cert.cert_pem);
    testkit::write_file(dir_ / "key.pem", cert.key_pem, 0600);
    secret_ = quantum::crypto::x25519_generate();
    relay_ = host_->spawn({QORV_MEET_RELAY, "--listen", kRelayIp, "--secret", core::hex_encode(secret_.bytes()),
                           "--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem"});
    for (int i = 0; i < 100 && port_ == 0; ++i) {
      auto out = relay_.output();
      if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != std::string::npos)
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
      else
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(port_, 0) << relay_.output();
    ctx_.add_certificate_authority(asio::buffer(pki_.ca_pem()));
    ctx_.set_verify_mode(asio::ssl::verify_peer);
  }

  MeetHost relay_host() const {
    MeetHost h{*HostId::make("m1"), *Region::make("eu"),
               *WssUrl::make("wss://" + std::string(kRelayName) + "/relay"),
               *WssUrl::make("wss://cdn.test/m1"), Key{}, *Port::make(3478)};
    h.server_box_pub.bytes = meet::test::RelaySide(secret_).public_key();
    return h;
  }

  std::unique_ptr<MeetLink> connect() {
    auto link = std::make_unique<MeetLink>(io_, ctx_);
    beast::get_lowest_layer(link->stream).connect(tcp::endpoint(asio::ip::make_address(kRelayIp), port_));
    SSL_set_tlsext_host_name(link->stream.next_layer().native_handle(), kRelayName);
    link->stream.next_layer().handshake(asio::ssl::stream_base::client);
    link->stream.handshake(kRelayName, "/relay");
    link->read();
    return link;
  }

  // One round of everything the service would do for both sides.
  void round(Side& s) {
    const std::int64_t now = wall_ms();
    for (auto conn : std::exchange(s.to_open, {})) {
      s.links[conn] = connect();
      s.rt->handle_input(rtjson::MeetOpened{conn}, now, s.engine.get());
    }
    for (auto& [conn, link] : s.links) {
      while (!link->inbox.empty()) {
        Bytes m = std::move(link->inbox.front());
        link->inbox.pop_front();
        s.rt->handle_meet_bytes(conn, m, now, s.engine.get());
      }
    }
    s.engine->poll();
    s.rt->handle_input(Input(input::Tick{}), now, s.engine.get());
    while (auto m = s.rt->pop_meet_send()) {
      auto link = s.links.find(m->first);
      if (link != s.links.end()) link->second->send(std::move(m->second));
    }
  }

  template <typename Pred>
  bool run_until(Pred done) {
    for (int i = 0; i < 2000; ++i) {
      // poll() finds the context stopped once it ran out of work.
      io_.restart();
      io_.poll();
      for (auto& s : sides_) round(s);
      hub_.pump(wall_ms());
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  transport::test::TestPki pki_;
  testkit::TempDir dir_;
  std::unique_ptr<testkit::TestHost> host_;
  testkit::Process relay_;
  quantum::crypto::Secret32 secret_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_client};
  SyncHub hub_;
  std::array<Side, 2> sides_;
};

TEST_F(MeetBridgeTest, TunnelPacketsCrossTheMeetBridgeThenTakeTheDirectPath) {
  TestIssuer issuer;
  TestDevice a{issuer, 2, "Laptop"};
  TestDevice b{issuer, 3, "Desk"};
  while (mesh_listen_port(b.mesh_public) == mesh_listen_port(a.mesh_public)) b = TestDevice{issuer, 3, "Desk"};
  const TestDevice* devs[] = {&a, &b};
  for (std::size_t i = 0; i < 2; ++i) {
    Side& s = sides_[i];
    s.dev = devs[i];
    s.rt = *MeshRuntime::create(devs[i]->config(issuer));
    s.rt->set_io(MeshIoThread::start(), [] { return portmap::ProtocolList{}; });
    ASSERT_TRUE(s.rt->datagram_hook());
    s.engine = std::make_unique<SocketEngine>(mesh_listen_port(devs[i]->mesh_public), s.rt->datagram_hook());
    hub_.join(*devs[i], *s.rt, s.engine.get());
  }
  // Both serve as exits, so both keep a meet open; the relay knows each
  // connection by the first 32 bytes of its ticket, the device's relay id.
  for (auto& m : hub_.members) m.exit_on = true;
  hub_.direct = true;
  hub_.meets = {relay_host()};
  hub_.ticket = [](const TestDevice& d, std::int64_t now_ms) {
    MeetTicket t;
    const auto id = derive_meet_key(static_cast<std::uint32_t>(now_ms / 86'400'000), d.mesh_public.bytes);
    std::copy(id.begin(), id.end(), t.bytes.begin());
    return std::optional(t);
  };
  hub_.other_output = [&](std::size_t i, MeshOutput& o) {
    if (auto* open = std::get_if<out::MeetOpen>(&o)) sides_[i].to_open.push_back(open->conn);
  };
  hub_.connect_all(wall_ms());

  Side& sa = sides_[0];
  Side& sb = sides_[1];
  ASSERT_TRUE(run_until([&] {
    return sa.rt->meets().bridges().port(b.mesh_public) && sb.rt->meets().bridges().port(a.mesh_public);
  })) << "the home meets and bridges did not come up";
  const std::uint16_t a_to_b = *sa.rt->meets().bridges().port(b.mesh_public);
  const std::uint16_t b_to_a = *sb.rt->meets().bridges().port(a.mesh_public);
  EXPECT_TRUE(sa.engine->saw("relay_endpoint=127.0.0.1:" + std::to_string(a_to_b)));

  // A tunnel message (bytes 1 to 3 zero) from A's engine to B's relay
  // endpoint arrives at B's engine from B's bridge for A, and back. Like
  // the engine's handshake it is sent again until it arrives: the relay
  // drops what comes before the other side's accept list.
  auto resend = [](SocketEngine& from, std::uint16_t port, const Bytes& data, SocketEngine& to) {
    int rounds = 0;
    return [&from, port, data, &to, rounds]() mutable {
      if (rounds++ % 40 == 0) from.send_to_port(port, data);
      return !to.tunnel.empty();
    };
  };
  const Bytes hello{4, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(run_until(resend(*sa.engine, a_to_b, hello, *sb.engine))) << "the packet did not cross the relay";
  EXPECT_EQ(sb.engine->tunnel[0].first, b_to_a);
  EXPECT_EQ(sb.engine->tunnel[0].second, hello);
  const Bytes answer(1200, 0);
  ASSERT_TRUE(run_until(resend(*sb.engine, b_to_a, answer, *sa.engine)));
  EXPECT_EQ(sa.engine->tunnel[0].second, answer);
  EXPECT_EQ(sa.rt->meets().bridges().undelivered(), 0u);

  // The engines heard each other; with their LAN addresses in the notes,
  // discovery pings them and settles on the direct path.
  const std::int64_t now = wall_ms();
  sa.rt->peer_sync().note_receive(b.mesh_public, now);
  sb.rt->peer_sync().note_receive(a.mesh_public, now);
  for (auto& s : sides_) s.rt->handle_input(rtjson::LocalAddrs{{*IpAddr::parse(kOwnIp)}}, now, s.engine.get());
  const std::string direct_b = "endpoint=" + std::string(kOwnIp) + ":" + std::to_string(mesh_listen_port(b.mesh_public));
  const std::string direct_a = "endpoint=" + std::string(kOwnIp) + ":" + std::to_string(mesh_listen_port(a.mesh_public));
  ASSERT_TRUE(run_until([&] { return sa.engine->saw(direct_b) && sb.engine->saw(direct_a); }))
      << "no direct path found";

  // B leaves A's mesh: A's bridge for it closes.
  sa.rt->handle_input(frame(MapPatch{2, 1, {}, {b.id}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt}),
                      wall_ms(), sa.engine.get());
  EXPECT_FALSE(sa.rt->meets().bridges().port(b.mesh_public));
}

}  // namespace
}  // namespace qorv::mesh::test
