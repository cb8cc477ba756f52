// Vouchers against the test backend (testing/backend/server.js with
// routes/vouchers.js) in a namespace: the backend blind-signs issue
// requests with its own RSA keys, and when a connect arrives it reads the
// client's vouchers.bin to see whether the spent voucher was stamped first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <thread>

#include "access/access_stack.hpp"
#include "access/cp_request.hpp"
#include "access/machine_key.hpp"
#include "qorv-client/blind_rsa.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/tls_server.hpp"
#include "../support/test_backend.hpp"
#include "vouchers/chain.hpp"
#include "vouchers/upkeep.hpp"

namespace qorv::service::vouchers {
namespace {

using namespace std::chrono_literals;
using namespace qorv::testkit;
namespace blind_rsa = client::blind_rsa;

constexpr std::string_view kBackendIp = "10.78.0.2";

struct EpochKey {
  std::string id;
  blind_rsa::PrivateKey key;
  bool pss_form;  // how the catalogue ships the key
};

class VoucherBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    link_ = host_.connect("10.78.0.1/24", "10.78.0.2/24");
    auto key = access::load_machine_key(state_.path());
    ASSERT_TRUE(key) << key.error().message();
    machine_key_ = std::make_shared<access::MachineKey>(std::move(*key));

    const std::string api(access::host_of(access::HostRole::api));
    const std::string session(access::host_of(access::HostRole::session));
    service::testing::write_backend_identity(pki_, files_, {api, session});
    write_file(files_ / "catalog.json", "{}");

    // This fortnight's epoch number, so the epoch doesn't end the vouchers.
    const std::int64_t now = std::time(nullptr);
    const std::string n = std::to_string(now / client::ticket_epoch_secs);
    for (auto [bits, pss] : {std::pair{2048u, false}, std::pair{4096u, true}}) {
      auto k = blind_rsa::PrivateKey::generate(bits);
      ASSERT_TRUE(k);
      keys_.push_back({"k" + std::to_string(bits) + "-e" + n, std::move(*k), pss});
    }
    core::Json epochs = core::Json::array();
    for (const auto& e : keys_) {
      const auto der = e.key.pkcs8_der();
      write_file(files_ / (e.id + ".der"), std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
      epochs.push_back({{"id", e.id}, {"key_der", files_ / (e.id + ".der")}});
    }
    core::Json backend = {
        {"role", "backend"},
        {"listen", core::Json::array({core::Json::array({kBackendIp, 443})})},
        {"key_pem", files_ / "api.key"},
        {"cert_pem", files_ / "api.crt"},
        {"device_keys", core::Json::array({core::hex_encode(machine_key_->public_key())})},
        {"log", files_ / "backend.log"},
        {"catalog_file", files_ / "catalog.json"},
        {"catalog_seed_hex", std::string(64, '0')},
        {"vouchers", {{"epochs", epochs}, {"ring_file", state_ / "vouchers.bin"}, {"record", files_ / "vouchers.log"}}},
    };
    hosts_.emplace("/etc/hosts", std::string(kBackendIp) + " " + api + "\n" + std::string(kBackendIp) + " " + session + "\n");
    ASSERT_NO_FATAL_FAILURE(service::testing::start_test_backend(backend_, files_, backend, host_.name()));

    auto tls = transport::TlsContext::create(transport::test::trust(pki_.ca_pem(), {"http/1.1"}));
    ASSERT_TRUE(tls);
    access::AccessOptions options;
    options.state_dir = state_.path();
    options.transport.direct.tls = *tls;
    auto stack = access::AccessStack::build(std::move(options));
    ASSERT_TRUE(stack);
    stack_ = std::move(*stack);
    send_ = stack_->sender();
    issuer_.state_dir = state_.path();
    issuer_.send = send_;
    issuer_.key = machine_key_;
    // Registration is the account code's; this backend knows the key already.
    issuer_.register_device = [](transport::Deadline) -> std::expected<void, std::optional<client::ClientReasonCode>> {
      return {};
    };
    state_ring_.ring = load_voucher_ring(state_.path(), now);
  }

  client::Epoch epoch_of(const EpochKey& e) const {
    const auto& pub = e.key.public_key();
    const std::int64_t now = std::time(nullptr);
    return {e.id, core::base64_encode(e.pss_form ? pub.spki_pss_der() : pub.spki_der()), now - 100, now + 86400};
  }

  std::vector<core::Json> records() {
    std::vector<core::Json> out;
    std::istringstream lines(read_file(files_ / "vouchers.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(core::Json::parse(line));
    return out;
  }

  TempDir state_;
  TempDir files_;
  TestHost host_{"vouchback"};
  Link link_;
  transport::test::TestPki pki_;
  std::shared_ptr<access::MachineKey> machine_key_;
  std::vector<EpochKey> keys_;
  std::optional<BindFile> hosts_;
  Process backend_;
  std::unique_ptr<access::AccessStack> stack_;
  access::CpSend send_;
  Issuer issuer_;
  VoucherState state_ring_;
};

TEST_F(VoucherBackend, MintedVouchersVerifyAndTheirStampIsOnDiskWhenTheConnectArrives) {
  for (const auto& e : keys_) {
    SCOPED_TRACE(e.id);
    std::vector<client::Epoch> epochs = {epoch_of(e)};
    Supply supply;
    supply.epochs = &epochs;
    supply.mint = mint_with(issuer_);

    // The supply mints one for an empty ring.
    auto ids = vouchers_for_location(state_ring_, supply, "se-sto");
    ASSERT_EQ(ids.size(), 1u) << backend_.output();
    const Voucher minted = *find_voucher(state_ring_.ring.vouchers, ids[0]);
    EXPECT_EQ(minted.epoch_id, e.id);
    EXPECT_EQ(minted.sig.size(), e.key.public_key().modulus_len());
    auto binding = client::ticket_binding_input(minted.epoch_id, minted.key, minted.id);
    ASSERT_TRUE(binding);
    EXPECT_TRUE(blind_rsa::verify(e.key.public_key(), *binding, minted.sig));
    EXPECT_EQ(decode_ring(read_file(state_ / "vouchers.bin")), state_ring_.ring.vouchers);

    // The chain spends it; the backend finds it stamped At the location.
    // The ring's top-up draws its refresh time at random, up to half an hour
    // before a voucher's mint time; pinned late here, so the chain's look at
    // the ring mints no second voucher and the spent one leaves it empty.
    state_ring_.refresh_at = std::numeric_limits<std::int64_t>::max();
    ChainRoad road{send_, {}, machine_key_};
    auto r = run_chain(state_ring_, supply, road, ChainRequest{.location = "se-sto", .hops = proto::HopChoice::always}, {});
    ASSERT_TRUE(r) << proto::reason_code_text(r.error().code) << backend_.output();
    EXPECT_EQ(r->voucher, ids[0]);
    EXPECT_EQ(r->sk_pub, minted.key);
    EXPECT_EQ(r->answer.overlay.v4, "10.64.0.2");
    auto log = records();
    ASSERT_GE(log.size(), 2u);
    const core::Json& issued = log[log.size() - 2];
    EXPECT_EQ(issued["keys"], core::Json::parse(R"(["epoch_id","blinded","nonce_hash"])"));
    EXPECT_EQ(issued["blinded_len"], e.key.public_key().modulus_len());
    const core::Json& connect = log.back();
    EXPECT_EQ(connect["sig_ok"], true);
    EXPECT_EQ(connect["ring_readable"], true);
    EXPECT_EQ(connect["stamp"], core::Json::parse(R"({"At":"se-sto"})"));
    EXPECT_EQ(connect["body"], connect_body(minted, ConnectAsk{.location = "se-sto", .hops = 2}));
    // Accepted: spent and gone from the ring on disk.
    EXPECT_TRUE(state_ring_.ring.vouchers.empty());
    EXPECT_EQ(read_file(state_ / "vouchers.bin"), "[]");
  }
}

// The backend's verdicts on the signatures of the connects, in order.
std::vector<std::string> connect_verdicts(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto entry = core::Json::parse(line);
    if (entry["path"] == "/v1/connect") out.push_back(entry["verdict"].get<std::string>());
  }
  return out;
}

// The connect reaches the backend signed by the machine key with the device
// header, and the backend spends the voucher only then: a connect signed by
// a key it does not know, one whose signature is not the named device's,
// and one without a signature are each refused before the voucher is
// looked at, and the voucher still connects afterwards.
TEST_F(VoucherBackend, TheConnectIsSignedAndTheBackendRefusesOneThatIsNot) {
  std::vector<client::Epoch> epochs = {epoch_of(keys_[0])};
  Supply supply;
  supply.epochs = &epochs;
  supply.mint = mint_with(issuer_);
  state_ring_.refresh_at = std::numeric_limits<std::int64_t>::max();
  auto ids = vouchers_for_location(state_ring_, supply, "se-sto");
  ASSERT_EQ(ids.size(), 1u) << backend_.output();

  TempDir other_dir;
  auto other = access::load_machine_key(other_dir.path());
  ASSERT_TRUE(other);
  auto stranger = std::make_shared<access::MachineKey>(std::move(*other));
  // The stranger's signature under this device's name.
  access::CpSend forged = [&](const access::CpRequest& r, transport::Deadline d) {
    access::CpRequest copy = r;
    copy.headers = [h = r.headers, device = machine_key_->device_id()]()
        -> std::expected<std::vector<transport::Header>, client::ClientReasonCode> {
      auto headers = h();
      if (!headers) return headers;
      for (auto& header : *headers)
        if (header.name.text() == "X-QV-Device") header.value = *transport::HeaderValue::make(device);
      return headers;
    };
    return send_(copy, d);
  };
  access::CpSend unsigned_send = [&](const access::CpRequest& r, transport::Deadline d) {
    access::CpRequest copy = r;
    copy.headers = [h = r.headers]() -> std::expected<std::vector<transport::Header>, client::ClientReasonCode> {
      auto headers = h();
      if (!headers) return headers;
      std::erase_if(*headers, [](const transport::Header& x) { return x.name.text().starts_with("X-QV-"); });
      return headers;
    };
    return send_(copy, d);
  };
  const ChainRoad refused_roads[] = {{send_, {}, stranger}, {forged, {}, stranger}, {unsigned_send, {}, machine_key_}};
  for (const ChainRoad& road : refused_roads) {
    // A refused attempt leaves the voucher stamped for this location: the next road offers it again.
    auto r = attempt_with_voucher(state_ring_, supply, road, ids[0], ChainRequest{.location = "se-sto"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().answered);
  }
  EXPECT_EQ(connect_verdicts(read_file(files_ / "backend.log")),
            (std::vector<std::string>{"unknown device", "bad signature", "unsigned"}));
  for (const auto& entry : records()) EXPECT_NE(entry["path"], "/v1/connect") << "the voucher was never looked at";

  ChainRoad road{send_, {}, machine_key_};
  auto r = attempt_with_voucher(state_ring_, supply, road, ids[0], ChainRequest{.location = "se-sto"});
  ASSERT_TRUE(r) << proto::reason_code_text(r.error().code) << backend_.output();
  auto verdicts = connect_verdicts(read_file(files_ / "backend.log"));
  ASSERT_EQ(verdicts.size(), 4u);
  EXPECT_EQ(verdicts.back(), "accepted");
  EXPECT_EQ(records().back()["path"], "/v1/connect");
}

TEST_F(VoucherBackend, AVoucherSpentTwiceIsRefusedAndRetired) {
  std::vector<client::Epoch> epochs = {epoch_of(keys_[0])};
  Supply supply;
  supply.epochs = &epochs;
  supply.mint = mint_with(issuer_);
  auto ids = vouchers_for_location(state_ring_, supply, "se-sto");
  ASSERT_EQ(ids.size(), 1u);
  const Voucher copy = state_ring_.ring.vouchers[0];
  ChainRoad road{send_, {}, machine_key_};
  ASSERT_TRUE(run_chain(state_ring_, supply, road, ChainRequest{.location = "se-sto"}, {}));

  // The same voucher again (a copy of the ring from before): the backend
  // says it is in use, the chain retires it and mints a fresh one.
  state_ring_.ring.vouchers = {copy};
  state_ring_.refresh_at = std::time(nullptr) + 10000;
  auto r = run_chain(state_ring_, supply, road, ChainRequest{.location = "se-sto"}, {});
  ASSERT_TRUE(r) << proto::reason_code_text(r.error().code);
  EXPECT_NE(r->voucher, voucher_id(copy));
  auto log = records();
  EXPECT_EQ(log[log.size() - 3]["reused"], true);
  EXPECT_EQ(log[log.size() - 2]["path"], "/v1/tokens/issue");
  EXPECT_EQ(log.back()["reused"], false);
}

}  // namespace
}  // namespace qorv::service::vouchers
