// The runtime's peer texts against the real tunnel engine on a real TUN
// device, inside the namespaces the test harness makes for each case.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "../runtime/runtime_fixtures.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-mesh-runtime/runtime/engine_device.hpp"
#include "quorvane-meshdns/packet.hpp"
#include "quorvane-disco/hook.hpp"
#include "quorvane-meet/session.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/status.hpp"

namespace qorv::mesh::test {
namespace {

namespace qd = quantum::device;

// Start time for the runtime calls in these tests; the discovery test divides it by 1000 for its
// wall clock, so it is read as milliseconds.
constexpr std::int64_t kT0 = 1'760'000'000'000;

// Each test gets a fresh TUN device named qorvd0, closed again afterwards, so cases never see each
// other's peers or keys.
struct Engine : ::testing::Test {
  std::shared_ptr<qd::DeviceHandle> handle;
  void SetUp() override {
    auto h = qd::DeviceHandle::create("qorvd0", qd::DeviceConfig{});
    // An ASSERT failing in SetUp stops the test before its body runs, so bodies can dereference
    // handle without checking it.
    ASSERT_TRUE(h.has_value()) << h.error().debug();
    handle = *h;
  }
  void TearDown() override {
    // handle stays null when creation failed, so close is only called on a device that exists.
    if (handle) handle->close();
  }
  // Sends a fresh session private key and the given mesh private key in one set request, throwing
  // away the session public half; a non-zero reply stops the test at once.
  void identities(const Bytes32& mesh_secret) {
    auto [session, unused] = x25519_pair();
    ASSERT_EQ(qd::engine_set_config(*handle, "private_key=" + core::hex_encode(ByteView(session.data(), 32)) + "\n" +
                                                 std::string(write_mesh_private_key_line(mesh_secret)->view())),
              0u);
  }
  qd::EngineStatus status() {
    // Reads the engine's status text and parses it back; a parse failure is recorded as a test
    // failure and yields an empty status, so later find calls give null instead of crashing.
    auto text = qd::engine_write_status(*handle);
    auto st = qd::engine_parse_status_reply(text.view());
    EXPECT_TRUE(st.has_value());
    return st ? std::move(*st) : qd::EngineStatus{};
  }
  // Linear search by public key bytes; null means the engine lists no such peer, which is how the
  // tests check removals.
  static const qd::PeerStatus* find(const qd::EngineStatus& st, const Key& key) {
    for (const auto& p : st.peers)
      if (p.public_key == key.bytes) return &p;
    return nullptr;
  }
  // Renders each allowed IP as prefix/length text and sorts the list, so expectations can be
  // written as one fixed sorted vector.
  static std::vector<std::string> allowed(const qd::PeerStatus& p) {
    std::vector<std::string> out;
    for (const auto& [ip, len] : p.allowed_ips) out.push_back(ip.to_string() + "/" + std::to_string(len));
    std::sort(out.begin(), out.end());  // the engine lists them in its own order
    return out;
  }
};

TEST_F(Engine, GoldenPeerSectionsAreAcceptedBySetRequests) {
  // The mesh identity goes in before any peer section, so the sections below are taken under it.
  auto [mesh_secret, mesh_public] = x25519_pair();
  identities(mesh_secret);
  auto [s1, member] = x25519_pair();
  auto [s2, guest] = x25519_pair();
  auto [s3, shared] = x25519_pair();
  // Member 5; its mesh IPv4 and IPv6 addresses come back below as a /32 and a /128.
  const MeshAddr addr = mesh_addr(1, 5);

  PeerText exit;
  exit.public_key = member;
  // Passing true adds both default routes beside the member's own mesh addresses, as the status
  // check below shows.
  exit.allowed_ips = member_allowed_ips(addr, true);
  exit.endpoint = SocketAddr::parse("192.0.2.7:41234");
  exit.pq_psk = PqPskMode::require;
  PeerText served;
  served.public_key = guest;
  served.allowed_ips = member_allowed_ips(mesh_addr(2, 9), false);
  // A relay port instead of an endpoint; the status reports it as a loopback endpoint on that same
  // port.
  served.relay_port = 40123;
  served.exit_serve = true;
  served.pq_psk = PqPskMode::respond;
  PeerText grant;
  grant.public_key = shared;
  grant.allowed_ips = {"0.0.0.0/0", "::/0"};
  grant.endpoint = SocketAddr::parse("[2001:db8::7]:41001");
  grant.keepalive = 25;
  grant.pq_psk = PqPskMode::off;

  // The listen port line, the default-route line and one section per peer each go in as a separate
  // set request, and a failing text is printed with its failure.
  const std::string texts[] = {*write_mesh_listen_port_line(0), *write_mesh_default_route_line(true),
                               *write_peer_section(exit), *write_peer_section(served), *write_peer_section(grant)};
  for (const auto& t : texts) EXPECT_EQ(qd::engine_set_config(*handle, t), 0u) << t;

  auto st = status();
  const auto* e = find(st, member);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->mesh);
  // Sorted as text, so the two default routes sit on either side of the member's /32 entry.
  EXPECT_EQ(allowed(*e), (std::vector<std::string>{"0.0.0.0/0", "100.80.1.5/32", "::/0",
                                                   "fd32:8e7a:a6e0::6450:105/128"}));
  const auto* g = find(st, guest);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->exit_serve);
  ASSERT_TRUE(g->relay_endpoint);
  EXPECT_EQ(g->relay_endpoint->to_string(), "127.0.0.1:40123");
  const auto* s = find(st, shared);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->persistent_keepalive_interval, 25);

  // Removal and key clearing are separate requests: the guest is removed by name, while the exit
  // peer disappears only because the mesh private key was cleared.
  EXPECT_EQ(qd::engine_set_config(*handle, *write_peer_removal(guest)), 0u);
  EXPECT_EQ(qd::engine_set_config(*handle, *write_mesh_private_key_clear_line()), 0u);
  st = status();
  EXPECT_FALSE(find(st, member)) << "dropping the mesh identity drops its peers";
  EXPECT_FALSE(find(st, guest));
}

// Two runtimes through the in-process hub; one of them drives the real
// engine, which ends up with the other device as its mesh peer.
TEST_F(Engine, RuntimeConfiguresTheEnginesMeshPeers) {
  // Device a (member 2) owns the engine's mesh key; device b (member 3) runs against a recording
  // device only.
  TestIssuer issuer;
  TestDevice a{issuer, 2, "Laptop"};
  TestDevice b{issuer, 3, "Phone"};
  identities(a.mesh_secret);
  // Wraps the fixture's handle as the device runtime a drives once hub.join hands it over.
  auto engine = engine_mesh_device(handle);
  auto ra = *MeshRuntime::create(a.config(issuer));
  auto rb = *MeshRuntime::create(b.config(issuer));
  RecordingDevice eb;
  SyncHub hub;
  hub.join(a, *ra, engine.get());
  hub.join(b, *rb, &eb);
  // Once connect_all returns, runtime a has already written b into the engine, since the status is
  // read straight after.
  hub.connect_all(kT0);

  auto st = status();
  const auto* peer = find(st, b.mesh_public);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->mesh);
  EXPECT_TRUE(engine->only_mesh_peers());
  // Only b's own mesh addresses, with no default routes.
  EXPECT_EQ(allowed(*peer), (std::vector<std::string>{"100.80.1.3/32", "fd32:8e7a:a6e0::6450:103/128"}));
  {
    auto guard = handle->lock()->read();
    // Read under the device's read lock: the engine's own mesh IPv4 is a's address, 100, 80, 1, 2,
    // packed to 0x64500102 and then put in network byte order.
    EXPECT_EQ(guard->mesh_ipv4.load(), htonl((100u << 24) | (80u << 16) | (1u << 8) | 2u));
  }

  // A discovered endpoint goes to the engine; the member's removal takes
  // the peer out again.
  ra->handle_input(Input(input::DiscoEndpoint{b.note_public, SocketAddr::parse("192.0.2.3:41003")}), kT0 + 1,
                   engine.get());
  // The status read right after the input shows the endpoint, so the runtime writes it into the
  // engine within the handle_input call.
  st = status();
  peer = find(st, b.mesh_public);
  ASSERT_TRUE(peer && peer->endpoint);
  EXPECT_EQ(peer->endpoint->to_string(), "192.0.2.3:41003");

  ra->handle_input(frame(MapPatch{2, 1, {}, {b.id}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt}),
                   kT0 + 2, engine.get());
  st = status();
  EXPECT_FALSE(find(st, b.mesh_public));
}

// Mesh DNS answers this host through the engine's TUN write, and whether
// the engine serves only mesh peers decides where a host query may go.
TEST_F(Engine, PacketsWrittenIntoTheTunnelInterfaceReachTheHost) {
  // Gives the TUN interface an address in a /24 and brings it up through the shell; this needs the
  // rights the harness's namespace provides, and a non-zero status fails the test.
  ASSERT_EQ(std::system("ip addr add 10.99.0.1/24 dev qorvd0 && ip link set qorvd0 up"), 0);
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5353);
  inet_pton(AF_INET, "10.99.0.1", &at.sin_addr);
  // The socket is bound to the interface's own address and port 5353, which is where the packet
  // below is sent.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  auto engine = engine_mesh_device(handle);
  // With no peers configured at all, the engine still counts as serving only mesh peers.
  EXPECT_TRUE(engine->only_mesh_peers()) << "no peers at all";
  const std::string answer = "an answer";
  // An IPv4 UDP packet from port 53 of another host in the /24 to the bound socket, with the
  // answer text as payload; written into the TUN device, it reaches the host as if it had come
  // through the tunnel.
  const auto packet = meshdns::build_ip_udp_packet(
      *qd::IpAddress::parse("10.99.0.2"), 53, *qd::IpAddress::parse("10.99.0.1"), 5353,
      {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
  ASSERT_TRUE(engine->write_tun(packet));
  // No IP version in the first byte: the interface refuses it, and says so.
  EXPECT_FALSE(engine->write_tun(std::vector<std::uint8_t>(20, 0)));
  pollfd p{sock, POLLIN, 0};
  // Waits up to 5 seconds; a return of 1 means the single descriptor became readable.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[64];
  const auto n = ::recv(sock, buf, sizeof buf, 0);
  // A failed recv yields an empty string, so the comparison fails instead of building a string
  // from a negative length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), answer);
  ::close(sock);

  // A session peer (the VPN's server) beside the mesh.
  auto [peer, unused] = x25519_pair();
  identities(Bytes32{});
  // A plain peer line, not a mesh section, allowed the whole IPv4 range; once it is in, the engine
  // no longer serves only mesh peers.
  ASSERT_EQ(qd::engine_set_config(*handle, "public_key=" + core::hex_encode(ByteView(peer.data(), 32)) +
                                               "\nallowed_ip=0.0.0.0/0\n"),
            0u);
  EXPECT_FALSE(engine->only_mesh_peers());
}

// Discovery over the real engine: its hook hands a ping that arrives on the
// mesh listener to the discovery engine, and the pong leaves from that
// listener through the runtime's send call.
TEST(EngineDiscovery, PingsArriveThroughTheHookAndPongsLeaveFromTheMeshListener) {
  // Crypto start-up must succeed before any key pair is generated.
  ASSERT_TRUE(core::start_crypto());
  // This test builds its own device instead of using the fixture, because the data path carrying
  // the hook has to be in the config before the device is created.
  auto data_path = std::make_shared<qd::EngineDataPath>();
  const std::int64_t now = kT0;
  core::ManualClock wall(kT0 / 1000);
  // The hook's discovery engine reads this manual wall clock, which nothing advances during the
  // test.
  auto hook = std::make_shared<disco::DiscoHook>(wall, nullptr);
  data_path->set_datagram_hook(hook);
  qd::DeviceConfig config;
  config.data_path = data_path;
  auto handle = qd::DeviceHandle::create("qorvd0", config);
  ASSERT_TRUE(handle.has_value()) << handle.error().debug();
  auto [mesh_secret, mesh_public] = x25519_pair();
  auto [session, unused] = x25519_pair();
  // A fixed port for the engine's mesh listener, so the far side knows where to send its ping.
  constexpr std::uint16_t kMeshPort = 41999;
  ASSERT_EQ(qd::engine_set_config(**handle, "private_key=" + core::hex_encode(ByteView(session.data(), 32)) + "\n" +
                                                std::string(write_mesh_private_key_line(mesh_secret)->view()) +
                                                *write_mesh_listen_port_line(kMeshPort)),
            0u);

  // The far side: a plain UDP socket with its own discovery engine.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free loopback port; getsockname then reads the chosen port back
  // into local.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const auto far = *disco::SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  const auto near = *disco::SocketAddress::parse("127.0.0.1:" + std::to_string(kMeshPort));
  quantum::crypto::Secret32 pair_key;
  quantum::crypto::fill_random(pair_key.span());
  disco::Key32 near_key{}, far_key{};
  // Two fixed, distinct keys name the two sides, and the random pair key is the secret each side
  // registers for the other.
  near_key.fill(1);
  far_key.fill(2);
  disco::DiscoEngine far_engine;
  far_engine.add_peer(near_key, pair_key);
  hook->with_engine([&](disco::DiscoEngine& e) { e.add_peer(far_key, pair_key); });

  // The ping is built for near_key at the engine listener's address, with the day derived from the
  // same now.
  auto ping = far_engine.build_ping(near_key, near, now, meet::day_of(now));
  ASSERT_TRUE(ping);
  sockaddr_storage to{};
  const socklen_t to_len = near.to_sockaddr(to);
  ASSERT_GT(sendto(fd, ping->datagram.data(), ping->datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len), 0);

  std::vector<disco::Event> events;
  // Polls the hook up to 200 times with 10 ms sleeps, about 2 seconds in all, while waiting for
  // the engine to hand over the datagram.
  for (int i = 0; i < 200 && events.empty(); ++i) {
    events = hook->take_events();
    if (events.empty()) poll(nullptr, 0, 10);
  }
  ASSERT_EQ(events.size(), 1u) << "the engine did not hand the ping to the hook";
  // std::get throws if the event is not a Send, which fails the test.
  auto& pong = std::get<disco::event::Send>(events[0]);
  ASSERT_EQ(std::get<disco::SocketAddress>(pong.to), far);

  auto device = engine_mesh_device(*handle);
  // The pong is sent through the runtime-facing device, so the source port seen by the far socket
  // shows which socket it left from.
  ASSERT_TRUE(device->send_udp(far, pong.datagram));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  std::array<std::uint8_t, 512> buf{};
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_GT(n, 0);
  EXPECT_EQ(disco::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from))->port, kMeshPort);
  // The far side handles the pong 5 ms later, on the same day.
  auto answer = far_engine.handle_datagram(near, std::span(buf).first(static_cast<std::size_t>(n)), now + 5,
                                           meet::day_of(now));
  // The pong opens and answers the ping (loopback is never a path, so it
  // only tells where the engine's side saw this one).
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(std::get<disco::event::SeenAs>(answer[0]).addr, far);
  // Once its pong is matched to the ping, no probe remains pending for the near side.
  EXPECT_TRUE(far_engine.peer(near_key)->pending.empty());
  close(fd);
  (*handle)->close();
}

}  // namespace
}  // namespace qorv::mesh::test
