// The kernel exit writer on a real TUN device: packets the engine hands to
// the exit hook come out of qorvd0 into the kernel's own stack.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qorv-core/fd.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-meshdns/packet.hpp"
#include "tunnel/exit_writer.hpp"
#include "../support/patience.hpp"
#include "../support/test_seams.hpp"

namespace {

using namespace qorv::service::tunnel;
using qorv::testkit::sh_ok;

int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "comm");
    std::string comm;
    if (f && std::getline(f, comm) && comm == name) ++n;
  }
  return n;
}

// A new thread names itself once it runs; an ended one leaves the list.
int settled_threads_named(const std::string& name, int expected) {
  for (int i = 0; i < 200 && threads_named(name) != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return threads_named(name);
}

// The engine's device with the hook it was handed kept for the test.
class HookTap final : public TunnelEngineDevice {
 public:
  explicit HookTap(DeviceHandle inner) : inner_(std::move(inner)) {}
  int set_config(std::string_view text) override { return inner_->set_config(text); }
  void close() override { inner_->close(); }
  void set_exit_egress_hook(std::shared_ptr<ExitEgressHook> hook) override {
    ++installs;
    this->hook = hook;
    inner_->set_exit_egress_hook(std::move(hook));
  }
  std::shared_ptr<qorv::quantum::device::DeviceHandle> engine() const override { return inner_->engine(); }

  std::shared_ptr<ExitEgressHook> hook;
  int installs = 0;

 private:
  DeviceHandle inner_;
};

struct ExitWriterTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(qorv::testkit::namespaces_ready()) << "changes interfaces: run under the namespace launcher";
    set_device_factory([this](std::string_view ifname, unsigned workers) -> DeviceStartResult {
      auto started = open_engine_device(ifname, workers);
      if (!started) return started;
      tap = std::make_shared<HookTap>(std::move(started->device));
      started->device = tap;
      return started;
    });
    auto opened = open_tunnel_device();
    ASSERT_TRUE(opened);
    device = std::move(*opened);
    sh_ok("ip link set dev qorvd0 up && ip addr add 10.66.0.2/24 dev qorvd0 && "
          "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.qorvd0.rp_filter=0");
  }
  void TearDown() override {
    close_tunnel_device_opt(device);
    set_device_factory({});
  }

  std::shared_ptr<HookTap> tap;
  std::unique_ptr<TunnelDevice> device;
};

TEST_F(ExitWriterTest, WritesHookedPacketsIntoTheKernelAndStopsOnce) {
  qorv::core::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5555);
  at.sin_addr.s_addr = htonl(0x0a420002);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  timeval tv{5, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  set_kernel_exit_writer(*device, true);
  set_kernel_exit_writer(*device, true);
  EXPECT_EQ(settled_threads_named("qorv-mesh-exit", 1), 1) << "a second start starts no second writer";
  EXPECT_EQ(tap->installs, 1);
  ASSERT_TRUE(tap->hook);

  // A member's packet as the engine decrypted it, for the kernel to route.
  const std::string text = "out through the exit";
  auto packet = qorv::meshdns::build_ip_udp_packet(*qorv::meshdns::IpAddress::parse("10.66.0.9"), 4000,
                                                   *qorv::meshdns::IpAddress::parse("10.66.0.2"), 5555,
                                                   {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  tap->hook->egress(packet);
  char buf[64];
  auto n = ::recv(sock.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << "the packet reached the kernel through qorvd0";
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), text);

  set_kernel_exit_writer(*device, false);
  EXPECT_FALSE(device->exit_writer);
  EXPECT_FALSE(tap->hook) << "the engine's hook is gone with the writer";
  EXPECT_EQ(settled_threads_named("qorv-mesh-exit", 0), 0);
  set_kernel_exit_writer(*device, false);  // none runs: nothing to do
  EXPECT_EQ(tap->installs, 2);
}

TEST_F(ExitWriterTest, AFullQueueDropsInsteadOfWaiting) {
  // The packets that come out of qorvd0 into the kernel, counted.
  sh_ok("nft add table inet exit_count && "
        "nft add chain inet exit_count in '{ type filter hook prerouting priority -300; }' && "
        "nft add rule inet exit_count in iifname qorvd0 udp dport 9 counter");
  set_kernel_exit_writer(*device, true);
  ASSERT_TRUE(tap->hook);
  auto engine = tap->engine();
  ASSERT_TRUE(engine);
  auto packet = qorv::meshdns::build_ip_udp_packet(*qorv::meshdns::IpAddress::parse("10.66.0.9"), 4000,
                                                   *qorv::meshdns::IpAddress::parse("10.66.0.2"), 9, {});
  // The writer is held at its next write (it takes the device's read side)
  // while four queues' worth of packets are handed over: the hook never
  // waits for it, and what does not fit is dropped.
  const std::size_t handed = 4 * kExitWriterQueue;
  std::atomic<bool> all_handed{false};
  std::thread handing;
  engine->lock()->write([&](auto&) {
    handing = std::thread([&] {
      for (std::size_t i = 0; i < handed; ++i) tap->hook->egress(packet);
      all_handed = true;
    });
    EXPECT_TRUE(qorv::service::testing::wait_until([&] { return all_handed.load(); }))
        << "the hook waited for the held writer";
  });
  handing.join();
  // Closing the device ends the writer too, once it has written what it
  // holds.
  close_tunnel_device_opt(device);
  EXPECT_EQ(settled_threads_named("qorv-mesh-exit", 0), 0);
  const std::string counted = sh_ok("nft list chain inet exit_count in");
  const auto at = counted.find("counter packets ");
  ASSERT_NE(at, std::string::npos) << counted;
  const std::size_t written = std::stoul(counted.substr(at + 16));
  EXPECT_GT(written, 0u) << counted;
  // The queue, and the batch the writer had taken before it was held.
  EXPECT_LE(written, kExitWriterQueue + 64) << counted;
}

}  // namespace
