// The engine core on a host engine of its own network path, against the
// test backend and a pinned CONNECT relay in a namespace: a request is
// answered over the direct route; with the direct route dropped by nft on
// a new network, the race finds the relay and the request goes through it;
// with the resolver black-holed, the catalogue's bootstrap addresses stand in;
// a session channel carries messages both ways until the backend closes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qorv-client/signing.hpp"
#include "qorv-client/signed_document.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-access-host/engine.hpp"
#include "qorv-access-host/resolver.hpp"
#include "qorv-access-host/streams.hpp"
#include "qorv-access/access_core.hpp"
#include "qorv-testkit/testkit.hpp"
#include "host_engine_support.hpp"
#include "support/tls_server.hpp"

namespace qorv::accesshost {
namespace {

using namespace std::chrono_literals;
using namespace qorv::testkit;

const std::string kAccessEngineApi(build_config::backend_host_api);
const std::string kAccessEngineSession(build_config::backend_host_session);
const std::string kBackendIp = "44.0.0.10";
const std::string kRelayIp = "44.0.0.11";

class AccessEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    ASSERT_TRUE(core::start_crypto());
    link_ = host_.connect("44.0.0.1/24", kBackendIp + "/24");
    ASSERT_TRUE(host_.sh("ip addr add " + kRelayIp + "/24 dev eth0").ok());
    auto api = pki_.issue({kAccessEngineApi, kAccessEngineSession});
    auto relay = transport::test::TestPki::self_signed("relay.test.invalid", true);
    write_file(files_ / "api.key", api.key_pem);
    write_file(files_ / "api.crt", api.cert_pem);
    write_file(files_ / "relay.key", relay.key_pem);
    write_file(files_ / "relay.crt", relay.cert_pem);
    relay_pin_ = core::base64_encode(*transport::spki_pin_of_certificate(relay.cert_pem));
    std::vector<std::pair<std::string, core::Json>> roles = {
        {"backend",
         {{"role", "backend"},
          {"listen", core::Json::array({core::Json::array({kBackendIp, 443})})},
          {"key_pem", files_ / "api.key"},
          {"cert_pem", files_ / "api.crt"},
          {"log", files_ / "backend.log"},
          {"unsigned_paths", core::Json::array({"/v1/me"})},
          {"catalog_seed_hex", std::string(64, '1')}}},
        {"relay",
         {{"role", "relay"},
          {"listen", core::Json::array({core::Json::array({kRelayIp, 8443, "ok"})})},
          {"key_pem", files_ / "relay.key"},
          {"cert_pem", files_ / "relay.crt"},
          {"log", files_ / "relay.log"},
          {"targets", core::Json::object({{kAccessEngineApi + ":443", core::Json::array({kBackendIp, 443})}})}}},
    };
    for (auto& [name, config] : roles) {
      config["ready"] = files_ / (name + ".ready");
      write_file(files_ / (name + ".json"), config.dump());
      servers_.push_back(host_.spawn({"node", QORV_TEST_BACKEND, files_ / (name + ".json")}));
    }
    wait_for_files({files_ / "backend.ready", files_ / "relay.ready"});
    for (std::size_t i = 0; i < roles.size(); ++i)
      ASSERT_TRUE(file_exists(files_ / (roles[i].first + ".ready"))) << servers_[i].output();
    write_file(files_ / "hosts", kBackendIp + " " + kAccessEngineApi + " " + kAccessEngineSession + "\n");
    write_file(files_ / "resolv.conf", "nameserver 44.0.0.53\n");
  }

  // `records`: more members of the catalogue, each followed by a comma.
  std::shared_ptr<EngineHandle> start_engine(const std::string& records = "") {
    auto host = test::test_engine_host(files_, pki_);
    const std::array<std::uint8_t, 32> seed{9};
    const auto key = client::keypair_from_secret(seed);
    access::AccessCoreSettings settings;
    settings.own_network = true;
    settings.seed = 5;
    settings.catalog_keys = {client::ed25519_spki_base64(key.public_key())};
    EngineStart start;
    settings.built_at = test::boot_ms(*start.clock);
    start.core = access::make_access_core(std::move(settings));
    start.host = host;
    // The callback thread may outlive the test: it holds what it writes to.
    start.callback = [seen = seen_](const access::HostEvent& event) {
      if (const auto* n = std::get_if<access::CoreNotice>(&event)) {
        std::lock_guard l(seen->mu);
        seen->notices.push_back(*n);
        seen->cv.notify_all();
      }
    };
    start.streams = stream_runner(host);
    auto engine = EngineHandle::start(std::move(start));
    EXPECT_TRUE(engine);
    const std::string catalogue =
        R"({"generated_at":1,"expires_at":2,)" + records +
        R"("relays":[{"id":"r1","hostname":"relay.test.invalid","ip4":")" + kRelayIp +
        R"(","port":8443,"protocol":"https-connect","status":"live","tls_spki_pin":")" + relay_pin_ + R"("}]})";
    const auto sig = client::ed25519_sign_bytes(key, core::as_bytes(catalogue));
    (*engine)->network_changed({access::NetworkEventKind::changed, 0, std::string("wifi.one")});
    (*engine)->submit(access::CatalogCommand{catalogue, R"({"sig":")" + core::base64_encode(sig) + "\"}", "de"});
    return *engine;
  }

  static access::EngineRequest me() { return {"POST", "/v1/me", {}, "{}", client::endpoint::me}; }

  // The core's notices of `kind`, once there are `count` of them.
  std::vector<access::CoreNotice> notices(std::uint8_t kind, std::size_t count) {
    std::unique_lock l(seen_->mu);
    std::vector<access::CoreNotice> out;
    seen_->cv.wait_for(l, 20s, [&] {
      out.clear();
      for (const auto& n : seen_->notices)
        if (n.kind == kind) out.push_back(n);
      return out.size() >= count;
    });
    return out;
  }

  TempDir files_;
  TestHost host_{"engacc"};
  Link link_;
  transport::test::TestPki pki_;
  std::vector<Process> servers_;
  std::string relay_pin_;
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<access::CoreNotice> notices;  // under mu
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(AccessEngineFixture, DirectThenRelayWhenDirectIsDropped) {
  auto engine = start_engine();
  auto first = engine->request(me(), 15000);
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(first.result))
      << static_cast<int>(std::get<access::AnswerError>(first.result).reason);
  EXPECT_EQ(std::get<access::HttpAnswer>(first.result).status, 200);
  EXPECT_TRUE(std::holds_alternative<access::DirectRoute>(first.route));

  ASSERT_TRUE(sh("nft add table inet qorvdrop && nft add chain inet qorvdrop out "
                 "'{ type filter hook output priority 0; }' && nft add rule inet qorvdrop out ip daddr " +
                 kBackendIp + " tcp dport 443 drop")
                  .ok());
  engine->network_changed({access::NetworkEventKind::changed, 0, std::string("wifi.two")});
  auto second = engine->request(me(), 20000);
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(second.result))
      << static_cast<int>(std::get<access::AnswerError>(second.result).reason);
  EXPECT_EQ(std::get<access::HttpAnswer>(second.result).status, 200);
  EXPECT_TRUE(std::holds_alternative<access::RelayedRoute>(second.route));
  EXPECT_NE(read_file(files_ / "relay.log").find(kAccessEngineApi + ":443"), std::string::npos);
}

// Neither the hosts file nor the nameserver (nobody answers at 44.0.0.53)
// knows the API host: the address the catalogue's bootstrap records give
// for it carries the request.
TEST_F(AccessEngineFixture, TheCataloguesBootstrapAddressesStandInForABlackHoledResolver) {
  write_file(files_ / "hosts", "127.0.0.1 localhost\n");
  auto engine = start_engine(R"("addrs":{")" + kAccessEngineApi + R"(":[")" + kBackendIp + R"("]},)");
  auto answer = engine->request(me(), 15000);
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(answer.result))
      << static_cast<int>(std::get<access::AnswerError>(answer.result).reason);
  EXPECT_EQ(std::get<access::HttpAnswer>(answer.result).status, 200);
  EXPECT_TRUE(std::holds_alternative<access::DirectRoute>(answer.route));
  EXPECT_NE(read_file(files_ / "backend.log").find("/v1/me"), std::string::npos);
}

// The upgrade answers the request with 101 and the stream stays open past
// the request's own time-out: what the service writes goes out as messages,
// what the backend sends comes back as notices, and the backend's close
// ends the channel with the end notice.
TEST_F(AccessEngineFixture, TheSessionChannelCarriesMessagesUntilTheBackendClosesIt) {
  auto engine = start_engine();
  access::EngineRequest channel{"GET", *client::session_ws_path("s1"), {{"X-QV-Token", "t"}}, "",
                                client::endpoint::session_ws};
  const auto asked = std::chrono::steady_clock::now();
  constexpr std::uint32_t kTimeoutMs = 3000;
  const auto opened = engine->request(channel, kTimeoutMs);
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(opened.result))
      << static_cast<int>(std::get<access::AnswerError>(opened.result).reason);
  ASSERT_EQ(std::get<access::HttpAnswer>(opened.result).status, 101) << std::get<access::HttpAnswer>(opened.result).body;
  auto say = [&](const std::string& text) {
    engine->submit(access::SessionWriteCommand{text, opened.id});
  };

  say("hello");
  auto data = notices(access::kSessionDataNotice, 1);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].texts, std::vector<std::string>{"hello"});
  EXPECT_EQ(data[0].value, opened.id);

  std::this_thread::sleep_until(asked + std::chrono::milliseconds(kTimeoutMs) + 1s);
  say("still here");
  data = notices(access::kSessionDataNotice, 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1].texts, std::vector<std::string>{"still here"});
  EXPECT_TRUE(notices(access::kSessionEndNotice, 0).empty());

  say("close");
  auto ended = notices(access::kSessionEndNotice, 1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].value, opened.id);
  EXPECT_EQ(ended[0].texts, std::vector<std::string>{"10"});
  EXPECT_EQ(notices(access::kSessionDataNotice, 2).size(), 2u);  // "close" was not echoed
}

}  // namespace
}  // namespace qorv::accesshost
