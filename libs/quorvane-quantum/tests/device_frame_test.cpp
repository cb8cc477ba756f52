// The device on a real TUN interface, inside the test's own network namespace.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "device/test_util.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/status.hpp"

using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;
using namespace std::chrono_literals;

namespace {

// The entry count in /proc/self/fd includes the descriptor opendir itself holds, so one is taken
// off. Descriptor names are digits, so the '.' test skips only "." and "..".
int count_fds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// TUN descriptors of this process attached to `name`.
int tun_queues_of(const std::string& name) {
  // Every descriptor's fdinfo is read. Only TUN descriptors carry an "iff:" line, and it names
  // their interface.
  int n = 0;
  DIR* dir = opendir("/proc/self/fdinfo");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string line;
    // The line must match exactly, so an interface whose name only starts with `name` is not
    // counted.
    while (std::getline(in, line))
      if (line == "iff:\t" + name) ++n;
  }
  closedir(dir);
  return n;
}

// Returns the kernel's comm name of every thread in this process. Comm names keep at most 15
// characters, which is exactly the length of the worker names checked below.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(in, n);
    names.push_back(n);
  }
  closedir(dir);
  return names;
}

// The mark starts at 0, so a failing getsockopt reads as "no mark".
std::uint32_t mark_of(int fd) {
  std::uint32_t mark = 0;
  socklen_t len = sizeof mark;
  getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
  return mark;
}

// The socket mark these tests configure: a value wider than 16 bits, as a
// host's routing marks are.
constexpr std::uint32_t kSocketMark = 0x66000F76;

// Polls for up to 500 × 10 ms = 5 s and returns whether or not the lock was freed. The caller
// checks weak.expired() itself.
void wait_freed(const std::weak_ptr<DeviceLock>& weak) {
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
}

struct FrameTest : ::testing::Test {
  // Tests set these switches with setenv. Clearing them here keeps one test's settings out of the
  // next test.
  void TearDown() override {
    unsetenv("QV_TUN_OFFLOAD");
    unsetenv("QV_REUSEPORT");
  }
};

}  // namespace

// A handler that throws on a worker leaves the device half changed: the
// process ends through the panic hook, whose last line names the exception
// and the worker.
TEST_F(FrameTest, AWorkersHandlerThatThrowsEndsTheProcessNamingTheWorker) {
  // The log directory lives in the parent. The death-test child writes into it, and the parent
  // reads the file once the child has ended.
  qorv::testkit::TempDir logs;
  EXPECT_EXIT(
      {
        qorv::log::install_log_subscriber(qorv::log::LogConfig{logs.path(), false});
        qorv::log::install_panic_hook();
        auto h = DeviceHandle::create("qorvd0");
        if (!h) std::_Exit(2);
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        auto failing = [](const Device&, WorkerScratch&) -> HandlerAction {
          throw std::runtime_error("a handler failed");
        };
        (void)(*h)->lock()->read()->main_queue->add_reader(fd, true, failing);
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
        std::this_thread::sleep_for(60s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string log = qorv::testkit::read_file(logs / "qorv-service.log");
  // The search starts at the last "PANIC:", so the checks apply to the final panic record and not
  // to an earlier one.
  const auto last = log.rfind("PANIC:");
  ASSERT_NE(last, std::string::npos) << log;
  EXPECT_NE(log.find("PANIC: a handler failed", last), std::string::npos) << log;
  EXPECT_NE(log.find("thread=qorv-quantum-evt", last), std::string::npos) << log;
}

TEST_F(FrameTest, BuildsAMultiQueueTunWithOffloadAndTwoWorkers) {
  auto h = DeviceHandle::create("qorvd0");
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  auto& handle = **h;
  {
    auto g = handle.lock()->read();
    // With no switch set, the TUN queue is opened with a virtio-net header. TUNGETIFF below
    // confirms the kernel's own flags.
    EXPECT_TRUE(g->tun->queue->vnet_hdr);
    EXPECT_EQ(g->worker_queues.size(), 1u);  // SO_REUSEPORT works here
    ifreq ifr{};
    ASSERT_EQ(ioctl(g->tun->queue->fd, TUNGETIFF, &ifr), 0);
    EXPECT_TRUE(ifr.ifr_flags & IFF_MULTI_QUEUE);
    EXPECT_TRUE(ifr.ifr_flags & IFF_VNET_HDR);
    EXPECT_NE(g->listeners.listener4, -1);
    EXPECT_NE(g->listeners.listener6, -1);
    EXPECT_NE(g->listeners.listen_port, 0);
    EXPECT_EQ(g->listeners.worker_sockets.size(), 2u);  // one per family for worker 1
    // The first seed must fit in 24 bits and must not be 0.
    EXPECT_EQ(g->local_indexes.seeds[0] & ~0xFFFFFFu, 0u);
    EXPECT_NE(g->local_indexes.seeds[0], 0u);
  }
  EXPECT_EQ(access("/sys/class/net/qorvd0", F_OK), 0);
  // Worker 1 attaches a queue of its own.
  for (int i = 0; i < 200 && tun_queues_of("qorvd0") < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tun_queues_of("qorvd0"), 2);
  auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "qorv-quantum-e0"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "qorv-quantum-e1"), names.end());
}

TEST_F(FrameTest, SwitchesTurnOffloadAndPerWorkerQueuesOff) {
  // Setting both switches to "0" turns off the vnet header and the per-worker queues and sockets.
  setenv("QV_TUN_OFFLOAD", "0", 1);
  setenv("QV_REUSEPORT", "0", 1);
  auto h = DeviceHandle::create("qorvd0");
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  auto g = (*h)->lock()->read();
  EXPECT_FALSE(g->tun->queue->vnet_hdr);
  ifreq ifr{};
  ASSERT_EQ(ioctl(g->tun->queue->fd, TUNGETIFF, &ifr), 0);
  EXPECT_FALSE(ifr.ifr_flags & IFF_VNET_HDR);
  EXPECT_TRUE(g->worker_queues.empty());
  EXPECT_TRUE(g->listeners.worker_sockets.empty());
  // A scratch built without a vnet header: the test pins its exact buffer sizes and expects no
  // segment buffer. Any change to scratch sizing must update these numbers.
  WorkerScratch s(0, g->tun->queue->vnet_hdr);
  EXPECT_EQ(s.tun_read.size(), 9217u);
  EXPECT_EQ(s.send.size(), 9281u);
  EXPECT_TRUE(s.segment.empty());
}

TEST_F(FrameTest, TunNamesAndAdoptedDescriptors) {
  // Interface names hold at most 15 bytes plus a terminating NUL. The 16-byte name is refused
  // before any TUN is made.
  auto long_name = DeviceHandle::create("qorvd0123456789x");  // 16 bytes
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().kind, DeviceErrorKind::InvalidTunnelName);
  EXPECT_EQ(long_name.error().debug(), "InvalidTunnelName");
  auto ok = DeviceHandle::create("qorvd0123456789");  // 15 bytes
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  (*ok)->close();

  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "qorvfd");
  // The TUN is set up by hand with a vnet header, so the adopted queue can be checked to report
  // it.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  ASSERT_EQ(ioctl(fd, TUNSETIFF, &ifr), 0);
  // A decimal descriptor string makes tun_open_queue adopt that descriptor rather than open a new
  // one: the same fd comes back. A newly made TUN reports an MTU of 1500.
  auto adopted = tun_open_queue(std::to_string(fd));
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ((*adopted)->fd, fd);
  EXPECT_TRUE((*adopted)->vnet_hdr);
  EXPECT_EQ(tun_get_mtu(std::to_string(fd)).value(), 1500u);
}

namespace {

// Counts UDP reads and checks that none happens while a set request holds
// the device.
struct CountingPath : DataPath {
  std::atomic<std::uint64_t> udp_events{0};
  std::atomic<bool> in_write{false};
  std::atomic<int> overlaps{0};
  HandlerAction on_udp_readable(const Device& d, const UdpListener& l, WorkerScratch& s) override {
    // Any UDP read that begins while roam is running counts as an overlap.
    if (in_write.load()) overlaps.fetch_add(1);
    udp_events.fetch_add(1);
    return DataPath::on_udp_readable(d, l, s);
  }
  std::uint32_t roam(Device&, std::optional<unsigned>, bool) override {
    in_write = true;
    // The 20 ms sleep keeps in_write true long enough for an overlapping worker read to be caught.
    std::this_thread::sleep_for(20ms);
    in_write = false;
    return 0;
  }
};

void flood(std::uint16_t port, bool v6, const std::atomic<bool>& stop) {
  // A non-blocking socket sends 200-byte junk datagrams as fast as it can until stop is set.
  // Failed sends are ignored.
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  // The loopback address is parsed with port 0, and the device's port is then put in its place.
  SocketAddress to = *SocketAddress::parse(v6 ? "[::1]:0" : "127.0.0.1:0");
  to.port = port;
  sockaddr_storage ss;
  socklen_t len = to.to_sockaddr(ss);
  char junk[200] = {1, 2, 3};
  while (!stop.load(std::memory_order_relaxed)) sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&ss), len);
  close(fd);
}

}  // namespace

TEST_F(FrameTest, SetRequestCompletesWhileWorkersSpinOnAUdpFlood) {
  // The first pass uses the default per-worker sockets. The second sets QV_REUSEPORT=0 so that all
  // workers share the listeners. The variable stays set until TearDown.
  for (bool shared : {false, true}) {
    if (shared) setenv("QV_REUSEPORT", "0", 1);
    auto path = std::make_shared<CountingPath>();
    // The counting path is handed to the device so the test sees every UDP read and every roam
    // call.
    auto h = DeviceHandle::create("qorvd0", DeviceConfig{2, path, nullptr});
    ASSERT_TRUE(h.has_value()) << h.error().debug();
    auto& handle = **h;
    std::uint16_t port = handle.listen_port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    // Two IPv4 senders and one IPv6 sender flood the listen port.
    senders.emplace_back(flood, port, false, std::cref(stop));
    senders.emplace_back(flood, port, true, std::cref(stop));
    senders.emplace_back(flood, port, false, std::cref(stop));
    while (path->udp_events.load() < 100) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 20; ++i) {
      // Each request sets fwmark to i + 1 and asks for a roam, which runs CountingPath::roam. The
      // last pass has i = 19, so the status must show fwmark=20.
      ASSERT_EQ(engine_set_config(handle, "fwmark=" + std::to_string(i + 1) + "\nroam=\n"), 0u);
      auto before = path->udp_events.load();
      // Workers pick the flood up again after each request.
      for (int k = 0; k < 2000 && path->udp_events.load() == before; ++k) std::this_thread::sleep_for(1ms);
      EXPECT_GT(path->udp_events.load(), before);
    }
    auto status = engine_write_status(handle);
    EXPECT_NE(std::string(status.view()).find("fwmark=20\n"), std::string::npos);
    stop = true;
    for (auto& t : senders) t.join();
    // Zero overlaps means no UDP handler started while roam ran inside a set request.
    EXPECT_EQ(path->overlaps.load(), 0) << "a handler ran while a set request held the device";
    handle.close();
  }
}

TEST_F(FrameTest, ListenersBindMarkAndRebind) {
  auto h = DeviceHandle::create("qorvd0");
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  auto& handle = **h;
  const std::uint32_t mark = kSocketMark;
  // The mark is set together with a mesh port, so the mesh sockets exist and can carry it too.
  ASSERT_EQ(engine_set_config(handle, "fwmark=" + std::to_string(mark) + "\nmesh_listen_port=40100\n"), 0u);
  {
    auto g = handle.lock()->read();
    // Every listener of both families, every worker socket and both mesh sockets must carry the
    // configured mark.
    for (const auto* list : {&g->listeners.listeners4, &g->listeners.listeners6})
      for (const auto& fd : *list) EXPECT_EQ(mark_of(fd.get()), mark);
    for (const auto& ws : g->listeners.worker_sockets) EXPECT_EQ(mark_of(ws.fd.get()), mark);
    EXPECT_EQ(mark_of(g->listeners.mesh4.get()), mark);
    EXPECT_EQ(mark_of(g->listeners.mesh6.get()), mark);
  }
  // A rebind keeps the mark on the new sockets.
  ASSERT_EQ(engine_set_config(handle, "listen_port=40200\n"), 0u);
  {
    auto g = handle.lock()->read();
    EXPECT_EQ(g->listeners.listen_port, 40200);
    EXPECT_EQ(mark_of(g->listeners.listener6), mark);
  }
  // Mark 0: every socket gets 0 and the device has no mark.
  ASSERT_EQ(engine_set_config(handle, "fwmark=0\n"), 0u);
  {
    auto g = handle.lock()->read();
    EXPECT_EQ(mark_of(g->listeners.listener4), 0u);
    EXPECT_EQ(mark_of(g->listeners.mesh6.get()), 0u);
  }
  EXPECT_EQ(std::string(engine_write_status(handle).view()).find("fwmark="), std::string::npos);

  // Rebinding the same port works; a port someone else holds answers 98.
  EXPECT_EQ(engine_set_config(handle, "listen_port=40200\n"), 0u);
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  SocketAddress b = *SocketAddress::parse("0.0.0.0:40300");
  sockaddr_storage ss;
  socklen_t len = b.to_sockaddr(ss);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(engine_set_config(handle, "listen_port=40300\n"), 98u);
  EXPECT_EQ(handle.listen_port(), 40200);  // the old listeners stay
  EXPECT_EQ(engine_set_config(handle, "mesh_listen_port=40300\n"), 98u);
  close(blocker);

  // A port set binds every port of it; the requested port is then unused.
  ASSERT_EQ(engine_set_config(handle, "ports=40403-40405\nlisten_port=9\n"), 0u);
  {
    auto g = handle.lock()->read();
    EXPECT_EQ(g->listeners.listen_port, 40403);
    EXPECT_EQ(g->listeners.listeners4.size(), 3u);
    EXPECT_EQ(g->listeners.listeners6.size(), 3u);
    EXPECT_EQ(g->listeners.listener_addrs.size(), 6u);
    EXPECT_EQ(g->listeners.worker_sockets.size(), 6u);
  }
  // Port 0 without a port set: one kernel-chosen port for both families.
  ASSERT_EQ(engine_set_config(handle, "ports=\nlisten_port=0\n"), 0u);
  {
    auto g = handle.lock()->read();
    EXPECT_EQ(g->listeners.listeners4.size(), 1u);
    EXPECT_NE(g->listeners.listen_port, 0);
    for (const auto& e : g->listeners.listener_addrs) EXPECT_EQ(e.local.port, g->listeners.listen_port);
  }
}

TEST_F(FrameTest, CloseLeavesNoDescriptorBehind) {
  const int before = count_fds();
  std::weak_ptr<DeviceLock> weak;
  {
    auto h = DeviceHandle::create("qorvd0");
    ASSERT_TRUE(h.has_value()) << h.error().debug();
    // The weak pointer shows when the DeviceLock is freed, without keeping the device alive.
    weak = (*h)->weak_lock();
    // Keys, a mesh port, a two-port set and a peer make the device open more descriptors than a
    // bare create does, so the leak check covers them.
    ASSERT_EQ(engine_set_config(**h, "private_key=" + key_hex(random_key()) + "\nmesh_private_key=" +
                                         key_hex(random_key()) + "\nmesh_listen_port=40500\nports=40501-40502\n"
                                         "public_key=" + key_hex(random_key()) + "\nallowed_ip=0.0.0.0/0\n"),
              0u);
    EXPECT_GT(count_fds(), before);
  }  // dropping the last handle closes the device
  wait_freed(weak);
  EXPECT_TRUE(weak.expired());
  // The last worker frees the device on its own thread; give it a moment.
  for (int i = 0; i < 500 && count_fds() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count_fds(), before);
}

TEST_F(FrameTest, SetGetParseRoundTrip) {
  auto h = DeviceHandle::create("qorvd0");
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  auto& handle = **h;
  Key32 priv = random_key(), mesh = random_key(), s = random_key(), m = random_key(), psk = random_key();
  std::string req = "private_key=" + qorv::core::base64_encode(priv) + "\nlisten_port=40600\nfwmark=" +
                    std::to_string(kSocketMark) + "\nmesh_private_key=" + key_hex(mesh) +
                    "\nmesh_listen_port=40601\nports=40610-40611,40605\nadvertised_ports=7000\npadding=16-64\n"
                    "obfuscation=force\nrotation_ready=true\nrotation_ladder=false\npq_psk=respond\n"
                    "replace_peers=true\n"
                    "public_key=" + key_hex(s) + "\npreshared_key=" + key_hex(psk) +
                    "\npersistent_keepalive_interval=25\nendpoint=[2001:db8::1]:51820\nallowed_ip=0.0.0.0/0\n"
                    "allowed_ip=::/0\nport_rotation_interval=off\n"
                    "public_key=" + key_hex(m) + "\nidentity=mesh\nexit_serve=true\nrelay_endpoint=192.0.2.9:443\n"
                    "allowed_ip=100.80.0.7/32\n\n";
  ASSERT_EQ(engine_set_config(handle, req), 0u);
  auto text = engine_write_status(handle);
  auto st = engine_parse_status_reply(text.view());
  ASSERT_TRUE(st.has_value()) << std::get<std::string>(st.error().error);
  // The reply is its record rendered: what the parser read renders back to
  // the same bytes, and so does the record the engine gives without text.
  EXPECT_EQ(write_status_text(*st).view(), text.view());
  // The record taken straight from the engine renders to those same bytes as well.
  EXPECT_EQ(write_status_text(engine_status(handle)).view(), text.view());
  ASSERT_TRUE(st->private_key);
  EXPECT_EQ(st->private_key->bytes(), priv);
  // The status carries public keys derived from the private keys that were set.
  EXPECT_EQ(st->own_public_key, public_of(priv));
  EXPECT_EQ(st->mesh_public_key, public_of(mesh));
  EXPECT_EQ(st->listen_port, 40605);  // the first port of the set
  EXPECT_EQ(st->mesh_listen_port, 40601);
  EXPECT_EQ(st->fwmark, kSocketMark);
  EXPECT_EQ(st->ports->to_string(), "40605, 40610-40611");
  EXPECT_NE(std::string(text.view()).find("ports=40605, 40610-40611\n"), std::string::npos);
  EXPECT_EQ(st->advertised_ports->to_string(), "7000");
  EXPECT_EQ(st->padding, (Padding{16, 64}));
  EXPECT_EQ(st->obfuscation, ObfuscationMode::Required);
  EXPECT_EQ(st->rotation_ready, true);
  EXPECT_EQ(st->rotation_ladder, false);
  EXPECT_EQ(st->pq_psk, PqMode::Respond);
  EXPECT_EQ(st->own_mapping_keepalive, 25u);
  EXPECT_GT(st->mtu.value_or(0), 0u);
  ASSERT_EQ(st->peers.size(), 2u);
  const auto& sp = st->peers[0];  // session peers come first
  EXPECT_EQ(sp.public_key, s);
  EXPECT_FALSE(sp.mesh);
  ASSERT_TRUE(sp.preshared_key);
  EXPECT_EQ(sp.preshared_key->bytes(), psk);
  EXPECT_EQ(sp.persistent_keepalive_interval, 25);
  EXPECT_EQ(sp.endpoint->to_string(), "[2001:db8::1]:51820");
  // The session peer has an endpoint and no relay, so it is reported as a direct path.
  EXPECT_EQ(sp.path_type, "direct");
  EXPECT_EQ(sp.path_reason, "direct-endpoint");
  EXPECT_EQ(sp.active_remote_port, 51820);
  EXPECT_EQ(sp.rotation_state, "off:veto");
  EXPECT_EQ(sp.port_rotation_interval->kind, DurationValue::Kind::Off);
  EXPECT_EQ(sp.pq_state, "off");  // the respond side without a session
  EXPECT_EQ(sp.rx_data_on_control, 0u);
  ASSERT_EQ(sp.allowed_ips.size(), 2u);
  EXPECT_EQ(sp.allowed_ips[0].first.to_string(), "0.0.0.0");
  EXPECT_EQ(sp.allowed_ips[1].first.to_string(), "::");
  EXPECT_EQ(sp.rx_bytes, 0u);
  EXPECT_EQ(sp.on_home_port, true);
  EXPECT_FALSE(sp.last_handshake);
  // The mesh peer has only a relay endpoint and no direct one, so its path is "relay" with the
  // fallback reason.
  const auto& mp = st->peers[1];
  EXPECT_EQ(mp.public_key, m);
  EXPECT_TRUE(mp.mesh);
  EXPECT_TRUE(mp.exit_serve);
  EXPECT_TRUE(mp.mesh_via_relay);
  EXPECT_EQ(mp.relay_endpoint->to_string(), "192.0.2.9:443");
  EXPECT_EQ(mp.path_type, "relay");
  EXPECT_EQ(mp.path_reason, "relay-fallback-no-direct-endpoint");
  EXPECT_EQ(mp.rotation_state, "off:policy");
  // The mesh private key never appears.
  EXPECT_EQ(std::string(text.view()).find(key_hex(mesh)), std::string::npos);

  // What the reply says can be fed back as a set request for the peers.
  ASSERT_EQ(engine_set_config(handle, "replace_peers=true\n"), 0u);
  // After a request with only replace_peers=true and no peer lines, the peer count falls from 2 to
  // 1.
  EXPECT_EQ(engine_parse_status_reply(engine_write_status(handle).view())->peers.size(), 1u);
}
