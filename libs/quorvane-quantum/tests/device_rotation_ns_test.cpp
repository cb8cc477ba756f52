// Port rotation on real sockets: a client engine reaches a server engine
// whose host redirects the port bands to its one listener; the client dials
// a band port through a flow of its own, and when nft then drops that port
// the stalled session is rescued onto another port while traffic runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "datapath/traffic.hpp"
#include "device/test_util.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/device/data_path.hpp"

using namespace qorv::quantum;
using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;
using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

// UDP datagrams into the tunnel every 100 ms: data the client sends and the
// server never answers, as an application would keep sending.
struct Sender {
  std::atomic<bool> stop{false};
  std::thread thread;
  Sender() {
    thread = std::thread([this] {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      inet_pton(AF_INET, "10.100.0.2", &to.sin_addr);
      char byte = 0;
      while (!stop) {
        ::sendto(s, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(100ms);
      }
      ::close(s);
    });
  }
  ~Sender() {
    stop = true;
    thread.join();
  }
};

class PortRotationNs : public ::testing::Test {
 protected:
  void SetUp() override {
    server_host.emplace("srv");
    server_host->connect("10.9.0.1/24", "10.9.0.2/24");
  }
  void TearDown() override {
    for (auto* e : {&client, &server}) close_and_wait(e->handle);
  }
  std::optional<TestHost> server_host;
  Engine client, server;
};

TEST_F(PortRotationNs, BlockedServerPortIsRescuedToAnotherPort) {
  ASSERT_NO_FATAL_FAILURE(start_engine(server, &*server_host, "qs0", 51821, client, "", "10.100.0.1/32",
                                       "10.100.0.2/24", "", "rotation_ready=true\nobfuscation=auto\n"));
  {
    EnterNetns in(*server_host);
    // Every band port reaches the one listener; the block chain runs first.
    auto r = sh(R"(nft -f - <<'EOF'
table ip rot {
  chain block { type filter hook prerouting priority -300; policy accept; }
  chain bands {
    type nat hook prerouting priority dstnat; policy accept;
    udp dport { 10000-14999, 25000-29999, 30000-34999, 50000-52999, 54000-57999 } redirect to :51821
  }
}
EOF)");
    ASSERT_TRUE(r.ok()) << r.err;
  }
  ASSERT_NO_FATAL_FAILURE(start_engine(client, nullptr, "qc0", 51820, server, "10.9.0.2:51821", "10.100.0.2/32",
                                       "10.100.0.1/24", "", "obfuscation=auto\nport_rotation_interval=auto\n"));

  // The first initiation dialled a band port of its own flow.
  ASSERT_EQ(ping(nullptr, "10.100.0.2", 2), 2);
  std::string status = client.status();
  const std::string dialled = status_value(status, "active_remote_port");
  ASSERT_FALSE(dialled.empty()) << status;
  const int port = std::stoi(dialled);
  EXPECT_NE(port, 51821) << status;
  EXPECT_GE(port, 10000);
  EXPECT_EQ(status_value(status, "on_home_port"), "false");
  EXPECT_EQ(status_value(status, "dial_rung"), "1");
  for (int i = 0; i < 20 && status_value(client.status(), "rotation_state") != "settled"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_value(client.status(), "rotation_state"), "settled");

  // Block the dialled port on the server's side, with traffic running.
  {
    EnterNetns in(*server_host);
    auto r = sh("nft add rule ip rot block udp dport " + dialled + " drop");
    ASSERT_TRUE(r.ok()) << r.err;
  }
  Sender traffic;
  EXPECT_EQ(ping(nullptr, "10.100.0.2", 1), 0);
  // The rescue waits for the data path to go unanswered, then for a new
  // handshake; on a busy machine that can take several times its usual 10 s.
  bool back = false;
  for (int i = 0; i < 60 && !back; ++i) back = ping(nullptr, "10.100.0.2", 1) == 1;
  ASSERT_TRUE(back) << client.status();
  status = client.status();
  EXPECT_NE(status_value(status, "active_remote_port"), dialled) << status;
  EXPECT_EQ(status_value(status, "on_home_port"), "true") << status;
  // The rescue is counted when its verdict comes, 10 s after the move.
  for (int i = 0; i < 120 && status_value(client.status(), "rotation_rescues") != "1"; ++i)
    std::this_thread::sleep_for(100ms);
  status = client.status();
  EXPECT_EQ(status_value(status, "rotation_rescues"), "1") << status;
  EXPECT_EQ(ping(nullptr, "10.100.0.2", 3), 3);
  // The blocked port is avoided today.
  EXPECT_NE(status_value(status, "dial_memory").find("bad:" + dialled + "@"), std::string::npos) << status;
}

}  // namespace
