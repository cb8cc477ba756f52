// The tunnel interface on a real TUN device in the test's namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qorv-hostnet/adapter.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "tunnel/tunnel_device.hpp"
#include "../support/test_seams.hpp"

namespace {

using namespace qorv::hostnet;
using namespace qorv::service::tunnel;
using qorv::testkit::read_file;
using qorv::testkit::sh;
using qorv::testkit::sh_ok;

// Dereferences the parse result without a check, so every literal passed here must be a valid
// address.
qorv::core::IpAddress ip(const char* text) { return *qorv::core::IpAddress::parse(text); }

// The engine's data-plane threads of this process, by their kernel names.
int engine_workers() {
  // Counts threads by reading each /proc/self/task entry's comm file, the kernel's thread name,
  // and matching the engine prefix, so every worker counts whatever its suffix.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A short-lived thread may end between the listing and the read.
    std::ifstream f(task.path() / "comm");
    std::string comm;
    // A task whose comm cannot be opened or read is skipped rather than failing the count.
    if (f && std::getline(f, comm) && comm.starts_with("qorv-quantum-e")) ++n;
  }
  return n;
}

// Walks the device's whole life in order: no interface before the open, two engine workers after
// it, an owner-only adapter record, link and addresses set, then stop and close remove the
// interface and let the workers end.
TEST(TunnelDevice, OpensConfiguresRecordsAndCloses) {
  EXPECT_FALSE(read_tunnel_ifindex());
  auto dev = open_tunnel_device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(engine_workers(), 2);
  ASSERT_TRUE((*dev)->device->engine());
  auto status = qorv::quantum::device::engine_write_status(*(*dev)->device->engine());
  // The engine's status text must carry this fwmark line; the message after the check says why.
  EXPECT_NE(status.view().find("fwmark=1711279990\n"), std::string_view::npos) << "the engine's sockets bypass";
  EXPECT_TRUE(std::filesystem::exists("/sys/class/net/qorvd0/tun_flags"));
  auto index = read_tunnel_ifindex();
  ASSERT_TRUE(index);

  ASSERT_TRUE(write_adapter_record(*index));
  EXPECT_EQ(read_file(std::string(kAdapterRecord)), "qorvd0 " + std::to_string(*index) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(std::string(kAdapterRecord).c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the record must be
  // exactly owner read-write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(set_tunnel_link_up(1380));
  EXPECT_EQ(read_file("/sys/class/net/qorvd0/mtu"), "1380\n");
  // With no IPv6 address given, only the IPv4 address is set.
  ASSERT_TRUE(set_tunnel_addresses(ip("10.66.0.2"), std::nullopt));
  ASSERT_TRUE(set_tunnel_addresses(ip("10.66.0.2"), ip("fd66::2"))) << "replace makes a repeat harmless";
  auto addrs = sh_ok("ip addr show dev qorvd0");
  EXPECT_NE(addrs.find("inet 10.66.0.2/32"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fd66::2/128"), std::string::npos) << addrs;
  flush_tunnel_addresses();
  EXPECT_EQ(sh_ok("ip addr show dev qorvd0").find("10.66.0.2"), std::string::npos);
  // With IPv6 off on the interface the IPv4 address alone is set.
  EXPECT_TRUE(ipv6_enabled_on_tunnel());
  // Disabling IPv6 through sysctl makes the next call skip the IPv6 address even though one is
  // passed.
  sh_ok("sysctl -qw net.ipv6.conf.qorvd0.disable_ipv6=1");
  EXPECT_FALSE(ipv6_enabled_on_tunnel());
  ASSERT_TRUE(set_tunnel_addresses(ip("10.66.0.2"), ip("fd66::2")));
  addrs = sh_ok("ip addr show dev qorvd0");
  EXPECT_NE(addrs.find("inet 10.66.0.2/32"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("fd66::2"), std::string::npos) << addrs;
  flush_tunnel_addresses();

  // An existing qorvd0 is refused, never adopted.
  auto second = open_tunnel_device();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ReasonCode::NeAdapterCreateFailed);

  // Stopping empties the worker list, which is why the repeated stop below has nothing to join.
  stop_tunnel_device(**dev);
  EXPECT_TRUE((*dev)->workers.empty());
  stop_tunnel_device(**dev);  // a second stop finds no workers
  close_tunnel_device(std::move(*dev));
  EXPECT_FALSE(read_tunnel_ifindex()) << "the interface goes with its last queue";
  // Polls up to 100 times at 10 ms, about one second, because the threads can still be leaving
  // their loops after the close returns.
  for (int i = 0; i < 100 && engine_workers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(engine_workers(), 0) << "the workers have left their loops";
  ASSERT_TRUE(remove_adapter_record());
  ASSERT_TRUE(remove_adapter_record()) << "a missing record is no error";
  // With the interface gone, bringing the link up fails.
  EXPECT_FALSE(set_tunnel_link_up(1380));
}

TEST(TunnelDevice, RefusesAnInterfaceOfAnotherProgram) {
  // Creates qorvd0 before the open, so the name already belongs to another owner.
  sh_ok("ip tuntap add dev qorvd0 mode tun");
  EXPECT_FALSE(open_tunnel_device());
  EXPECT_TRUE(sh("ip link show qorvd0").ok()) << "the other interface stays";
}

TEST(TunnelDevice, OpensWithoutReuseportOrOffload) {
  ::setenv("QV_REUSEPORT", "0", 1);
  ::setenv("QV_TUN_OFFLOAD", "0", 1);
  // The variables are set only around this open and unset at once, so later tests see the
  // defaults.
  auto dev = open_tunnel_device();
  ::unsetenv("QV_REUSEPORT");
  ::unsetenv("QV_TUN_OFFLOAD");
  ASSERT_TRUE(dev);
  auto flags = read_file("/sys/class/net/qorvd0/tun_flags");
  // tun_flags is hexadecimal text; with offload off, bit 0x4000 must be clear.
  EXPECT_EQ(std::stoul(flags, nullptr, 16) & 0x4000u, 0u) << "no virtio-net header";
  close_tunnel_device(std::move(*dev));
}

// An engine that refuses its configuration: the open fails and the engine
// is closed with its workers joined.
struct RefusingEngine : TunnelEngineDevice {
  std::atomic<bool>* closed;
  explicit RefusingEngine(std::atomic<bool>* c) : closed(c) {}
  // Every configuration gets the nonzero result 22, so the open fails at the configuration step.
  int set_config(std::string_view) override { return 22; }
  void close() override { closed->store(true); }
  void set_exit_egress_hook(std::shared_ptr<ExitEgressHook>) override {}
};

TEST(TunnelDevice, ARejectedFwmarkClosesTheEngine) {
  static std::atomic<bool> closed{false};
  std::atomic<bool> joined{false};
  set_device_factory([&](std::string_view, unsigned) -> DeviceStartResult {
    DeviceStart s;
    s.device = std::make_shared<RefusingEngine>(&closed);
    // The worker spins until close sets the flag, so joined can only be true once the close has
    // come before the join.
    auto t = qorv::core::spawn("qorv-quantum-evt0", [&] {
      while (!closed.load()) std::this_thread::yield();
      joined.store(true);
    });
    s.workers.push_back(std::move(*t));
    return s;
  });
  auto dev = open_tunnel_device();
  // Clears the factory so later tests open the real engine.
  set_device_factory({});
  ASSERT_FALSE(dev);
  EXPECT_TRUE(closed.load());
  EXPECT_TRUE(joined.load());
}

TEST(TunnelDevice, StoppingEndsTheExitWriterFirst) {
  struct Hook : ExitEgressHook {
    // Drops every packet; only the hook being present matters.
    void egress(std::span<const std::uint8_t>) override {}
  };
  auto dev = open_tunnel_device();
  ASSERT_TRUE(dev);
  bool writer_joined = false;
  (*dev)->device->set_exit_egress_hook(std::make_shared<Hook>());
  (*dev)->exit_writer = ExitWriter{[&] { writer_joined = true; }};
  close_tunnel_device(std::move(*dev));
  EXPECT_TRUE(writer_joined);
}

}  // namespace
