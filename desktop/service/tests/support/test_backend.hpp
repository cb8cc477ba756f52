// The test backend (testing/backend/server.js) as the service's tests run it:
// its TLS identity and the config every backend role starts from, the
// hosts file that names it, a voucher epoch for the catalogue
// and the backend to share, and a start that waits until it is ready.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <span>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-client/blind_rsa.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-client/tickets.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/tls_server.hpp"
#include "catalog_signer.hpp"
#include "patience.hpp"

namespace qorv::service::testing {

// A certificate from `pki` for `names` in files/api.key and files/api.crt,
// and the CA that vouches for it in files/ca.pem.
inline void write_backend_identity(const transport::test::TestPki& pki, const testkit::TempDir& files,
                                   const std::vector<std::string>& names) {
  auto cert = pki.issue(names);
  testkit::write_file(files / "ca.pem", pki.ca_pem());
  testkit::write_file(files / "api.key", cert.key_pem);
  testkit::write_file(files / "api.crt", cert.cert_pem);
}

// The backend role on ip:443 with that identity, logging to
// files/backend.log, ready when files/backend.ready is there, taking
// `unsigned_paths` without a device signature.
inline core::Json backend_config(const testkit::TempDir& files, const std::string& ip,
                                 const std::vector<std::string>& unsigned_paths) {
  return {
      {"role", "backend"},
      {"listen", core::Json::array({core::Json::array({ip, 443})})},
      {"key_pem", files / "api.key"},
      {"cert_pem", files / "api.crt"},
      {"log", files / "backend.log"},
      {"ready", files / "backend.ready"},
      {"unsigned_paths", unsigned_paths},
  };
}

// Starts the test backend with `config` (written to files/<name>.json, its
// ready file files/<name>.ready), here or in the namespace `netns`, and
// waits for it to be ready.
inline void start_test_backend(testkit::Process& server, const testkit::TempDir& files, core::Json config,
                               const std::string& netns = {}, const std::string& name = "backend") {
  const std::string ready = files / (name + ".ready");
  config["ready"] = ready;
  testkit::write_file(files / (name + ".json"), config.dump());
  server = testkit::Process({"node", QORV_TEST_BACKEND, files / (name + ".json")}, netns);
  ASSERT_TRUE(testkit::wait_for_files({ready}, kPatienceTries)) << server.output();
}

// The hosts a daemon's connect reaches: API, catalogue and session.
inline std::vector<std::string> connect_hosts() {
  return {std::string(build_config::backend_host_api), std::string(build_config::backend_host_catalog),
          std::string(build_config::backend_host_session)};
}

// What the test backend logged to `path`, a JSON value a line (none when
// it has logged nothing yet).
inline std::vector<core::Json> json_lines(const std::string& path) {
  std::vector<core::Json> out;
  std::istringstream lines(testkit::file_exists(path) ? testkit::read_file(path) : std::string());
  for (std::string line; std::getline(lines, line);) out.push_back(core::Json::parse(line));
  return out;
}

// An /etc/hosts that names localhost and `names` at `ip`.
inline std::string hosts_naming(const std::vector<std::string>& names, const std::string& ip = "127.0.0.1") {
  std::string text = "127.0.0.1 localhost\n" + ip;
  for (const auto& name : names) text += " " + name;
  return text + "\n";
}

// A voucher epoch of this fortnight with a fresh 2048-bit key (its private
// half in files/epoch.der), as the catalogue lists it and as the backend's
// vouchers config names it.
struct VoucherEpoch {
  std::string id;
  core::Json catalog;
  core::Json backend;
};

inline std::optional<VoucherEpoch> make_voucher_epoch(const testkit::TempDir& files) {
  const std::int64_t now = std::time(nullptr);
  auto rsa = client::blind_rsa::PrivateKey::generate(2048);
  if (!rsa) return std::nullopt;
  const std::string id = "k-e" + std::to_string(now / client::ticket_epoch_secs);
  const auto der = rsa->pkcs8_der();
  testkit::write_file(files / "epoch.der", std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  return VoucherEpoch{id,
                      {{"id", id},
                       {"spki", core::base64_encode(rsa->public_key().spki_der())},
                       {"started_at", now - 100},
                       {"expires_at", now + 86400}},
                      {{"id", id}, {"key_der", files / "epoch.der"}}};
}

// A catalogue, valid from before the build's floor to long after the test,
// with the one live location de-fra and `epoch`.
inline core::Json catalog_with_epoch(const VoucherEpoch& epoch) {
  return {
      {"generated_at", 1790000000},
      {"expires_at", 4102444800},
      {"locations", core::Json::array({{{"id", "de-fra"}, {"status", "live"}}})},
      {"epochs", core::Json::array({epoch.catalog})},
  };
}

// The backend a daemon registers with and connects through on 127.0.0.1:
// the catalogue in files/catalog.json signed by `signer`, accounts, and
// vouchers of `epoch` checked against the daemon's ring in `ring_file` and
// recorded in files/vouchers.log. The caller adds the connect's answer.
// Connects are signed; like a backend that keeps its registrations, it
// knows the machine key already in the ring's directory.
inline core::Json connect_backend_config(const testkit::TempDir& files, const CatalogSigner& signer,
                                         const VoucherEpoch& epoch, const std::string& ring_file) {
  auto config = backend_config(files, "127.0.0.1", {"/v1/device/register", "/v3/catalog.json", "/v3/catalog.json.sig"});
  const std::string seed_file = std::filesystem::path(ring_file).parent_path() / "mk.seed";
  if (testkit::file_exists(seed_file) && core::start_crypto()) {
    const std::string seed = testkit::read_file(seed_file);
    if (seed.size() == 32) {
      auto key = client::keypair_from_secret(std::span<const std::uint8_t, 32>(
          reinterpret_cast<const std::uint8_t*>(seed.data()), 32));
      config["device_keys"] = core::Json::array({core::hex_encode(key.public_key())});
    }
  }
  config["catalog_file"] = files / "catalog.json";
  config["catalog_seed_hex"] = core::hex_encode(signer.seed);
  config["accounts"] = core::Json::array();
  config["vouchers"] = {
      {"epochs", core::Json::array({epoch.backend})}, {"ring_file", ring_file}, {"record", files / "vouchers.log"}};
  return config;
}

// A connect answer with one UDP exit hop at `endpoint` (whose key no
// server holds), the overlay address 10.64.0.2 and the DNS 100.64.0.53,
// given `delay` late.
inline void answer_connects_with_one_hop(core::Json& config, const std::string& endpoint,
                                         std::chrono::milliseconds delay) {
  core::Json hop = {{"role", "exit"},
                    {"endpoint", endpoint},
                    {"pubkey", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},
                    {"allowed_ips", core::Json::array({"0.0.0.0/0"})},
                    {"transport", "udp"},
                    {"psk_mode", "none"},
                    {"keepalive", 25}};
  config["vouchers"]["answer"] = {{"hops", core::Json::array({hop})},
                                  {"overlay", {{"v4", "10.64.0.2/32"}}},
                                  {"dns", core::Json::array({"100.64.0.53"})}};
  config["vouchers"]["connect_delay_ms"] = delay.count();
}

}  // namespace qorv::service::testing
