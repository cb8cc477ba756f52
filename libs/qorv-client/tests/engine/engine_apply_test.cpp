// The connect answer's engine configuration, applied to a real tunnel device
// on a TUN interface inside the test's own network namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qorv-client/connect.hpp"
#include "quorvane-quantum/device/device.hpp"

using namespace qorv::client;
namespace dev = qorv::quantum::device;

namespace {

// Returns an empty string when the file cannot be opened, which is why callers assert that the
// text is non-empty.
std::string read_data(const std::string& name) {
  std::string path = QORV_TEST_DATA_DIR;
  path.append("/").append(name);
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A newline is needed on both sides, so only a whole line of the text matches, never a prefix or
// part of a longer line.
bool has_line(std::string_view text, std::string_view line) {
  return text.find("\n" + std::string(line) + "\n") != std::string_view::npos;
}

}  // namespace

TEST(EngineApply, GoldenTextsAreAcceptedByTheEngine) {
  // Each test opens its own device named qorvd0, and the create result must hold a handle before
  // it is dereferenced.
  auto h = dev::DeviceHandle::create("qorvd0");
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  auto& handle = **h;
  for (const char* name : {"direct_no_market.conf", "relayed_market.conf", "forwarded_rotation.conf"}) {
    const std::string text = read_data(std::string("engine_config/") + name);
    ASSERT_FALSE(text.empty()) << name;
    // A return of 0 means the engine accepted the whole text.
    EXPECT_EQ(dev::engine_set_config(handle, text), 0u) << name;
  }
  // The engine refuses what the conversion keeps out of its texts.
  EXPECT_EQ(dev::engine_set_config(handle, "padding=100-9069\n"), 22u);
  EXPECT_EQ(dev::engine_set_config(handle, "public_key=" + std::string(64, '3') + "\nendpoint=vpn.example.net:1\n"), 22u);
  // Reapplied last so that the status read below reflects this text.
  ASSERT_EQ(dev::engine_set_config(handle, read_data("engine_config/forwarded_rotation.conf")), 0u);
  // The last one applied is the forwarded chain: one peer at the entry hop.
  auto status = dev::engine_write_status(handle);
  std::string_view s = status.view();
  EXPECT_TRUE(has_line(s, "public_key=0202020202020202020202020202020202020202020202020202020202020202")) << s;
  EXPECT_TRUE(has_line(s, "endpoint=192.0.2.1:443")) << s;
  EXPECT_TRUE(has_line(s, "allowed_ip=0.0.0.0/0")) << s;
}

TEST(EngineApply, TextsBuiltFromAnswersAreAccepted) {
  auto h = dev::DeviceHandle::create("qorvd0");
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  auto& handle = **h;
  std::array<std::uint8_t, 32> device_key{};
  device_key.fill(0x11);
  Hop exit;
  exit.role = "exit";
  // A bracketed IPv6 endpoint, two default routes and a host route exercise the address forms the
  // conversion must carry.
  exit.endpoint = "[2001:db8::7]:51820";
  exit.pubkey = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  exit.allowed_ips = {"0.0.0.0/0", "::/0", "10.0.0.1/32"};
  exit.psk_mode = "pq-v1";
  exit.keepalive = 25;
  exit.wide_dial = true;
  Market market;
  // The padding text carries surrounding spaces, and the converted text must still be accepted.
  market.padding = " 9068 ";
  market.port_rotation_secs = 30;
  market.pq_psk = true;
  // The same hop, market and key are converted once per chain mode, and the engine must accept
  // every result.
  for (ChainMode mode : {ChainMode::Direct, ChainMode::Relayed, ChainMode::Forwarded}) {
    auto text = connect_answer_to_engine_config(std::vector<Hop>{exit}, device_key, mode,
                                                {&market, "v2;good:443@20000;bad:;ho:0;mtu:", true});
    ASSERT_TRUE(text);
    EXPECT_EQ(dev::engine_set_config(handle, text->view()), 0u) << text->view();
  }
}
