// Control-plane access against the test backend (testing/backend/server.js)
// in a namespace of its own: signed requests through the connectors with the
// kill switch armed, the fallback to remembered addresses when the resolver
// is black-holed, the CONNECT relay connector, and support report uploads.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "access/access_stack.hpp"
#include "access/address_memory.hpp"
#include "access/catalog_fetch.hpp"
#include "access/catalog_store.hpp"
#include "access/connectors.hpp"
#include "access/cp_request.hpp"
#include "access/access_engine_path.hpp"
#include "access/machine_key.hpp"
#include "access/relay_connector.hpp"
#include "access/report_upload.hpp"
#include "accounts/report.hpp"
#include "access/system_resolver.hpp"
#include "qorv-client/signed_document.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-core/json.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-testkit/testkit.hpp"
#include "qorv-transport/http.hpp"
#include "support/tls_server.hpp"
#include "../support/log_lines.hpp"
#include "../support/test_backend.hpp"
#include "../support/test_seams.hpp"

namespace qorv::service::access {
namespace {

using namespace std::chrono_literals;
using namespace qorv::testkit;
using transport::deadline_after;

const std::string kApi(build_config::backend_host_api);
const std::string kReport(build_config::backend_host_report);
// The report host of the catalogue's front in the upload tests.
const std::string kFrontReport = "rep.front-a.invalid";
constexpr std::string_view kBackendIp = "10.77.0.2";

// The backend host: a namespace at 10.77.0.2 running the API server on 443
// and CONNECT relays on 8443 (tunnels), 8444 (answers 407) and 8445 (an
// endless head), with keys and a CA made for this test.
class BackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    ::setenv("STATE_DIRECTORY", state_.path().c_str(), 1);
    link_ = host_.connect("10.77.0.1/24", "10.77.0.2/24");
    auto key = load_machine_key(state_.path());
    ASSERT_TRUE(key) << key.error().message();
    key_.emplace(std::move(*key));

    service::testing::write_backend_identity(pki_, files_,
                                             {kApi, std::string(build_config::backend_host_catalog), kReport, kFrontReport});
    relay_identity_ = transport::test::TestPki::self_signed("relay.test.invalid");
    write_file(files_ / "relay.key", relay_identity_.key_pem);
    write_file(files_ / "relay.crt", relay_identity_.cert_pem);
    write_file(files_ / "catalog.json", R"({"relays":[]})");
    catalog_seed_.fill(7);

    auto backend = service::testing::backend_config(
        files_, std::string(kBackendIp),
        {"/v1/catalog", "/v1/catalog.sig", "/v3/catalog.json", "/v3/catalog.json.sig", "/v1/support/report"});
    backend["device_keys"] = core::Json::array({core::hex_encode(key_->public_key())});
    // A country where the access engine keeps direct connections open.
    backend["health_cc"] = "DE";
    backend["catalog_file"] = files_ / "catalog.json";
    backend["catalog_seed_hex"] = core::hex_encode(catalog_seed_);
    core::Json relay = {
        {"role", "relay"},
        {"listen", core::Json::array({core::Json::array({kBackendIp, 8443, "ok"}), core::Json::array({kBackendIp, 8444, "407"}),
                                     core::Json::array({kBackendIp, 8445, "long_head"})})},
        {"key_pem", files_ / "relay.key"},
        {"cert_pem", files_ / "relay.crt"},
        {"log", files_ / "relay.log"},
        {"ready", files_ / "relay.ready"},
        {"targets", core::Json::object({{kApi + ":443", core::Json::array({kBackendIp, 443})},
                                        {kReport + ":443", core::Json::array({kBackendIp, 443})}})},
    };
    auto mirror_cert = pki_.issue({std::string(build_config::backend_host_mirror)});
    write_file(files_ / "mirror.key", mirror_cert.key_pem);
    write_file(files_ / "mirror.crt", mirror_cert.cert_pem);
    sh_ok("mkdir -p " + (files_ / "mirror") + " && cp " + (files_ / "catalog.json") + " " + (files_ / "mirror"));
    core::Json mirror = {
        {"role", "mirror"},
        {"listen", core::Json::array({core::Json::array({kBackendIp, 9443})})},
        {"key_pem", files_ / "mirror.key"},
        {"cert_pem", files_ / "mirror.crt"},
        {"ready", files_ / "mirror.ready"},
        {"log", files_ / "mirror.log"},
        {"mirror_dir", files_ / "mirror"},
    };
    write_file(files_ / "mirror.json", mirror.dump());
    write_file(files_ / "backend.json", backend.dump());
    write_file(files_ / "relay.json", relay.dump());
    backend_ = host_.spawn({"node", QORV_TEST_BACKEND, files_ / "backend.json"});
    relay_ = host_.spawn({"node", QORV_TEST_BACKEND, files_ / "relay.json"});
    mirror_ = host_.spawn({"node", QORV_TEST_BACKEND, files_ / "mirror.json"});
    wait_for_files({files_ / "backend.ready", files_ / "relay.ready", files_ / "mirror.ready"});
    ASSERT_TRUE(file_exists(files_ / "backend.ready")) << backend_.output();
    ASSERT_TRUE(file_exists(files_ / "relay.ready")) << relay_.output();

    auto ctx = transport::TlsContext::create(transport::test::trust(pki_.ca_pem(), {"http/1.1"}));
    ASSERT_TRUE(ctx);
    context_ = *ctx;
  }

  // An access stack that trusts the test CA and dials the backend on `port`.
  std::unique_ptr<AccessStack> make_stack(std::uint16_t port = 443, const core::Clock& clock = core::Clock::system()) {
    AccessOptions options;
    options.state_dir = state_.path();
    options.transport.direct.tls = context_;
    options.transport.direct.port = port;
    options.clock = &clock;
    auto stack = AccessStack::build(std::move(options));
    EXPECT_TRUE(stack);
    return stack ? std::move(*stack) : nullptr;
  }

  // A GET of `path` over `session`, signed by the machine key unless `sign`
  // is false.
  std::expected<transport::HttpResponse, transport::TransportError> get(transport::ByteStream& session,
                                                                        const std::string& path, bool sign = true) {
    auto request = transport::test::get_request(path, kApi);
    if (sign) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      auto headers = sign_request(*key_, "GET", path, "", now.count(), true);
      EXPECT_TRUE(headers);
      request.headers = *headers;
    }
    return transport::http_exchange(session, request, {}, deadline_after(5s));
  }

  // A fresh catalogue with the test's front (its report host only) and its
  // tunnelling relay on 8443.
  client::Catalog catalog_with(bool front, bool relay) const {
    client::Catalog catalog;
    catalog.generated_at = std::time(nullptr) - 60;
    catalog.expires_at = catalog.generated_at + 3600;
    if (front) catalog.fronts = {{"f1", "api.front-a.invalid", "sess.front-a.invalid", kFrontReport, {}, {}}};
    if (relay) {
      client::Relay r;
      r.id = r.hostname = "relay.test.invalid";
      r.port = 8443;
      r.ip4 = std::string(kBackendIp);
      r.protocol = "https-connect";
      r.status = "live";
      r.tls_spki_pin = core::base64_encode(*transport::spki_pin_of_certificate(relay_identity_.cert_pem));
      catalog.relays = {r};
    }
    return catalog;
  }

  std::vector<core::Json> log_of(const std::string& name) { return service::testing::json_lines(files_ / name); }

  TempDir state_;
  TempDir files_;
  TestHost host_{"cpback"};
  Link link_;
  transport::test::TestPki pki_;
  transport::test::KeyAndCert relay_identity_;
  std::array<std::uint8_t, 32> catalog_seed_{};
  std::optional<MachineKey> key_;
  Process backend_;
  Process relay_;
  Process mirror_;
  std::shared_ptr<const transport::TlsContext> context_;
};

std::uint64_t packets(const std::string& chain_listing, const std::string& rule_start) {
  auto at = chain_listing.find(rule_start);
  if (at == std::string::npos) return 0;
  auto p = chain_listing.find("packets ", at);
  return std::stoull(chain_listing.substr(p + 8));
}

TEST_F(BackendFixture, SignedGetThroughTheConnectorsCarriesTheBypassMark) {
  qorv::hostnet::AppliedTables applied;
  BindFile hosts("/etc/hosts", std::string(kBackendIp) + " " + kApi + "\n");
  ASSERT_TRUE(hostnet::arm_kill_switch(applied, {}, hostnet::ExitServing::Off));
  // The armed kill switch holds back a socket without the mark.
  transport::TcpOptions unmarked;
  auto blocked = transport::connect_tcp(*core::SocketAddress::from_ip(kBackendIp, 443), unmarked,
                                        deadline_after(1s));
  EXPECT_FALSE(blocked);
  sh_ok("nft add table inet count && nft add chain inet count out '{ type filter hook output priority -300; }' && "
        "nft add rule inet count out 'tcp dport 443 meta mark 0x66000f76 counter' && "
        "nft add rule inet count out 'tcp dport 443 counter'");
  hostnet::BindState bind;
  bind.set_underlay(hostnet::Underlay{::if_nametoindex(link_.local_if.c_str()), std::nullopt});
  bind.set_active(true);

  Probe probe;
  auto session = connect_cp(kApi, 443, context_, probe, &bind, 4s, deadline_after(10s));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(probe.phase.load(), ProbePhase::established);
  auto answer = get(**session, "/v1/access/edges");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200u) << answer->body;
  EXPECT_EQ(core::Json::parse(answer->body)["device"], key_->device_id());

  // Every packet to the backend carried the bypass mark.
  const auto chain = sh_ok("nft list chain inet count out");
  const auto marked = packets(chain, "tcp dport 443 meta mark");
  EXPECT_GT(marked, 0u) << chain;
  EXPECT_EQ(marked, packets(chain, "tcp dport 443 counter")) << chain;

  // Unsigned and stub-signed requests are refused by the backend.
  auto unsigned_answer = get(**session, "/v1/access/edges", false);
  ASSERT_TRUE(unsigned_answer);
  EXPECT_EQ(unsigned_answer->status, 401u);
  auto stub = transport::test::get_request("/v1/access/edges", kApi);
  auto headers = *sign_request(*key_, "GET", "/v1/other", "", std::time(nullptr), true);
  stub.headers = headers;  // signed for another path
  auto stub_answer = transport::http_exchange(**session, stub, {}, deadline_after(5s));
  ASSERT_TRUE(stub_answer);
  EXPECT_EQ(stub_answer->status, 401u);
  auto log = log_of("backend.log");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["verdict"], "accepted");
  EXPECT_EQ(log[1]["verdict"], "unsigned");
  EXPECT_EQ(log[2]["verdict"], "bad signature");

  // The catalogue comes with a signature by the test key.
  auto catalog = get(**session, "/v1/catalog", false);
  auto sig = get(**session, "/v1/catalog.sig", false);
  ASSERT_TRUE(catalog && sig);
  auto signer = client::keypair_from_secret(catalog_seed_);
  auto sig_bytes = core::base64_decode(sig->body);
  ASSERT_TRUE(sig_bytes && sig_bytes->size() == 64);
  EXPECT_TRUE(client::ed25519_verify(signer.public_key(), core::as_bytes(catalog->body),
                                     std::span<const std::uint8_t, 64>(sig_bytes->data(), 64)));
}

TEST_F(BackendFixture, OwnResolverAsksTheNameserverWithMarkedSockets) {
  core::Json dns = {
      {"role", "dns"},
      {"listen", core::Json::array({core::Json::array({kBackendIp, 53})})},
      {"log", files_ / "dns.log"},
      {"records", core::Json::object({{kApi, core::Json::array({kBackendIp, "fd77::2"})}})},
  };
  Process server;
  ASSERT_NO_FATAL_FAILURE(service::testing::start_test_backend(server, files_, dns, host_.name(), "dns"));
  sh_ok("nft add table inet count && nft add chain inet count out '{ type filter hook output priority -300; }' && "
        "nft add rule inet count out 'udp dport 53 meta mark 0x66000f76 counter' && "
        "nft add rule inet count out 'udp dport 53 counter'");
  write_file(files_ / "hosts", "127.0.0.1 localhost\n10.77.0.9 listed.example # a comment\n");
  write_file(files_ / "resolv.conf", "# test\nnameserver 10.77.0.2\n");
  const ResolverFiles files{files_ / "hosts", files_ / "resolv.conf"};

  auto found = system_resolve_name(kApi, 443, hostnet::kBypassMark, files);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (std::vector{*core::SocketAddress::from_ip(kBackendIp, 443),
                     *core::SocketAddress::from_ip("fd77::2", 443)}));
  const auto chain = sh_ok("nft list chain inet count out");
  EXPECT_EQ(packets(chain, "udp dport 53 meta mark"), 2u) << chain;
  EXPECT_EQ(packets(chain, "udp dport 53 counter"), 2u) << chain;

  auto unknown = system_resolve_name("unknown.example", 443, hostnet::kBypassMark, files);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, transport::TransportErrorKind::host_not_found);
  // Literals and /etc/hosts names never reach the nameserver.
  const auto asked = log_of("dns.log").size();
  EXPECT_EQ(*system_resolve_name("10.1.2.3", 80, 0, files), std::vector{*core::SocketAddress::from_ip("10.1.2.3", 80)});
  EXPECT_EQ(*system_resolve_name("LISTED.example", 80, 0, files),
            std::vector{*core::SocketAddress::from_ip("10.77.0.9", 80)});
  EXPECT_EQ(log_of("dns.log").size(), asked);
}

TEST_F(BackendFixture, MirrorServesTheCatalogueFiles) {
  const std::string host(build_config::backend_host_mirror);
  BindFile hosts("/etc/hosts", std::string(kBackendIp) + " " + host + "\n");
  Probe probe;
  auto session = connect_cp(host, 9443, context_, probe, nullptr, 4s, deadline_after(10s));
  ASSERT_TRUE(session) << session.error().message();
  auto answer = transport::http_exchange(**session, transport::test::get_request("/catalog.json", host), {},
                                         deadline_after(5s));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, R"({"relays":[]})");
}

TEST_F(BackendFixture, BlackHoledResolverFallsBackToRememberedAddresses) {
  CpAddressMemory memory(state_.path());
  const ResolverWorkers workers = remembering_resolver_workers(memory);
  {
    BindFile hosts("/etc/hosts", std::string(kBackendIp) + " " + kApi + "\n");
    Probe probe;
    auto first = connect_cp(kApi, 443, context_, probe, nullptr, 4s, deadline_after(10s), workers);
    ASSERT_TRUE(first) << first.error().message();
  }
  const auto remembered = memory.addresses_for(kApi);
  ASSERT_FALSE(remembered.empty());
  EXPECT_EQ(remembered.front(), *core::SocketAddress::from_ip(kBackendIp, 443));
  // Now nobody knows the name and the nameserver swallows every query.
  BindFile hosts("/etc/hosts", "127.0.0.1 localhost\n");
  BindFile resolv("/etc/resolv.conf", "nameserver 10.77.0.2\noptions timeout:30 attempts:1\n");
  host_.sh("nft add table inet blackhole && nft add chain inet blackhole in '{ type filter hook input priority 0; }' && "
           "nft add rule inet blackhole in 'udp dport 53 drop'");
  Probe probe;
  auto session = connect_cp(kApi, 443, context_, probe, nullptr, 4s, deadline_after(10s), workers);
  ASSERT_TRUE(session) << session.error().message();
  auto answer = get(**session, "/v1/access/edges");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  // Another host has nothing remembered: not found once the budget is spent.
  Probe other;
  auto none = resolve_cp_host(std::string(build_config::backend_host_report), 443, other, workers);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, transport::TransportErrorKind::host_not_found);
}

// A connect called off while one of its control-plane steps waits (a name
// nobody answers, a SYN nobody answers, a relay that took the connection
// and says nothing) ends that wait: the step fails with the cancel's error,
// not with the wait's own time-out or "not found".
TEST_F(BackendFixture, ACalledOffConnectEndsItsLookupItsSynAndItsRelayLeg) {
  BindFile hosts("/etc/hosts", "127.0.0.1 localhost\n");
  BindFile resolv("/etc/resolv.conf", "nameserver 10.77.0.2\noptions timeout:30 attempts:1\n");
  ASSERT_TRUE(host_.sh("nft add table inet blackhole && nft add chain inet blackhole in '{ type filter hook input "
                       "priority 0; }' && nft add rule inet blackhole in 'udp dport 53 drop' && nft add rule inet "
                       "blackhole in 'tcp dport 7443 drop'")
                  .ok());
  sh_ok("nft add table inet cancelcount && nft add chain inet cancelcount out '{ type filter hook output priority 0; }'"
        " && nft add rule inet cancelcount out 'udp dport 53 counter' && nft add rule inet cancelcount out 'tcp dport "
        "7443 counter'");
  auto sent = [](const std::string& rule) { return packets(sh_ok("nft list chain inet cancelcount out"), rule); };
  // A relay on this side of the link that lets connections in and says nothing.
  core::UniqueFd quiet(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    sockaddr_storage at{};
    const socklen_t at_len = core::SocketAddress::from_ip("10.77.0.1", 7444)->to_sockaddr(at);
    ASSERT_EQ(::bind(quiet.get(), reinterpret_cast<sockaddr*>(&at), at_len), 0);
    ASSERT_EQ(::listen(quiet.get(), 4), 0);
  }
  const RelayEndpoint quiet_relay{"relay.test.invalid", 7444, *transport::spki_pin_of_certificate(relay_identity_.cert_pem),
                                  std::string("10.77.0.1"), std::nullopt};

  struct Case {
    std::string what;
    std::function<std::expected<void, transport::TransportError>(Probe&)> step;
    std::function<bool(const Probe&)> waiting;
  };
  const Case cases[] = {
      {"name lookup",
       [](Probe& probe) -> std::expected<void, transport::TransportError> {
         auto found = resolve_cp_host(kReport, 443, probe);
         if (!found) return std::unexpected(found.error());
         return {};
       },
       [&](const Probe&) { return sent("udp dport 53 counter") > 0; }},
      {"SYN",
       [](Probe&) -> std::expected<void, transport::TransportError> {
         const auto address = *core::SocketAddress::from_ip(kBackendIp, 7443);
         auto tcp = connect_any_within(std::span(&address, 1), 30s, nullptr);
         if (!tcp) return std::unexpected(tcp.error());
         return {};
       },
       [&](const Probe&) { return sent("tcp dport 7443 counter") > 0; }},
      {"relay leg",
       [&](Probe& probe) -> std::expected<void, transport::TransportError> {
         auto session = connect_through_relay(quiet_relay, kApi, std::nullopt, context_, probe, {}, deadline_after(60s));
         if (!session) return std::unexpected(session.error());
         return {};
       },
       [](const Probe& probe) { return probe.phase.load() == ProbePhase::handshaking; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Probe probe;
    auto ended = std::async(std::launch::async, [&] {
      const AccessCancelScope scope(cancel);
      return c.step(probe);
    });
    for (int i = 0; i < 1000 && !c.waiting(probe); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(c.waiting(probe));
    cancel->store(true);
    auto result = ended.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(transport::is_cancelled_error(result.error())) << result.error().message();
  }
}

TEST_F(BackendFixture, RelayConnectorAcceptsThePinnedRelayOnly) {
  RelayEndpoint relay{"relay.test.invalid", 8443, *transport::spki_pin_of_certificate(relay_identity_.cert_pem),
                      std::string(kBackendIp), std::nullopt};
  Probe probe;
  auto session = connect_through_relay(relay, kApi, std::nullopt, context_, probe, {}, deadline_after(10s));
  ASSERT_TRUE(session) << session.error().message();
  auto answer = get(**session, "/v1/access/edges");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(log_of("relay.log").at(0)["path"], kApi + ":443");

  struct Case {
    std::string name;
    std::uint16_t port;
    std::optional<transport::SpkiPin> pin;
    transport::TransportErrorKind kind;
    ProbePhase phase;
  } cases[] = {
      {"wrong key", 8443, transport::SpkiPin{1, 2, 3}, transport::TransportErrorKind::pin_mismatch,
       ProbePhase::handshaking},
      {"407", 8444, relay.spki_pin, transport::TransportErrorKind::refused, ProbePhase::relay_tunnel},
      {"over-long head", 8445, relay.spki_pin, transport::TransportErrorKind::head_too_large, ProbePhase::relay_tunnel},
  };
  for (const auto& c : cases) {
    RelayEndpoint bad = relay;
    bad.port = c.port;
    bad.spki_pin = c.pin;
    Probe p;
    auto r = connect_through_relay(bad, kApi, std::nullopt, context_, p, {}, deadline_after(10s));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
    EXPECT_EQ(p.phase.load(), c.phase) << c.name;
  }
  // A target that is not a backend host never reaches the relay.
  Probe refused;
  const auto relayed = log_of("relay.log").size();
  auto r = connect_through_relay(relay, "example.org", std::nullopt, context_, refused, {}, deadline_after(10s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(refused.refused_target.load());
  EXPECT_EQ(log_of("relay.log").size(), relayed);
}

TEST_F(BackendFixture, ControlPlaneRequestsGoDirectWithTheirHeaders) {
  const std::string ip(kBackendIp);
  BindFile hosts("/etc/hosts",
                 ip + " " + kApi + "\n" + ip + " " + std::string(build_config::backend_host_catalog) + "\n");
  auto stack = make_stack();
  AccessStack& access = *stack;
  const std::string body = R"({"hello":1})";
  auto signer = [&] { return sign_request(*key_, "POST", "/v1/me", body, std::time(nullptr), true); };

  auto me = cp_request(access, CpRequest(CpKind::me, body, signer), deadline_after(10s));
  ASSERT_TRUE(me) << proto::reason_code_text(me.error());
  EXPECT_EQ(me->status, 200u) << me->body;
  auto echo = core::Json::parse(me->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/v1/me");
  EXPECT_EQ(echo["device"], key_->device_id());

  // A refusal is an answer: the caller reads its status and body.
  auto bare = cp_request(access, CpRequest(CpKind::me, body), deadline_after(10s));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401u);
  EXPECT_EQ(core::Json::parse(bare->body)["error"], "cp.unauthorized");

  // A header source that fails ends the request before anything is sent.
  const auto before = log_of("backend.log").size();
  auto failing = [] {
    return std::expected<std::vector<transport::Header>, client::ClientReasonCode>(
        std::unexpected(client::ClientReasonCode::CpInternal));
  };
  auto refused = cp_request(access, CpRequest(CpKind::account_link, body, failing), deadline_after(10s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), proto::ReasonCode::CpInternal);
  EXPECT_EQ(log_of("backend.log").size(), before);

  // The catalogue and its signature come from the catalogue host, signed by
  // the backend's test key.
  auto document = cp_request(access, CpRequest(CpKind::catalog), deadline_after(10s));
  auto signature = cp_request(access, CpRequest(CpKind::catalog_sig), deadline_after(10s));
  ASSERT_TRUE(document && signature);
  ASSERT_EQ(document->status, 200u);
  ASSERT_EQ(signature->status, 200u);
  const std::string key = client::ed25519_spki_base64(client::keypair_from_secret(catalog_seed_).public_key());
  const std::string_view keys[] = {key};
  EXPECT_TRUE(client::verify_signed_document(document->body, signature->body, keys)) << signature->body;
  auto log = log_of("backend.log");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back()["path"], "/v3/catalog.json.sig");

  // Nobody listening: unreachable.
  auto closed = make_stack(444);
  auto none = cp_request(*closed, CpRequest(CpKind::me, body, signer), deadline_after(10s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), proto::ReasonCode::CpUnreachable);
}

// The access engine keeps the connection of an answered request open for
// the next one. When the routing bypass comes on (a connect), that
// connection still carries the plain mark and would be routed into the
// tunnel: the bypass notice makes the engine drop it, and the next request
// dials again with the bypass mark.
TEST_F(BackendFixture, TheBypassNoticeMakesTheEngineDropItsParkedConnection) {
  BindFile hosts("/etc/hosts", std::string(kBackendIp) + " " + kApi + "\n");
  ::setenv("QORV_TEST_TRUST_ANCHORS", (files_ / "ca.pem").c_str(), 1);
  sh_ok("nft add table inet count && nft add chain inet count out '{ type filter hook output priority -300; }' && "
        "nft add rule inet count out 'tcp dport 443 meta mark 0x66000f76 tcp flags & (syn | ack) == syn counter' && "
        "nft add rule inet count out 'tcp dport 443 meta mark 0x66000f77 tcp flags & (syn | ack) == syn counter'");
  auto syns = [](std::string_view mark) {
    return packets(sh_ok("nft list chain inet count out"), "tcp dport 443 meta mark " + std::string(mark));
  };
  AccessOptions options;
  options.state_dir = state_.path();
  options.transport.direct.tls = context_;
  auto bypass = std::make_shared<hostnet::BindState>();
  options.transport.direct.bind = bypass.get();
  options.access_engine = start_host_engine_path(state_.path(), bypass);
  ASSERT_TRUE(options.access_engine);
  auto built = AccessStack::build(std::move(options));
  ASSERT_TRUE(built);
  AccessStack& stack = **built;
  watch_bypass(*bypass, stack);
  const std::string body = R"({"n":1})";
  auto me = [&] {
    auto signer = [&] { return sign_request(*key_, "POST", "/v1/me", body, std::time(nullptr), true); };
    return cp_request(stack, CpRequest(CpKind::me, body, signer), deadline_after(20s));
  };
  auto me_ports = [&] {
    std::vector<int> ports;
    for (const auto& e : log_of("backend.log"))
      if (e.value("path", "") == "/v1/me") ports.push_back(e.value("port", 0));
    return ports;
  };

  // Once the engine knows the country (its race's probe), the connection
  // of an answered request is kept and takes the next one.
  std::vector<int> ports;
  for (int i = 0; i < 6 && (ports.size() < 2 || ports[ports.size() - 2] != ports.back()); ++i) {
    auto answered = me();
    ASSERT_TRUE(answered) << proto::reason_code_text(answered.error());
    EXPECT_EQ(answered->status, 200u) << answered->body;
    ports = me_ports();
  }
  ASSERT_GE(ports.size(), 2u);
  ASSERT_EQ(ports[ports.size() - 2], ports.back()) << "the connection was not kept for the next request";
  EXPECT_EQ(syns("0x66000f76"), 0u);

  bypass->set_underlay(hostnet::Underlay{::if_nametoindex(link_.local_if.c_str()), std::nullopt});
  bypass->set_active(true);
  auto second = me();
  bypass->set_active(false);
  bypass->set_notifier({});
  ASSERT_TRUE(second) << proto::reason_code_text(second.error());
  EXPECT_EQ(second->status, 200u) << second->body;
  const auto kept = ports.back();
  ports = me_ports();
  EXPECT_NE(ports.back(), kept) << "the parked connection carried the request";
  EXPECT_GT(syns("0x66000f76"), 0u) << sh_ok("nft list chain inet count out");
  ::unsetenv("QORV_TEST_TRUST_ANCHORS");
}

// The connect's step budget follows the DNS probe: once the probe found
// that the API host does not resolve, a step gets 8 s instead of 20 s.
TEST(DnsProbeVerdict, AnUnresolvedApiHostShortensTheConnectStep) {
  ASSERT_TRUE(namespaces_ready());
  BindFile hosts("/etc/hosts", "127.0.0.1 localhost\n");
  BindFile resolv("/etc/resolv.conf", "nameserver 127.0.0.1\n");  // nobody answers there
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // (The two clock readings of a comparison come in either order.)
  EXPECT_GT(access_deadline(now_ms) - transport::Clock::now(), 15s) << "no verdict yet";
  // Reading the verdict starts the probe. The lookup fails at once here, so
  // on a loaded machine its answer can be in before this read returns.
  EXPECT_NE(api_dns_probe().verdict(), DnsVerdict::resolved);
  for (int i = 0; i < 200 && !api_dns_probe().last(); ++i) std::this_thread::sleep_for(50ms);
  auto last = api_dns_probe().last();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->first);
  EXPECT_LT(access_deadline(now_ms) - transport::Clock::now(), 9s);
}

// The ladder: with the direct way blocked, a request fails over to the
// catalogue's relay and arrives signed; later requests stay on the relay
// until the network changes.
TEST_F(BackendFixture, ABlockedRungMovesTheLadderToTheRelay) {
  testing::LogLines logs;
  // The API host's name leads nowhere: its address has no route.
  BindFile hosts("/etc/hosts", "10.77.9.9 " + kApi + "\n");
  sh_ok("ip route add unreachable 10.77.9.9/32");
  auto stack = make_stack();
  stack->apply_catalog_holds(catalog_with(false, true), std::time(nullptr));
  ASSERT_EQ(stack->ladder().standing().rung_count, 2);

  const std::string body = R"({"n":1})";
  auto signer = [&] { return sign_request(*key_, "POST", "/v1/me", body, std::time(nullptr), true); };
  for (int i = 0; i < 2; ++i) {
    auto me = cp_request(*stack, CpRequest(CpKind::me, body, signer), deadline_after(20s));
    ASSERT_TRUE(me) << proto::reason_code_text(me.error()) << logs.all();
    EXPECT_EQ(me->status, 200u) << me->body;
    EXPECT_EQ(core::Json::parse(me->body)["device"], key_->device_id());
  }
  EXPECT_EQ(log_of("relay.log").size(), 2u);
  auto backend_log = log_of("backend.log");
  ASSERT_EQ(backend_log.size(), 2u);
  EXPECT_EQ(backend_log[0]["verdict"], "accepted");
  EXPECT_EQ(backend_log[1]["verdict"], "accepted");
  EXPECT_TRUE(stack->access_off_direct());
  EXPECT_EQ(logs.count("access: left direct kind=connect_timeout"), 1) << logs.all();

  // A new network puts the ladder back on direct; the next request finds it
  // blocked again and moves on, even for a kind that is never sent twice,
  // since nothing reached the server.
  stack->network_changed();
  EXPECT_FALSE(stack->access_off_direct());
  EXPECT_EQ(logs.count("access: back to direct cause=path"), 1) << logs.all();
  auto blocked = cp_request(*stack, CpRequest(CpKind::account_link, body, signer), deadline_after(20s));
  ASSERT_TRUE(blocked) << proto::reason_code_text(blocked.error());
  EXPECT_EQ(log_of("relay.log").size(), 3u) << "a failure before sending moves on even for a kind never resent";
}

// Support report uploads: the direct way first, then the catalogue's front,
// then its relay; an answer that settles the upload ends it; without an
// answer the code says how far the connection got. A seated access engine
// takes the standard upload.
class ReportUpload : public BackendFixture {
 protected:
  static ReportRequest report(std::string url = "https://" + kReport + "/v1/support/report",
                                        std::string value = "SUP-1.4102444800.tag") {
    return {std::move(url),
            {{*transport::HeaderName::make("X-QV-Report"), *transport::HeaderValue::make(value)}},
            *accounts::gzip_text("the report")};
  }
  // The hosts the backend's deliveries arrived for.
  std::vector<std::string> delivered_to() {
    std::vector<std::string> out;
    for (const auto& e : log_of("backend.log"))
      if (e.contains("report")) out.push_back(e["host"].get<std::string>());
    return out;
  }
  static std::string status_or_code(const ReportOutcome& outcome) {
    if (const auto* a = std::get_if<ReportAnswer>(&outcome)) return std::to_string(a->status);
    return std::string(proto::reason_code_text(std::get<proto::ReasonCode>(outcome)));
  }
};

TEST_F(ReportUpload, DeliveredDirectlyOrThroughTheFirstWayThatSettles) {
  const std::string ip(kBackendIp);
  struct Case {
    std::string name;
    std::string report_ip;  // where the report host's name leads
    bool front, relay;
    std::vector<std::string> hosts;  // the deliveries the backend saw
    std::size_t relayed;             // CONNECTs the relay saw
  } cases[] = {
      {"direct", ip, true, true, {kReport}, 0},
      {"direct blocked, front", "10.77.9.9", true, true, {kFrontReport}, 0},
      {"direct blocked, relay", "10.77.9.9", false, true, {kReport}, 1},
  };
  sh_ok("ip route add unreachable 10.77.9.9/32");
  for (const auto& c : cases) {
    sh_ok("truncate -s 0 " + files_ / "backend.log" + " " + files_ / "relay.log");
    BindFile hosts("/etc/hosts", c.report_ip + " " + kReport + "\n" + ip + " " + kFrontReport + "\n");
    auto stack = make_stack();
    stack->apply_catalog_holds(catalog_with(c.front, c.relay), std::time(nullptr));
    auto outcome = upload_report(*stack, report(), deadline_after(20s));
    EXPECT_EQ(status_or_code(outcome), "201") << c.name;
    EXPECT_EQ(delivered_to(), c.hosts) << c.name;
    EXPECT_EQ(log_of("relay.log").size(), c.relayed) << c.name;
    // Uploads leave the ladder where it was.
    EXPECT_EQ(stack->ladder().standing().current_rung, 0) << c.name;
  }
}

TEST_F(ReportUpload, ARefusalSettlesAndATransportFailureEndsWithItsCode) {
  const std::string ip(kBackendIp);
  BindFile hosts("/etc/hosts", ip + " " + kReport + "\n" + ip + " " + kFrontReport + "\n");
  // The backend refuses a header without a numeric expiry: final, the front
  // is not asked.
  auto stack = make_stack();
  stack->apply_catalog_holds(catalog_with(true, false), std::time(nullptr));
  auto refused = upload_report(*stack, report("https://" + kReport + "/v1/support/report", "SUP-1.soon.tag"),
                               deadline_after(20s));
  EXPECT_EQ(status_or_code(refused), "400");
  EXPECT_EQ(log_of("backend.log").size(), 1u) << "one request, nothing delivered";

  struct Case {
    std::uint16_t port;
    std::string code;
  } cases[] = {
      {444, "cp.unreachable"},     // nobody listens: nothing got past TCP
      {8443, "cp.access_blocked"},  // the relay's untrusted certificate: TLS failed
  };
  for (const auto& c : cases) {
    auto closed = make_stack(c.port);
    EXPECT_EQ(status_or_code(upload_report(*closed, report(), deadline_after(20s))), c.code) << c.port;
  }
}

// An engine whose report outbox gives the verdict it is told.
class ScriptedEngine final : public AccessEnginePath {
 public:
  explicit ScriptedEngine(ReportVerdict verdict) : verdict_(verdict) {}
  bool submit(Request, std::function<void(Answer)>) override { return false; }
  void network_changed(std::string_view) override {}
  void set_held(bool) override {}
  void take_catalog(std::string_view, std::string_view) override {}
  ReportVerdict upload_report(std::string code, Request request, transport::Deadline) override {
    codes.push_back(std::move(code));
    seen.push_back(std::move(request));
    return verdict_;
  }
  std::vector<std::string> codes;
  std::vector<Request> seen;

 private:
  ReportVerdict verdict_;
};

TEST_F(ReportUpload, ASeatedAccessEngineTakesTheStandardUpload) {
  BindFile hosts("/etc/hosts", std::string(kBackendIp) + " " + kReport + "\n");
  using V = ReportVerdict;
  const std::string standard = "https://" + kReport + "/v1/support/report";
  struct Case {
    std::string name;
    ReportVerdict engine;
    std::string url, value;
    std::string outcome;
    bool engine_asked, ladder_used;  // the backend saw the upload
  } cases[] = {
      {"delivered", V::delivered, standard, "SUP-1.4102444800.t", "201", true, false},
      {"refused", V::not_delivered, standard, "SUP-1.4102444800.t", "400", true, false},
      {"still in the outbox", V::accepted, standard, "SUP-1.4102444800.t", "0", true, false},
      {"no verdict in time", V::silent, standard, "SUP-1.4102444800.t", "0", true, false},
      {"no outbox", V::not_taken, standard, "SUP-1.4102444800.t", "201", true, true},
      // The backend refuses that header too.
      {"expiry not a number", V::delivered, standard, "SUP-1.x.t", "400", false, true},
      {"not the standard URL", V::delivered, standard + "?x=1", "SUP-1.4102444800.t", "201", false, true},
  };
  for (const auto& c : cases) {
    sh_ok("truncate -s 0 " + files_ / "backend.log");
    auto engine = std::make_shared<ScriptedEngine>(c.engine);
    AccessOptions options;
    options.state_dir = state_.path();
    options.transport.direct.tls = context_;
    options.access_engine = engine;
    auto stack = AccessStack::build(std::move(options));
    ASSERT_TRUE(stack);
    auto outcome = upload_report(**stack, report(c.url, c.value), deadline_after(2s));
    EXPECT_EQ(status_or_code(outcome), c.outcome) << c.name;
    EXPECT_EQ(engine->seen.size(), c.engine_asked ? 1u : 0u) << c.name;
    const auto requests =
        std::ranges::count_if(log_of("backend.log"), [](const auto& e) { return e.contains("verdict"); });
    EXPECT_EQ(requests, c.ladder_used ? 1 : 0) << c.name;
    if (!engine->seen.empty()) {
      EXPECT_EQ(engine->codes[0], "SUP-1") << c.name;
      EXPECT_EQ(engine->seen[0].path, "/v1/support/report") << c.name;
      EXPECT_EQ(engine->seen[0].deadline_unix_ms, 4102444800000) << c.name;
    }
  }
}

// The catalogue race: the request path first, the mirror when it fails; what
// is accepted is cached, what is refused leaves the cache alone.
class CatalogueFetch : public BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    if (HasFatalFailure()) return;
    const std::string ip(kBackendIp);
    hosts_.emplace("/etc/hosts", ip + " " + std::string(build_config::backend_host_catalog) + "\n" + ip + " " +
                                     std::string(build_config::backend_host_mirror) + "\n");
    auto signer = client::keypair_from_secret(catalog_seed_);
    trust_catalog_keys({client::ed25519_spki_base64(signer.public_key())});
    stack_ = make_stack();
    sources_.primary = stack_->sender();
    sources_.stack = stack_.get();
    sources_.mirror.tls = context_;
    sources_.mirror.port = 9443;
    sources_.mirror_host = std::string(build_config::backend_host_mirror);
  }
  void TearDown() override { trust_catalog_keys({}); }

  static std::string document(std::int64_t generated_at, std::string_view location) {
    return R"({"generated_at":)" + std::to_string(generated_at) + R"(,"expires_at":)" +
           std::to_string(generated_at + 3600) + R"(,"locations":[{"id":")" + std::string(location) +
           R"(","status":"live"}]})";
  }
  std::string sig_doc(std::string_view doc) const {
    auto sig = client::ed25519_sign_bytes(client::keypair_from_secret(catalog_seed_), core::as_bytes(doc));
    return R"({"sig":")" + core::base64_encode(sig) + "\"}";
  }
  void mirror_serves(const std::string& doc, const std::string& sig) {
    write_file(files_ / "mirror/catalog.json", doc);
    write_file(files_ / "mirror/catalog.json.sig", sig);
  }
  std::string cached() const { return read_file(state_ / "catalog.json"); }

  static constexpr std::int64_t kNow = kCatalogFloor + 86400;
  std::optional<BindFile> hosts_;
  std::unique_ptr<AccessStack> stack_;
  CatalogSources sources_;
};

TEST_F(CatalogueFetch, PrimaryAnswerIsVerifiedAndCachedPrivately) {
  const auto doc = document(kNow - 60, "de-fra");
  write_file(files_ / "catalog.json", doc);
  auto catalog = fetch_catalog(state_.path(), kNow, false, access_deadline(), sources_);
  ASSERT_TRUE(catalog) << proto::reason_code_text(catalog.error());
  EXPECT_EQ(catalog->locations.at(0).id, "de-fra");
  EXPECT_EQ(cached(), doc);
  for (const char* name : {"catalog.json", "catalog.json.sig"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((state_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  // Fresh: served from the cache without asking anyone.
  const auto requests = log_of("backend.log").size();
  EXPECT_TRUE(fetch_catalog(state_.path(), kNow, false, access_deadline(), sources_));
  EXPECT_EQ(log_of("backend.log").size(), requests);
}

TEST_F(CatalogueFetch, MirrorAnswersWhenThePrimaryCannotAndBadPairsAreRefused) {
  auto closed = make_stack(444);  // nothing listens: the primary fails at once
  sources_.primary = closed->sender();
  sources_.stack = closed.get();
  // A failed primary starts the mirror without waiting out its delay: were
  // the mirror to wait, the fetch would end at its deadline first.
  sources_.mirror_delay = std::chrono::seconds(60);
  const auto first = document(kNow - 60, "se-sto");
  mirror_serves(first, sig_doc(first));
  auto catalog = fetch_catalog(state_.path(), kNow, true, access_deadline(), sources_);
  ASSERT_TRUE(catalog) << proto::reason_code_text(catalog.error());
  EXPECT_EQ(catalog->locations.at(0).id, "se-sto");
  EXPECT_EQ(cached(), first);
  auto mirror_log = log_of("mirror.log");
  ASSERT_EQ(mirror_log.size(), 2u);

  // A tampered document or a signature of another document: refused with
  // its code, and the cached pair kept.
  std::string tampered = document(kNow, "se-sto");
  const auto tampered_sig = sig_doc(tampered);
  tampered.replace(tampered.find("se-sto"), 6, "xx-evl");
  const std::pair<std::string, std::string> bad[] = {{tampered, tampered_sig},
                                                     {document(kNow, "fi-hel"), sig_doc(first)}};
  for (const auto& [doc, sig] : bad) {
    mirror_serves(doc, sig);
    auto r = fetch_catalog(state_.path(), kNow, true, access_deadline(), sources_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), proto::ReasonCode::CpCatalogUnsigned);
    EXPECT_EQ(cached(), first);
  }
  // An older catalogue is no error: the cached one goes on serving.
  const auto older = document(kNow - 7200, "no-osl");
  mirror_serves(older, sig_doc(older));
  auto kept = fetch_catalog(state_.path(), kNow, true, access_deadline(), sources_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->locations.at(0).id, "se-sto");
  EXPECT_EQ(cached(), first);
}

TEST_F(CatalogueFetch, AnOverloadedCatalogueHostSendsTheFetchToTheMirrorAtOnce) {
  // A second backend on port 4443 whose catalogue host answers 503.
  auto config = core::Json::parse(read_file(files_ / "backend.json"));
  config["listen"] = core::Json::array({core::Json::array({kBackendIp, 4443})});
  config["log"] = files_ / "busy.log";
  config["catalog_status"] = 503;
  Process busy;
  ASSERT_NO_FATAL_FAILURE(service::testing::start_test_backend(busy, files_, config, host_.name(), "busy"));
  auto stack = make_stack(4443);
  sources_.primary = stack->sender();
  sources_.stack = stack.get();
  // Were the mirror to wait for its delay, the fetch would end first.
  sources_.mirror_delay = std::chrono::seconds(60);
  const auto doc = document(kNow - 60, "pl-waw");
  mirror_serves(doc, sig_doc(doc));
  auto catalog = fetch_catalog(state_.path(), kNow, true, access_deadline(), sources_);
  ASSERT_TRUE(catalog) << proto::reason_code_text(catalog.error());
  EXPECT_EQ(catalog->locations.at(0).id, "pl-waw");
  EXPECT_EQ(cached(), doc);
  EXPECT_EQ(log_of("busy.log").size(), 2u);
  EXPECT_EQ(log_of("mirror.log").size(), 2u);
  // The accepted catalogue reached the ladder (no fronts or relays: one rung).
  EXPECT_TRUE(stack->ladder().standing().has_catalog);
}

// Once the mirror has won, the request path still waiting is called off and
// its threads are joined before the fetch returns.
TEST_F(CatalogueFetch, AMirrorWinCallsOffThePrimaryAndJoinsItBeforeReturning) {
  std::atomic<int> called_off{0}, returned{0};
  sources_.primary = [&](const CpRequest&, transport::Deadline) -> std::expected<CpAnswer, proto::ReasonCode> {
    // Both files' requests wait here until the fetch calls them off.
    if (service::testing::wait_until([] { return access_cancelled(); })) ++called_off;
    ++returned;
    return std::unexpected(proto::ReasonCode::NeServiceUnavailable);
  };
  sources_.mirror_delay = std::chrono::milliseconds(0);
  const auto doc = document(kNow - 60, "pt-lis");
  mirror_serves(doc, sig_doc(doc));
  auto catalog = fetch_catalog(state_.path(), kNow, true, access_deadline(), sources_);
  ASSERT_TRUE(catalog) << proto::reason_code_text(catalog.error());
  EXPECT_EQ(catalog->locations.at(0).id, "pt-lis");
  EXPECT_EQ(returned.load(), 2);
  EXPECT_EQ(called_off.load(), 2);
}

// A catalogue the mirror brought because the request path could not reach
// the backend counts against the ladder's rung, unless one was cached
// before (then the fetch was only a refresh).
TEST_F(CatalogueFetch, AMirrorWinAfterAnUnreachablePrimaryMovesTheLadder) {
  client::Catalog with_front;
  with_front.generated_at = kNow - 60;
  with_front.expires_at = kNow + 3600;
  with_front.markets["default"] = client::Market{};
  with_front.fronts.push_back(client::Front{"f1", "a.front-a.invalid", "s.front-a.invalid", {}, {}, {}});
  stack_->ladder().recount(with_front);
  ASSERT_EQ(stack_->ladder().standing().rung_count, 2u);
  sources_.primary = [](const CpRequest&, transport::Deadline) -> std::expected<CpAnswer, proto::ReasonCode> {
    return std::unexpected(proto::ReasonCode::CpUnreachable);
  };
  // The same front, so that applying the catalogue leaves the rungs alone.
  const std::string doc = R"({"generated_at":)" + std::to_string(kNow - 60) + R"(,"expires_at":)" +
                          std::to_string(kNow + 3600) + R"(,"locations":[{"id":"it-mil","status":"live"}],)" +
                          R"("fronts":[{"id":"f1","api":"a.front-a.invalid","sess":"s.front-a.invalid"}]})";
  mirror_serves(doc, sig_doc(doc));
  const auto keys_text = client::ed25519_spki_base64(client::keypair_from_secret(catalog_seed_).public_key());
  const std::string_view key = keys_text;
  const client::TrustedKeys keys(&key, 1);

  auto refreshed = fetch_catalog_now(sources_, kNow - 600, kNow, deadline_after(20s), keys);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(stack_->ladder().standing().current_rung, 0u) << "a refresh moves nothing";
  auto first = fetch_catalog_now(sources_, std::nullopt, kNow, deadline_after(20s), keys);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->document, doc);
  EXPECT_EQ(stack_->ladder().standing().current_rung, 1u);
}

}  // namespace
}  // namespace qorv::service::access
