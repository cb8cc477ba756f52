// Dials of one request against the test backend (testing/backend/server.js)
// in a namespace of its own: straight to the backend, through a pinned
// CONNECT relay, and through an access edge whose WebSocket carries the
// relay's session; and Encrypted Client Hello against the BoringSSL test
// server, whose newer configurations replace a stale one in the host cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-access-host/dial.hpp"
#include "qorv-access-host/ech_memory.hpp"
#include "qorv-access-host/net.hpp"
#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"
#include "qorv-transport/ech.hpp"
#include "silent_listener.hpp"
#include "support/tls_server.hpp"

namespace qorv::accesshost {
namespace {

using namespace std::chrono_literals;
using namespace qorv::testkit;
using access::DialRoute;

// The API host name; the backend's certificate names it, and the relay maps its port 443 to the
// backend.
const std::string kApi(build_config::backend_host_api);
const std::string kIp = "10.78.0.2";
// A second address on the same link, where only the edge listens.
const std::string kEdgeIp = "10.78.0.3";
// run maps this name to kEdgeIp without any DNS.
constexpr std::string_view kEdgeHost = "edge.test.example";

// Turns a certificate's SPKI pin into base64 text, the form routes carry; the EXPECT fails the
// test if no pin can be taken.
std::string pin_text(const std::string& cert_pem) {
  auto pin = transport::spki_pin_of_certificate(cert_pem);
  EXPECT_TRUE(pin);
  return core::base64_encode(*pin);
}

// A POST to the echo path, whose answer reports the method and path it saw; the tests check those
// two fields.
access::EngineRequest post(std::string body) {
  return {"POST", "/v1/echo", {{"Host", "elsewhere.example"}, {"X-Test", "1"}}, std::move(body), client::endpoint::me};
}

// The backend on 443, relays on 8443 (tunnels), 8444 (answers 407) and
// 8445 (tunnels after an HTTP/1.0 status line), and
// at a second address an access edge on 443 whose WebSocket leads to the
// relay on 8443.
class DialFixture : public ::testing::Test {
 protected:
  // Each role runs as a Node process of the test backend with its own JSON config, and the ready
  // path in that config is waited on before any test runs.
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    link_ = host_.connect("10.78.0.1/24", kIp + "/24");
    ASSERT_TRUE(host_.sh("ip addr add " + kEdgeIp + "/24 dev eth0").ok());
    auto api = pki_.issue({kApi});
    auto edge = pki_.issue({std::string(kEdgeHost)});
    // The relay's certificate is self-signed and outside the test CA, so only a pin can vouch for
    // it; the unpinned refusal case relies on that.
    relay_identity_ = transport::test::TestPki::self_signed("relay.test.invalid", true);
    write_file(files_ / "api.key", api.key_pem);
    write_file(files_ / "api.crt", api.cert_pem);
    write_file(files_ / "edge.key", edge.key_pem);
    write_file(files_ / "edge.crt", edge.cert_pem);
    write_file(files_ / "relay.key", relay_identity_.key_pem);
    write_file(files_ / "relay.crt", relay_identity_.cert_pem);
    // The relay ports 8443, 8444 and 8445 take the modes ok, 407 and http10, and the edge's
    // WebSocket leads to the relay on 8443.
    std::vector<std::pair<std::string, core::Json>> roles = {
        {"backend",
         {{"role", "backend"},
          {"listen", core::Json::array({core::Json::array({kIp, 443})})},
          {"key_pem", files_ / "api.key"},
          {"cert_pem", files_ / "api.crt"},
          {"log", files_ / "backend.log"},
          {"unsigned_paths", core::Json::array({"/v1/echo"})},
          {"catalog_seed_hex", std::string(64, '1')}}},
        {"relay",
         {{"role", "relay"},
          {"listen", core::Json::array({core::Json::array({kIp, 8443, "ok"}), core::Json::array({kIp, 8444, "407"}),
                                             core::Json::array({kIp, 8445, "http10"})})},
          {"key_pem", files_ / "relay.key"},
          {"cert_pem", files_ / "relay.crt"},
          {"log", files_ / "relay.log"},
          {"targets", core::Json::object({{kApi + ":443", core::Json::array({kIp, 443})}})}}},
        {"edge",
         {{"role", "edge"},
          {"listen", core::Json::array({core::Json::array({kEdgeIp, 443})})},
          {"key_pem", files_ / "edge.key"},
          {"cert_pem", files_ / "edge.crt"},
          {"log", files_ / "edge.log"},
          {"edge_path", "/tunnel"},
          {"relay", core::Json::array({kIp, 8443})}}},
    };
    for (auto& [name, config] : roles) {
      config["ready"] = files_ / (name + ".ready");
      write_file(files_ / (name + ".json"), config.dump());
      servers_.push_back(host_.spawn({"node", QORV_TEST_BACKEND, files_ / (name + ".json")}));
    }
    // The loop below names any role whose ready file is missing and prints that server's output.
    wait_for_files({files_ / "backend.ready", files_ / "relay.ready", files_ / "edge.ready"});
    for (std::size_t i = 0; i < roles.size(); ++i)
      ASSERT_TRUE(file_exists(files_ / (roles[i].first + ".ready"))) << servers_[i].output();
    // Every dial trusts the test CA, so the backend and edge certificates verify while the relay
    // still needs a pin.
    auto tls = backend_tls_config_build(TlsRoots{TlsRoots::Store{pki_.ca_pem()}});
    ASSERT_TRUE(tls);
    tls_ = std::move(*tls);
  }

  // TCP as the owner of a dial opens it (the edge's name lives at kEdgeIp,
  // every other name at kIp).
  std::expected<DialAnswer, DialError> run(const DialRoute& route, const access::EngineRequest& request) {
    // No ECH list is offered.
    auto dial = Dial::start(route, request, tls_, std::nullopt);
    if (!dial) return std::unexpected(DialError{dial.error(), EchOutcome::not_offered, {}, "start"});
    const std::string& host = dial->connect_host();
    // from_ip(host, 1) only tests whether host is an IP literal. A literal is used as it stands,
    // the edge's name maps to kEdgeIp and any other name to kIp, on the port the dial asks for.
    auto address = core::SocketAddress::from_ip(
        core::SocketAddress::from_ip(host, 1) ? host : host == kEdgeHost ? kEdgeIp : kIp, dial->connect_port());
    hostnet::BindState bind;
    auto tcp = connect_bypass_tcp(bind, 0, 0, *address, 3s);
    // Failures to start or to connect become DialErrors whose detail names the step, so the
    // assertion output shows where the dial stopped.
    if (!tcp) return std::unexpected(DialError{DialFailure::connection, EchOutcome::not_offered, {}, "connect"});
    return dial->exchange(std::make_unique<TimedStream>(std::move(*tcp), 3s), transport::deadline_after(10s));
  }

  // A server that never logged has no file, and that reads as empty text.
  std::string log_text(const std::string& name) { return file_exists(files_ / name) ? read_file(files_ / name) : ""; }

  TempDir files_;
  TestHost host_{"engdial"};
  Link link_;
  transport::test::TestPki pki_;
  transport::test::KeyAndCert relay_identity_;
  std::vector<Process> servers_;
  EngineTls tls_;
};

TEST_F(DialFixture, APostCompletesOverEveryRoute) {
  const std::string relay_pin = pin_text(relay_identity_.cert_pem);
  struct Case {
    const char* name;
    DialRoute route;
  };
  // The two relayed cases differ only in port: the relay on 8445 tunnels after an HTTP/1.0 status
  // line.
  const Case cases[] = {
      {"direct", access::DirectRoute{kApi, false}},
      {"relayed", access::RelayedRoute{kIp, "relay.test.invalid", kApi + ":443", relay_pin, 8443}},
      {"relayed, HTTP/1.0 answer", access::RelayedRoute{kIp, "relay.test.invalid", kApi + ":443", relay_pin, 8445}},
      {"edge", access::EdgeRoute{std::string(kEdgeHost), "/tunnel", "relay.test.invalid", kApi + ":443", relay_pin}},
  };
  // A body of several TLS records: the edge's relay session crosses more
  // than one WebSocket message each way.
  const std::string body = R"({"pad":")" + std::string(70000, 'p') + R"("})";
  for (const auto& c : cases) {
    auto out = run(c.route, post(body));
    ASSERT_TRUE(out) << c.name << ": " << static_cast<int>(out.error().code) << " " << out.error().detail;
    EXPECT_EQ(out->answer.status, 200) << c.name;
    // This body hides the request body only inside the loop; the check after the loop uses the
    // request text's size.
    auto body = core::Json::parse(out->answer.body);
    EXPECT_EQ(body["method"], "POST") << c.name;
    EXPECT_EQ(body["path"], "/v1/echo") << c.name;
  }
  // The relays saw the CONNECT for the whole target three times (relayed
  // twice, then inside the edge's WebSocket); the edge saw one upgrade.
  auto relay_log = log_text("relay.log");
  // Newlines are counted: one CONNECT each for ports 8443 and 8445 and one from the edge's relay
  // session, so any other relay log line would change the count.
  EXPECT_EQ(std::count(relay_log.begin(), relay_log.end(), '\n'), 3) << relay_log;
  EXPECT_NE(relay_log.find(kApi + ":443"), std::string::npos);
  std::istringstream edge_log(log_text("edge.log"));
  std::size_t messages = 0, carried = 0;
  for (std::string line; std::getline(edge_log, line);) {
    auto entry = core::Json::parse(line);
    if (entry["method"] == "UPGRADE") {
      EXPECT_EQ(entry["path"], "/tunnel");
    }
    if (entry["method"] != "MESSAGE") continue;
    ++messages;
    carried += entry["size"].get<std::size_t>();
    // Each WebSocket message stays within 16384 bytes, so the 70000-byte body needs several of
    // them.
    EXPECT_LE(entry["size"].get<std::size_t>(), 16384u);
  }
  EXPECT_GT(messages, 4u);
  // carried counts messages in both directions plus TLS overhead, so it must exceed the request
  // text's size alone.
  EXPECT_GT(carried, body.size());
}

TEST_F(DialFixture, RefusalsMapToTheirFailureCodes) {
  const std::string relay_pin = pin_text(relay_identity_.cert_pem);
  // Flipping bit 0 of the pin's last byte gives a pin that is off by one bit.
  auto wrong = transport::spki_pin_of_certificate(relay_identity_.cert_pem);
  (*wrong)[31] ^= 1;
  const std::string wrong_pin = core::base64_encode(*wrong);
  // One byte short of the 32 bytes a pin has.
  const std::string short_pin = core::base64_encode(std::vector<std::uint8_t>(31, 7));
  struct Case {
    const char* name;
    DialRoute route;
    access::EngineRequest request;
    DialFailure want;
  };
  // Each case changes one thing from a working dial: the pin, the relay's port, the edge path, the
  // server name, the path or one header.
  const Case cases[] = {
      {"relay pin off by one bit", access::RelayedRoute{kIp, "relay.test.invalid", kApi + ":443", wrong_pin, 8443},
       post(""), DialFailure::tls},
      {"relay without pin is checked against the roots",
       access::RelayedRoute{kIp, "relay.test.invalid", kApi + ":443", std::nullopt, 8443}, post(""), DialFailure::tls},
      {"relay answers 407", access::RelayedRoute{kIp, "relay.test.invalid", kApi + ":443", relay_pin, 8444}, post(""),
       DialFailure::relay_refused},
      {"edge without pin", access::EdgeRoute{std::string(kEdgeHost), "/tunnel", "relay.test.invalid", kApi + ":443", std::nullopt},
       post(""), DialFailure::unformable},
      {"edge pin of 31 bytes", access::EdgeRoute{std::string(kEdgeHost), "/tunnel", "relay.test.invalid", kApi + ":443", short_pin},
       post(""), DialFailure::tls},
      {"edge upgrade refused", access::EdgeRoute{std::string(kEdgeHost), "/other", "relay.test.invalid", kApi + ":443", relay_pin},
       post(""), DialFailure::relay_refused},
      {"server name with a space", access::DirectRoute{"bad name", false}, post(""), DialFailure::protocol},
      {"path with a line break", access::DirectRoute{kApi, false},
       {"GET", "/v1/x\r\nX-Evil: 1", {}, "", client::endpoint::me}, DialFailure::unformable},
      {"header with a line break", access::DirectRoute{kApi, false},
       {"GET", "/v1/echo", {{"X-A", "1\r\nX-Evil: 1"}}, "", client::endpoint::me}, DialFailure::connection},
  };
  for (const auto& c : cases) {
    auto out = run(c.route, c.request);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code, c.want) << c.name << ": " << out.error().detail;
  }
  // Nothing of the refused requests reached the backend.
  EXPECT_EQ(log_text("backend.log"), "");
}

TEST_F(DialFixture, AnOpenConnectionCarriesTheNextRequest) {
  // A relayed route, so the first exchange builds a CONNECT tunnel that reuse can keep.
  auto dial = Dial::start(access::RelayedRoute{kIp, "relay.test.invalid", kApi + ":443",
                                               pin_text(relay_identity_.cert_pem), 8443},
                          post("first"), tls_, std::nullopt);
  ASSERT_TRUE(dial);
  // Before any exchange there is no open connection to reuse.
  EXPECT_FALSE(dial->can_reuse());
  hostnet::BindState bind;
  auto tcp = connect_bypass_tcp(bind, 0, 0, *core::SocketAddress::from_ip(kIp, 8443), 3s);
  ASSERT_TRUE(tcp);
  auto first = dial->exchange(std::make_unique<TimedStream>(std::move(*tcp), 3s), transport::deadline_after(10s));
  ASSERT_TRUE(first) << first.error().detail;
  ASSERT_TRUE(dial->can_reuse());
  // reuse takes no new stream; the request goes over the tunnel and TLS session the first exchange
  // left open.
  auto second = dial->reuse({"GET", "/v1/echo", {}, "", client::endpoint::me}, transport::deadline_after(10s));
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_EQ(core::Json::parse(second->answer.body)["method"], "GET");
  // One tunnel carried both.
  auto relay_log = log_text("relay.log");
  // One CONNECT in the relay log against two requests in the backend log shows that one tunnel
  // carried both.
  EXPECT_EQ(std::count(relay_log.begin(), relay_log.end(), '\n'), 1) << relay_log;
  auto backend_log = log_text("backend.log");
  EXPECT_EQ(std::count(backend_log.begin(), backend_log.end(), '\n'), 2) << backend_log;
}

TEST_F(DialFixture, TheAnswerCapOfTheRequestKindHolds) {
  // A third address on the link, for the mirror server alone.
  const std::string mirror_ip = "10.78.0.4";
  const std::string mirror_host(build_config::backend_host_mirror);
  ASSERT_TRUE(host_.sh("ip addr add " + mirror_ip + "/24 dev eth0").ok());
  auto cert = pki_.issue({mirror_host});
  write_file(files_ / "mirror.key", cert.key_pem);
  write_file(files_ / "mirror.crt", cert.cert_pem);
  sh_ok("mkdir -p " + (files_ / "m"));
  // Bodies of exactly the cap, 65536 bytes, and one byte over it, 65537.
  write_file(files_ / "m/cap", std::string(65536, 'c'));
  write_file(files_ / "m/over", std::string(65537, 'o'));
  core::Json config = {{"role", "mirror"},
                       {"listen", core::Json::array({core::Json::array({mirror_ip, 443})})},
                       {"key_pem", files_ / "mirror.key"},
                       {"cert_pem", files_ / "mirror.crt"},
                       {"mirror_dir", files_ / "m"},
                       {"ready", files_ / "mirror.ready"}};
  write_file(files_ / "mirror.json", config.dump());
  Process mirror = host_.spawn({"node", QORV_TEST_BACKEND, files_ / "mirror.json"});
  ASSERT_TRUE(wait_for_files({files_ / "mirror.ready"})) << mirror.output();

  // Each call makes its own dial and TCP connection to the mirror, using the request kind whose
  // answer cap is under test.
  auto get = [&](const std::string& path) {
    access::EngineRequest request{"GET", path, {}, "", client::endpoint::me};  // cap 65536
    auto dial = Dial::start(access::DirectRoute{mirror_host, false}, request, tls_, std::nullopt);
    EXPECT_TRUE(dial);
    hostnet::BindState bind;
    auto tcp = connect_bypass_tcp(bind, 0, 0, *core::SocketAddress::from_ip(mirror_ip, 443), 3s);
    EXPECT_TRUE(tcp);
    return dial->exchange(std::make_unique<TimedStream>(std::move(*tcp), 3s), transport::deadline_after(10s));
  };
  auto at_cap = get("/cap");
  ASSERT_TRUE(at_cap) << at_cap.error().detail;
  EXPECT_EQ(at_cap->answer.body.size(), 65536u);
  auto over = get("/over");
  ASSERT_FALSE(over);
  // One byte over the cap fails with too_large rather than returning a cut body.
  EXPECT_EQ(over.error().code, DialFailure::too_large);
}

TEST_F(DialFixture, TheSessionChannelOpensOrDeliversTheRefusal) {
  // open_channel yields either the server's HTTP answer, when the upgrade is refused, or a
  // WebSocket client.
  auto open = [&](std::vector<std::pair<std::string, std::string>> headers) {
    access::EngineRequest request{"GET", "/v1/session/s1/ws", std::move(headers), "", client::endpoint::session_ws};
    auto dial = Dial::start(access::DirectRoute{kApi, false}, request, tls_, std::nullopt);
    EXPECT_TRUE(dial);
    hostnet::BindState bind;
    auto tcp = connect_bypass_tcp(bind, 0, 0, *core::SocketAddress::from_ip(kIp, 443), 3s);
    EXPECT_TRUE(tcp);
    return dial->open_channel(std::make_unique<TimedStream>(std::move(*tcp), 3s), transport::deadline_after(10s));
  };
  // Without the token the refusal arrives as a successful result carrying the 401 answer, not as a
  // DialError.
  auto refused = open({});
  ASSERT_TRUE(refused) << refused.error().detail;
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(*refused));
  const auto* answer = std::get_if<access::HttpAnswer>(&*refused);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401) << answer->body << log_text("backend.log");
  EXPECT_EQ(core::Json::parse(answer->body)["error"], "cp.unauthorized");

  // A caller-supplied WebSocket key, which must not reach the backend.
  const std::string callers_key = "AAAAAAAAAAAAAAAAAAAAAA==";
  auto opened = open({{"X-QV-Token", "t"}, {"Sec-WebSocket-Key", callers_key}});
  ASSERT_TRUE(opened) << opened.error().detail;
  auto* ws = std::get_if<std::unique_ptr<transport::WebSocketClient>>(&*opened);
  ASSERT_TRUE(ws);
  const std::string text = "hello";
  ASSERT_TRUE((*ws)->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false,
                          transport::deadline_after(5s)));
  auto echo = (*ws)->receive(transport::deadline_after(5s));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "hello");
  // The client's own key went out, not the caller's.
  auto log = log_text("backend.log");
  // A key was logged but not the caller's, so the client sent its own in its place.
  EXPECT_NE(log.find("\"key\":"), std::string::npos);
  EXPECT_EQ(log.find(callers_key), std::string::npos);
}

// A server that accepts the connection and never says anything.
TEST(DialIdle, NoBytesForTheIdleTimeOutFailsTheDial) {
  // SilentListener accepts the connection and sends nothing.
  SilentListener listener;
  auto tls = backend_tls_config_build(TlsRoots{TlsRoots::BuiltIn{}});
  ASSERT_TRUE(tls);
  auto dial = Dial::start(access::DirectRoute{kApi, false}, post(""), *tls, std::nullopt);
  ASSERT_TRUE(dial);
  // The idle limit of 5 s is well inside the 30 s deadline below, so the idle limit, not the
  // deadline, must end the exchange.
  EXPECT_EQ(dial->idle_timeout(), 5000ms);
  hostnet::BindState bind;
  auto tcp = connect_bypass_tcp(bind, 0, 0, listener.address, 1s);
  ASSERT_TRUE(tcp);
  auto out = dial->exchange(std::make_unique<TimedStream>(std::move(*tcp), 3s), transport::deadline_after(30s));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, DialFailure::idle) << out.error().detail;
}

#ifdef QORV_ECH_SERVER
// Lets the test build everywhere and report a skip at run time; the body still needs the macro
// itself, hence the #ifdef below.
constexpr bool kHaveEchServer = true;
#else
constexpr bool kHaveEchServer = false;
#endif

// The ECH server's identity names the backend host and the public name.
TEST(EchDial, AStaleConfigurationIsRefusedAndTheRetryListCarriesTheNextAttempt) {
  if (!kHaveEchServer) QORV_SKIP() << "qorv-ech-test-server was not built";
#ifdef QORV_ECH_SERVER
  transport::test::TestPki pki;
  TempDir dir;
  auto id = pki.issue({kApi, "public.test.example"});
  write_file(dir / "key.pem", id.key_pem, 0600);
  write_file(dir / "cert.pem", id.cert_pem);
  Process server({QORV_ECH_SERVER, "--dir", dir.path(), "--cert", dir / "cert.pem", "--key", dir / "key.pem",
                  "--public-name", "public.test.example", "--alpn", "http/1.1", "--stale"});
  // Waits up to 1000 × 10 ms, about 10 s, for the server to write its port file.
  for (int i = 0; i < 1000 && !file_exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(file_exists(dir / "port")) << server.output();
  const auto port = static_cast<std::uint16_t>(std::stoi(read_file(dir / "port")));
  // ech.b64 holds the server's current ECH configuration and stale.b64 an older one that the
  // server rejects.
  const std::string current = read_file(dir / "ech.b64");
  const std::string stale = read_file(dir / "stale.b64");
  auto tls = backend_tls_config_build(TlsRoots{TlsRoots::Store{pki.ca_pem()}});
  ASSERT_TRUE(tls);

  transport::HostCache cache;
  // A fixed clock makes cache insertion and lookup agree on the time.
  const std::int64_t now = 1'000'000;
  // The second attempt relies on choose_ech preferring the cached configuration over the
  // catalogue's text.
  auto attempt = [&](const std::optional<std::string>& catalogue) {
    auto list = choose_ech(cache, kApi, catalogue, now);
    auto dial = Dial::start(access::DirectRoute{kApi, true}, post("x"), *tls, list);
    EXPECT_TRUE(dial);
    hostnet::BindState bind;
    auto tcp = connect_bypass_tcp(bind, 0, 0, *core::SocketAddress::from_ip("127.0.0.1", port), 3s);
    EXPECT_TRUE(tcp);
    auto out = dial->exchange(std::make_unique<TimedStream>(std::move(*tcp), 3s), transport::deadline_after(10s));
    // Only a failed dial feeds learn_ech, which stores the retry list carried by the error.
    if (!out) learn_ech(cache, kApi, list, out.error(), now);
    return out;
  };

  auto first = attempt(stale);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, DialFailure::tls);
  // The server rejected the stale configuration and sent a retry list with it.
  EXPECT_EQ(first.error().ech, EchOutcome::rejected_with_list);
  auto kept = cache.lookup(kApi, now);
  ASSERT_TRUE(kept);
  // The cache now holds the configuration from the retry list, equal to the server's current one.
  EXPECT_EQ(transport::ech_config_from_bytes(*kept)->entry, transport::ech_config_from_base64(current)->entry);

  auto second = attempt(stale);  // the catalogue still has the stale text; the cache wins
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_EQ(second->ech, EchOutcome::accepted);
  // The server's answer reports ECH accepted, with the API host as the inner server name.
  EXPECT_TRUE(second->answer.body.starts_with("ech=1 sni=" + kApi)) << second->answer.body;
#endif
}

}  // namespace
}  // namespace qorv::accesshost
