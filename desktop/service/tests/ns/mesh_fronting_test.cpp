// The sync socket with a front for the sync host: the direct URL and the
// fronted one are dialled at the same time and the first that connects
// carries the socket, whichever of the two hangs; when both fail the
// retry says every rung failed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mesh/transport.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/random.hpp"
#include "qorv-testkit/testkit.hpp"
#include "../support/log_lines.hpp"
#include "support/tls_server.hpp"

namespace qorv::service::mesh {
namespace {

using namespace std::chrono_literals;

// Connections to this address are dropped without an answer, so a dial to
// it waits for its whole connect time-out.
constexpr const char* kSilent = "10.99.0.9";

class FrontedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::namespaces_ready());
    ASSERT_TRUE(core::start_crypto());
    auto cert = pki_.issue({"sync.test", "front.test"});
    testkit::write_file(dir_ / "cert.pem", cert.cert_pem);
    testkit::write_file(dir_ / "key.pem", cert.key_pem, 0600);
    std::array<std::uint8_t, 32> secret{};
    core::Random::system().fill(secret);
    // Any WebSocket server will do: the socket counts as open once the
    // handshake is through.
    server_ = testkit::Process({QORV_MEET_RELAY, "--listen", "127.0.0.1", "--secret", core::hex_encode(secret), "--cert",
                                dir_ / "cert.pem", "--key", dir_ / "key.pem"});
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      const std::string out = server_.output();
      if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != std::string::npos)
        port_ = out.substr(at + 5, out.find('\n', at) - at - 5);
      else
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(port_.empty()) << server_.output();
    const auto silent = testkit::sh(std::string("ip addr add ") + kSilent +
                                    "/32 dev lo && nft add table inet qsil && nft add chain inet qsil out "
                                    "'{ type filter hook output priority 0; }' && nft add rule inet qsil out ip daddr " +
                                    kSilent + " drop");
    ASSERT_TRUE(silent.ok()) << silent.err;
    settings_.ca_pem = pki_.ca_pem();
    // Far longer than the test waits: a dial that waited for the silent
    // one first would never open in time.
    settings_.connect_timeout = 120s;
  }

  // The sync and front hosts at the given addresses (the front's name
  // carries the server's port, as a fronted URL keeps only the path).
  DialSettings mapped(const std::string& sync_at, const std::string& front_at) const {
    DialSettings s = settings_;
    s.dial_map.emplace();
    (*s.dial_map)["sync.test"] = sync_at;
    (*s.dial_map)["front.test"] = front_at;
    return s;
  }
  std::string sync_url() const { return "wss://sync.test:" + port_ + "/v1/socket?mesh=00"; }
  FrontedHost front() const {
    return [host = "front.test:" + port_]() -> std::optional<std::string> { return host; };
  }

  transport::test::TestPki pki_;
  testkit::TempDir dir_;
  testkit::Process server_;
  std::string port_;
  DialSettings settings_;
};

TEST_F(FrontedSync, WhicheverRungHangsTheOtherOpensTheSocket) {
  for (const auto& [sync_at, front_at] : {std::pair<std::string, std::string>{kSilent, "127.0.0.1"},
                                          std::pair<std::string, std::string>{"127.0.0.1", kSilent}}) {
    auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(kWorkerInboxCapacity);
    MeshTransport transport(tx, sync_url(), mapped(sync_at, front_at), front());
    transport.start_sync();
    auto opened = rx.recv_for(30s);
    ASSERT_TRUE(opened) << "sync at " << sync_at << ", front at " << front_at;
    EXPECT_TRUE(std::holds_alternative<worker_msg::SocketOpened>(*opened));
    transport.shut_down();
  }
}

TEST_F(FrontedSync, BothRungsRefusedRetriesSayingEveryRungFailed) {
  testing::LogLines logs("debug");
  DialSettings s = mapped("127.0.0.1", "127.0.0.1");
  auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(kWorkerInboxCapacity);
  // Nothing listens on port 9 of loopback: both dials are refused at once.
  MeshTransport transport(tx, "wss://sync.test:9/v1/socket", s,
                          []() -> std::optional<std::string> { return "front.test:9"; });
  transport.start_sync();
  bool said = false;
  for (int i = 0; i < 100 && !said; ++i) {
    said = logs.count("every rung failed") > 0;
    if (!said) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(said) << logs.all();
  EXPECT_FALSE(rx.try_recv());
  transport.shut_down();
}

}  // namespace
}  // namespace qorv::service::mesh
