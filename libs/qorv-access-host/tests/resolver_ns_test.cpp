// The engine host's resolver against a scripted nameserver and a
// DNS-over-HTTPS server (testing/backend/server.js) in a namespace of their
// own: the hosts file's precedence, the stub's upstream servers, answers
// that are refused, cut, or carry another id, the IPv6-first race past a
// silent address, two races sharing one DoH exchange, and the bypass mark
// on every query and connection (nft counters); and the host engine's
// stream threads running requests over the resolver's connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"
#include "qorv-access-host/resolver.hpp"
#include "qorv-access-host/streams.hpp"
#include "qorv-access-host/system_dns.hpp"
#include "qorv-testkit/testkit.hpp"
#include "silent_listener.hpp"
#include "support/tls_server.hpp"

namespace qorv::accesshost {
namespace {

using namespace std::chrono_literals;
using namespace qorv::testkit;

constexpr std::string_view kName = "api.test.example";
constexpr std::string_view kDohName = "doh.test.example";
// Nameservers by script.
const std::string kNsOk = "44.0.0.53";
const std::string kNsWrongId = "44.0.0.54";
const std::string kNsTruncated = "44.0.0.55";
const std::string kNsRefused = "44.0.0.56";
const std::string kNsSilent = "44.0.0.57";
// Where the name lives: TCP 443 at the first two; the third drops every SYN.
const std::string kV4 = "44.0.0.10";
const std::string kV6 = "2a0a:44::10";
const std::string kV6Silent = "2a0a:44::12";
const std::string kV6Refusing = "2a0a:44::11";
const std::string kDoh = "44.0.0.80";

// The packet count of our counter rule with this comment.
std::uint64_t counted(const std::string& needle) {
  auto out = sh_ok("nft list chain inet qorvtest out");
  for (const auto& line : core::split_lines(out)) {
    if (line.find("comment \"" + needle + "\"") == std::string_view::npos) continue;
    std::smatch m;
    std::string text(line);
    if (std::regex_search(text, m, std::regex("packets ([0-9]+)"))) return std::stoull(m[1]);
  }
  ADD_FAILURE() << "no counter for " << needle << " in\n" << out;
  return 0;
}

class ResolverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    link_ = host_.connect("44.0.0.1/24", kNsOk + "/24");
    std::string script = "ip -6 addr add 2a0a:44::2/64 dev eth0 nodad";
    for (const auto& a : {kNsWrongId, kNsTruncated, kNsRefused, kNsSilent, kV4, kDoh})
      script += " && ip addr add " + a + "/24 dev eth0";
    for (const auto& a : {kV6, kV6Silent, kV6Refusing}) script += " && ip -6 addr add " + a + "/64 dev eth0 nodad";
    script += " && nft add table inet silence && nft add chain inet silence syns '{ type filter hook input priority 0; }'"
              " && nft add rule inet silence syns ip6 daddr " + kV6Silent + " tcp dport 443 drop";
    auto added = host_.sh(script);
    ASSERT_TRUE(added.ok()) << added.err;
    ASSERT_TRUE(sh("ip -6 addr add 2a0a:44::1/64 dev " + link_.local_if + " nodad").ok());
    // Every UDP 53 and TCP 443 packet we send, counted in all and with the
    // bypass mark; and the SYNs to the silent IPv6 address.
    ASSERT_TRUE(sh("nft add table inet qorvtest && nft add chain inet qorvtest out '{ type filter hook output "
                   "priority 0; }' && nft add rule inet qorvtest out udp dport 53 meta mark 0x66000f76 counter "
                   "comment marked53 && nft add rule inet qorvtest out udp dport 53 counter comment all53 && nft add "
                   "rule inet qorvtest out tcp dport 443 tcp flags syn meta mark 0x66000f76 counter comment marked443 "
                   "&& nft add rule inet qorvtest out tcp dport 443 tcp flags syn counter comment all443 && nft add "
                   "rule inet qorvtest out ip6 daddr " + kV6Silent + " tcp dport 443 counter comment silent6")
                    .ok());

    auto cert = pki_.issue({std::string(kDohName), std::string(kName)});
    write_file(files_ / "srv.key", cert.key_pem);
    write_file(files_ / "srv.crt", cert.cert_pem);
    const core::Json records = {{std::string(kName), core::Json::array({kV4, kV6})},
                                {"silent6.test.example", core::Json::array({kV6Silent, kV4})},
                                {"other.test.example", core::Json::array({"44.0.0.99"})}};
    std::vector<std::pair<std::string, core::Json>> roles = {
        {"dns",
         {{"role", "dns"},
          {"listen", core::Json::array({core::Json::array({kNsOk, 53, "ok"}), core::Json::array({kNsWrongId, 53, "wrong_id"}),
                                        core::Json::array({kNsTruncated, 53, "tc"}),
                                        core::Json::array({kNsRefused, 53, "refused"}),
                                        core::Json::array({kNsSilent, 53, "silent"})})},
          {"records", records},
          {"log", files_ / "dns.log"}}},
        {"backend",
         {{"role", "backend"},
          {"listen", core::Json::array({core::Json::array({kV4, 443}), core::Json::array({kV6, 443}),
                                        core::Json::array({kV6Silent, 443}), core::Json::array({kDoh, 443})})},
          {"key_pem", files_ / "srv.key"},
          {"cert_pem", files_ / "srv.crt"},
          {"unsigned_paths", core::Json::array({"/dns-query", "/v1/echo"})},
          {"records", core::Json{{std::string(kName), core::Json::array({kV4})}}},
          {"doh_delay_ms", 400},
          {"log", files_ / "doh.log"}}},
    };
    for (auto& [name, config] : roles) {
      config["ready"] = files_ / (name + ".ready");
      write_file(files_ / (name + ".json"), config.dump());
      servers_.push_back(host_.spawn({"node", QORV_TEST_BACKEND, files_ / (name + ".json")}));
    }
    wait_for_files({files_ / "dns.ready", files_ / "backend.ready"});
    for (std::size_t i = 0; i < roles.size(); ++i)
      ASSERT_TRUE(file_exists(files_ / (roles[i].first + ".ready"))) << servers_[i].output();
    write_file(files_ / "hosts", "127.0.0.1 localhost\n");
    write_resolv("nameserver " + kNsOk + "\n");
    bypass_->tunnel_up = true;
    bypass_->original_if_v4 = 1;
    bypass_->original_if_v6 = 1;
  }

  void write_resolv(const std::string& text) { write_file(files_ / "resolv.conf", text); }

  SystemDnsFiles files() const { return {files_ / "hosts", files_ / "resolv.conf", files_ / "upstream.conf"}; }

  std::shared_ptr<DnsLanes> lanes() {
    DnsLanesOptions options;
    options.builtin = {};
    options.lane_roots = TlsRoots{TlsRoots::Store{pki_.ca_pem()}};
    options.files = files();
    options.bypass = bypass_;
    auto l = DnsLanes::create(std::move(options));
    access::ResolverHints hints;
    hints.rows = {{std::string(kDohName), {kDoh}, "/dns-query", {}, false}};
    hints.edge_hosts = {std::string(kName), "silent6.test.example"};
    l->set_hints(hints);
    l->network_event({access::NetworkEventKind::changed, 0, "lan"});
    return l;
  }

  std::size_t log_lines(const std::string& file, const std::string& needle) {
    if (!file_exists(files_ / file)) return 0;
    std::size_t n = 0;
    const std::string text = read_file(files_ / file);  // the lines below point into it
    for (const auto& line : core::split_lines(text))
      if (line.find(needle) != std::string_view::npos) ++n;
    return n;
  }

  std::vector<std::string> ips(const std::vector<core::SocketAddress>& list) {
    return socket_addrs_to_ips(list);
  }

  TempDir files_;
  TestHost host_{"engres"};
  Link link_;
  transport::test::TestPki pki_;
  std::vector<Process> servers_;
  std::shared_ptr<hostnet::BindState> bypass_ = std::make_shared<hostnet::BindState>();
};

TEST_F(ResolverFixture, HostsFileWinsAndStubUpstreamIsAsked) {
  write_file(files_ / "hosts", "44.0.0.20 API.test.example alias\n44.0.0.21 api.test.example\n");
  SystemPolicyOptions options{hostnet::kBypassMark, true, std::nullopt, files()};
  auto listed = resolve_by_system_policy("api.test.example.", 443, options);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(ips(*listed), (std::vector<std::string>{"44.0.0.20", "44.0.0.21"}));
  EXPECT_EQ(log_lines("dns.log", "DNS"), 0u);

  // Behind a local stub, the upstream servers it names (less the shared range).
  write_file(files_ / "hosts", "");
  write_resolv("nameserver 127.0.0.53\n");
  write_file(files_ / "upstream.conf", "nameserver 100.64.0.2\nnameserver " + kNsOk + "\n");
  auto found = resolve_by_system_policy(kName, 443, options);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(ips(*found), (std::vector<std::string>{kV4, kV6}));
  EXPECT_EQ(log_lines("dns.log", "\"type\":1"), 1u);
  EXPECT_EQ(log_lines("dns.log", "\"type\":28"), 1u);
  // A literal is used as it is, without reading a file.
  auto literal = system_resolve_name("::1", 8443, 0, SystemDnsFiles{"/nonexistent", "/nonexistent", ""});
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->front().to_string(), "[::1]:8443");
}

TEST_F(ResolverFixture, BadAnswersFallBackToTheNextNameserver) {
  struct Case {
    std::string server;
    std::optional<ResolveFailure::Kind> error;
    std::string message;
  };
  const Case cases[] = {
      {kNsWrongId, ResolveFailure::Kind::invalid_data, "dns response id mismatch"},
      {kNsTruncated, ResolveFailure::Kind::truncated, ""},
      {kNsRefused, std::nullopt, ""},  // an error code: an empty list
  };
  for (const auto& c : cases) {
    auto one = query_nameserver(*core::IpAddress::parse(c.server), 1, kName, hostnet::kBypassMark, 3000ms);
    if (c.error) {
      ASSERT_FALSE(one) << c.server;
      EXPECT_EQ(one.error().kind, *c.error) << c.server;
      if (!c.message.empty()) {
        EXPECT_EQ(one.error().message, c.message);
      }
    } else {
      ASSERT_TRUE(one) << c.server;
      EXPECT_TRUE(one->empty());
    }
    // In front of a good server the policy goes on to it.
    write_resolv("nameserver " + c.server + "\nnameserver " + kNsOk + "\n");
    auto found = resolve_by_system_policy(kName, 443, {hostnet::kBypassMark, false, std::nullopt, files()});
    ASSERT_TRUE(found) << c.server << ": " << found.error().message;
    EXPECT_EQ(ips(*found), (std::vector<std::string>{kV4, kV6})) << c.server;
  }
  EXPECT_EQ(query_nameserver(*core::IpAddress::parse(kNsOk), 1, "a..b", 0, 100ms).error().message, "invalid dns label");
  EXPECT_EQ(counted("marked53"), counted("all53"));
}

TEST_F(ResolverFixture, RaceTriesIpv6FirstAndMovesOnPastASilentAddress) {
  auto l = lanes();
  auto c = l->connect("silent6.test.example", 443, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(c) << static_cast<int>(c.error());
  EXPECT_EQ(c->peer.ip.to_string(), kV4);
  // The IPv6 attempt went out first and hung; the IPv4 one 250 ms later won.
  EXPECT_GE(counted("silent6"), 1u);
  EXPECT_EQ(counted("marked443"), counted("all443"));
  EXPECT_GE(counted("all443"), 2u);

  // The name's own IPv6 address answers: it wins.
  auto direct = l->connect(std::string(kName) + ".", 443, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->peer.ip.to_string(), kV6);

  // A literal that refuses ends the race at once with "refused".
  auto refused = l->connect(kV6Refusing, 443, std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ConnectFailure::refused);
  // So does a name whose every address refuses, long before its deadline
  // (a race that waited for the deadline would end with "failed").
  write_file(files_ / "hosts", kV6Refusing + " refusing.test.example\n");
  auto named = l->connect("refusing.test.example", 443, std::chrono::steady_clock::now() + 60s);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), ConnectFailure::refused);
  std::atomic<bool> cancel{true};
  EXPECT_EQ(l->connect(kName.data(), 443, std::chrono::steady_clock::now() + 5s, &cancel).error(),
            ConnectFailure::cancelled);

  // A network change while the system resolver waits on a silent server
  // ends the race.
  write_resolv("nameserver " + kNsSilent + "\n");
  auto pending = std::async(std::launch::async, [&] {
    return l->connect("other.test.example", 443, std::chrono::steady_clock::now() + 10s);
  });
  for (int i = 0; i < 200 && log_lines("dns.log", "other.test.example") == 0; ++i) std::this_thread::sleep_for(10ms);
  l->network_event({access::NetworkEventKind::changed, 0, "elsewhere"});
  auto changed = pending.get();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), ConnectFailure::network_changed);
}

// A race called off while its connect attempt waits on a SYN nobody
// answers, or while the system resolver waits on a silent nameserver, ends
// with "cancelled" and leaves no thread of it running.
TEST_F(ResolverFixture, ACalledOffRaceEndsItsWaitsAndLeavesNoThreadBehind) {
  struct Case {
    std::string what;
    std::string host;
    std::function<bool()> waiting;  // the race's wait has begun
  };
  const auto silent_syns = counted("silent6");
  const Case cases[] = {
      {"connect", kV6Silent, [&] { return counted("silent6") > silent_syns; }},
      {"system resolution", "other.test.example", [&] { return log_lines("dns.log", "other.test.example") >= 2; }},
  };
  write_resolv("nameserver " + kNsSilent + "\n");
  auto l = lanes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = thread_count_baseline();
    std::atomic<bool> cancel{false};
    std::optional<std::expected<RaceConnection, ConnectFailure>> ended;
    std::thread caller([&] { ended = l->connect(c.host, 443, std::chrono::steady_clock::now() + 60s, &cancel); });
    for (int i = 0; i < 1000 && !c.waiting(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(c.waiting());
    cancel = true;
    caller.join();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error(), ConnectFailure::cancelled);
    // The connect returned after its threads had ended.
    EXPECT_LE(thread_count(), before);
  }
}

TEST_F(ResolverFixture, ConcurrentRacesShareOneDohExchange) {
  // The system answers nothing (REFUSED), so lanes start at once.
  write_resolv("nameserver " + kNsRefused + "\n");
  auto l = lanes();
  auto race = [&] { return l->connect(std::string(kName), 443, std::chrono::steady_clock::now() + 6s); };
  auto first = std::async(std::launch::async, race);
  auto second = std::async(std::launch::async, race);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << static_cast<int>(a.error());
  ASSERT_TRUE(b) << static_cast<int>(b.error());
  EXPECT_EQ(a->peer.ip.to_string(), kV4);
  EXPECT_EQ(b->peer.ip.to_string(), kV4);
  EXPECT_EQ(log_lines("doh.log", "\"DOH\""), 1u);
  // Every query, system and DoH, and every connection carried the bypass mark.
  EXPECT_EQ(counted("marked53"), counted("all53"));
  EXPECT_GE(counted("all53"), 2u);
  EXPECT_EQ(counted("marked443"), counted("all443"));
  EXPECT_GE(counted("all443"), 3u);  // the lane and two connections

  // The won answer is cached for this network: no second exchange.
  auto again = race();
  ASSERT_TRUE(again);
  EXPECT_EQ(log_lines("doh.log", "\"DOH\""), 1u);
  // A new network forgets it.
  l->network_event({access::NetworkEventKind::changed, 0, "other"});
  auto fresh = race();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(log_lines("doh.log", "\"DOH\""), 2u);
}

// A core that opens a stream for every request (reusing the last parked
// connection when told) and answers with what the stream brings.
class StreamCore final : public access::EngineCore {
 public:
  void handle(access::EngineCommand command, std::int64_t) override {
    using namespace access;
    if (const auto* r = std::get_if<RequestCommand>(&command)) {
      OpenStreamAction open;
      open.reuse = reuse_next && last_stream;
      open.reuse_stream = last_stream.value_or(0);
      open.route = route;
      open.ech = ech;
      open.request = r->request;
      open.stream = r->id;
      open.timeout_ms = timeout_ms;
      open.parkable = true;
      effects_.push_back(open);
    } else if (const auto* s = std::get_if<StreamCommand>(&command)) {
      {
        std::lock_guard l(mu);
        events.emplace_back(s->stream, s->event.kind);
      }
      if (s->event.kind == StreamEvent::Kind::answer) {
        last_stream = s->stream;
        effects_.push_back(AnswerNotice{s->stream, DirectRoute{std::string(kName), false}, s->event.answer});
      } else if (s->event.kind == StreamEvent::Kind::closed) {
        effects_.push_back(
            AnswerNotice{s->stream, DirectRoute{std::string(kName), false}, AnswerError{static_cast<std::uint8_t>(s->event.reason)}});
      }
    }
  }
  std::optional<access::EngineEffect> next_effect() override {
    if (effects_.empty()) return std::nullopt;
    auto e = std::move(effects_.front());
    effects_.pop_front();
    return e;
  }
  std::optional<std::int64_t> next_deadline() const override { return std::nullopt; }
  std::uint64_t hint_generation() const override { return 0; }
  access::ResolverHints hints() const override { return {}; }

  bool reuse_next = false;
  access::DialRoute route = access::DirectRoute{std::string(kName), false};
  std::optional<std::string> ech;
  std::uint32_t timeout_ms = 5000;
  std::optional<std::uint64_t> last_stream;
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, access::StreamEvent::Kind>> events;

 private:
  std::deque<access::EngineEffect> effects_;
};

// A host engine whose streams `core` opens and `host` runs; null when its
// threads could not start.
std::shared_ptr<EngineHandle> start_stream_engine(const std::shared_ptr<EngineHostContext>& host,
                                                  std::unique_ptr<StreamCore> core) {
  EngineStart start;
  start.core = std::move(core);
  start.host = host;
  start.callback = [](const access::HostEvent&) {};
  start.streams = stream_runner(host);
  auto engine = EngineHandle::start(std::move(start));
  return engine ? *engine : nullptr;
}

TEST_F(ResolverFixture, StreamThreadsRunRequestsAndReuseAParkedConnection) {
  auto tls = backend_tls_config_build(TlsRoots{TlsRoots::Store{pki_.ca_pem()}});
  ASSERT_TRUE(tls);
  auto host = backend_engine_host_new(lanes(), std::move(*tls));
  auto core = std::make_unique<StreamCore>();
  auto* view = core.get();
  auto engine = start_stream_engine(host, std::move(core));
  ASSERT_TRUE(engine);
  const access::EngineRequest request{"GET", "/v1/echo", {}, "", client::not_backend};

  auto first = engine->request(request, 5000);
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(first.result))
      << static_cast<int>(std::get<access::AnswerError>(first.result).reason);
  EXPECT_EQ(std::get<access::HttpAnswer>(first.result).status, 200);
  const auto syns = counted("all443");

  view->reuse_next = true;
  auto second = engine->request(request, 5000);
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(second.result))
      << static_cast<int>(std::get<access::AnswerError>(second.result).reason);
  EXPECT_EQ(std::get<access::HttpAnswer>(second.result).status, 200);
  EXPECT_EQ(counted("all443"), syns);  // the parked connection served it
  using Kind = access::StreamEvent::Kind;
  std::lock_guard l(view->mu);
  EXPECT_EQ(view->events, (std::vector<std::pair<std::uint64_t, Kind>>{{first.id, Kind::connected},
                                                                        {first.id, Kind::sent},
                                                                        {first.id, Kind::answer},
                                                                        {second.id, Kind::sent},
                                                                        {second.id, Kind::answer}}));
  EXPECT_EQ(log_lines("doh.log", "/v1/echo"), 2u);
}

// An engine stopped while its streams wait (one on a SYN nobody answers,
// one on a peer that took the connection and says nothing) answers their
// requests with the stop's error and has joined every thread it started:
// none of them runs on to its own deadline.
TEST_F(ResolverFixture, AStoppedEngineEndsItsStreamsAndJoinsTheirThreads) {
  // On the namespace's side of the link, where the streams' port is.
  SilentListener silent(inet_addr("44.0.0.1"), 443);
  struct Case {
    std::string what;
    std::string address;
    bool connects;  // the kernel completes the connection; nothing is said on it
  };
  const Case cases[] = {
      {"SYN unanswered", kV6Silent, false},
      {"silent peer", silent.address.ip.to_string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = thread_count_baseline();
    const auto silent_syns = counted("silent6");
    auto tls = backend_tls_config_build(TlsRoots{TlsRoots::Store{pki_.ca_pem()}});
    ASSERT_TRUE(tls);
    auto host = backend_engine_host_new(lanes(), std::move(*tls));
    auto core = std::make_unique<StreamCore>();
    core->route = access::DirectRoute{c.address, false};
    core->timeout_ms = 60000;
    auto* view = core.get();
    auto engine = start_stream_engine(host, std::move(core));
    ASSERT_TRUE(engine);
    std::promise<access::AnswerNotice> answered;
    ASSERT_TRUE(engine->request_async({"GET", "/v1/echo", {}, "", client::not_backend}, 60000,
                                         [&](access::AnswerNotice n) { answered.set_value(std::move(n)); }));
    auto waiting = [&] {
      if (!c.connects) return counted("silent6") > silent_syns;
      std::lock_guard l(view->mu);
      return !view->events.empty();  // "connected"
    };
    for (int i = 0; i < 1000 && !waiting(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waiting());
    engine->stop();
    auto notice = answered.get_future().get();
    EXPECT_TRUE(std::holds_alternative<access::AnswerError>(notice.result));
    engine.reset();
    host.reset();
    EXPECT_LE(thread_count(), before);
  }
}

// Whether a TLS record holding a ClientHello offers Encrypted Client Hello
// (extension 0xfe0d); none while the record is incomplete.
std::optional<bool> offers_ech(const std::string& bytes) {
  auto u8 = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes.at(at)); };
  auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(u8(at) << 8 | u8(at + 1)); };
  if (bytes.size() < 5 || bytes.size() < 5 + u16(3)) return std::nullopt;
  std::size_t at = 5 + 4 + 2 + 32;  // record head, handshake head, version, random
  at += 1 + u8(at);                 // session id
  at += 2 + u16(at);                // cipher suites
  at += 1 + u8(at);                 // compression methods
  const std::size_t end = at + 2 + u16(at);
  for (at += 2; at + 4 <= end; at += 4 + u16(at + 2))
    if (u16(at) == 0xfe0d) return true;
  return false;
}

// A path that swallows Encrypted Client Hello: on 44.0.0.1:443 it reads
// each connection's ClientHello and, when it offers ECH, holds the
// connection open in silence; anything else goes on to `target`.
class EchSwallowingPath {
 public:
  explicit EchSwallowingPath(std::uint16_t target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    ::inet_pton(AF_INET, "44.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~EchSwallowingPath() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard l(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  int swallowed() const { return swallowed_.load(); }
  int passed() const { return passed_.load(); }

 private:
  void serve(int c) {
    std::string hello;
    char buf[4096];
    std::optional<bool> ech;
    while (!ech) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      hello.append(buf, static_cast<std::size_t>(n));
      ech = offers_ech(hello);
    }
    if (*ech) {
      ++swallowed_;
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    ++passed_;
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target_);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(up, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) {
      ::close(up);
      return;
    }
    std::thread back([c, up] {
      char b[4096];
      for (ssize_t n; (n = ::recv(up, b, sizeof b, 0)) > 0;)
        if (::send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
      ::shutdown(c, SHUT_WR);
    });
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
      if (::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
    ::shutdown(up, SHUT_RDWR);
    back.join();
    ::close(up);
  }

  std::uint16_t target_;
  int fd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::atomic<int> swallowed_{0}, passed_{0};
};

// An ECHConfigList of one configuration for `public_name` (X25519,
// HKDF-SHA256, AES-128-GCM) with a key nobody holds.
std::string ech_config_list(const std::string& public_name) {
  std::string c;
  auto u16 = [](std::string& s, std::size_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
  };
  c.push_back(7);         // config id
  u16(c, 0x0020);         // DHKEM(X25519, HKDF-SHA256)
  u16(c, 32);
  c.append(32, '\x42');  // any 32 bytes are an X25519 key
  u16(c, 4);
  u16(c, 0x0001);  // HKDF-SHA256
  u16(c, 0x0001);  // AES-128-GCM
  c.push_back(0);  // maximum name length
  c.push_back(static_cast<char>(public_name.size()));
  c += public_name;
  u16(c, 0);  // no extensions
  std::string config;
  u16(config, 0xfe0d);
  u16(config, c.size());
  config += c;
  std::string list;
  u16(list, config.size());
  list += config;
  return core::base64_encode(std::vector<std::uint8_t>(list.begin(), list.end()));
}

// A path that silently drops the ECH attempt costs the head start, not the
// idle time-out: the plain attempt beside it carries the request, inside a
// stream deadline shorter than that time-out. The ECH failure is counted.
TEST_F(ResolverFixture, AStreamWhoseEchAttemptIsSwallowedGoesOnPlain) {
  constexpr std::string_view kEchName = "ech.test.example";
  transport::test::TlsTestServer backend({pki_.issue({std::string(kEchName)}), {"http/1.1"}},
                                         [](transport::ByteStream& conn, const transport::test::AcceptedTls&) {
                                           transport::test::read_http_head(conn);
                                           transport::test::write_text(
                                               conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                                         });
  EchSwallowingPath path(backend.port());
  write_file(files_ / "hosts", "127.0.0.1 localhost\n44.0.0.1 " + std::string(kEchName) + "\n");
  auto tls = backend_tls_config_build(TlsRoots{TlsRoots::Store{pki_.ca_pem()}});
  ASSERT_TRUE(tls);
  auto host = backend_engine_host_new(lanes(), std::move(*tls));
  auto core = std::make_unique<StreamCore>();
  core->route = access::DirectRoute{std::string(kEchName), true};
  core->ech = ech_config_list("public.test.example");
  // Shorter than the 5 s idle time-out after which a swallowed attempt
  // would fail on its own.
  core->timeout_ms = 4000;
  auto engine = start_stream_engine(host, std::move(core));
  ASSERT_TRUE(engine);

  auto answer = engine->request(access::EngineRequest{"GET", "/v1/echo", {}, "", client::not_backend}, 4000);
  ASSERT_TRUE(std::holds_alternative<access::HttpAnswer>(answer.result))
      << static_cast<int>(std::get<access::AnswerError>(answer.result).reason);
  EXPECT_EQ(std::get<access::HttpAnswer>(answer.result).body, "ok");
  EXPECT_EQ(path.swallowed(), 1);
  EXPECT_EQ(path.passed(), 1);
  std::lock_guard l(host->cache_mu);
  EXPECT_EQ(host->cache.failures, 1u);
}

}  // namespace
}  // namespace qorv::accesshost
