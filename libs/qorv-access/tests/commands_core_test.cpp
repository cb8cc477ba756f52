// The whole engine core on a virtual clock for the commands beyond the
// request table: route-list questions and their outcomes, country
// questions, the session channel's stream, and the access edges the host
// fetches when asked.
#include <gtest/gtest.h>

#include "qorv-core/crypto.hpp"
#include "qorv-access/access_core.hpp"
#include "effect_log.hpp"

namespace qorv::access {
namespace {

const std::string kCommandsCorePin(43, 'A');
const std::string kCommandsCoreCatalogue =
    R"({"generated_at":1,"expires_at":2,"relays":[{"id":"r1","hostname":"r1.relays.test","port":8443,)"
    R"("protocol":"https-connect","status":"live","tls_spki_pin":")" + kCommandsCorePin + R"(="}]})";

// Test harness that owns one EngineCore and keeps every effect it emits in the inherited effect
// log. It drives the core through run(), so each assertion sees what the last command produced.
// The `streams` flag records which engine the core was built as, and answer() uses it to reply in
// that engine's form.
struct Core : test::EffectLog {
  // The same seed builds the trusted key in the constructor and signs catalogues in start(), so
  // the core accepts those catalogues. Tests that rebuild the core reuse it for that reason.
  std::array<std::uint8_t, 32> seed{7};
  std::unique_ptr<EngineCore> core;
  bool streams;

  // With own_network the core opens its own streams (OpenStreamAction); without it, it hands
  // exchanges to the host (HttpRequestAction). `edges` is the saved access-edge text that the core
  // reads when it is made.
  explicit Core(bool own_network, std::optional<std::string> edges = std::nullopt) : streams(own_network) {
    EXPECT_TRUE(core::start_crypto());
    AccessCoreSettings s;
    s.own_network = own_network;
    s.seed = 1;
    s.edges = std::move(edges);
    s.catalog_keys = {test::catalogue_key(seed)};
    core = make_access_core(s);
  }
  // Drains right after each command, so all() and notices() include that command's effects before
  // the next command runs.
  void run(EngineCommand c, std::int64_t t) {
    core->handle(std::move(c), t);
    drain(*core);
  }
  // The network is reported before the catalogue, and both arrive at the same time. After this the
  // race's /healthz probe can be found with sent().
  void start(std::int64_t t) {
    run(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string("wifi.home")}}, t);
    run(test::signed_catalogue(seed, kCommandsCoreCatalogue), t);
  }
  // The id of the last exchange sent for `path`, as a plain exchange or a stream.
  std::optional<std::uint64_t> sent(std::string_view path) const {
    // Walks from the newest effect, so a path that was sent more than once yields its latest id.
    // Both effect kinds are checked, so one helper serves both engines.
    for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
      if (const auto* h = std::get_if<HttpRequestAction>(&*it); h && h->request.path == path) return h->id;
      if (const auto* o = std::get_if<OpenStreamAction>(&*it); o && o->request.path == path) return o->stream;
    }
    return std::nullopt;
  }
  // A stream engine takes the answer as an answer event on that stream. The other engine takes it
  // as an ExchangeAnswerCommand under the same id.
  void answer(std::uint64_t id, HttpAnswer a, std::int64_t t) {
    if (streams) {
      StreamEvent e;
      e.kind = StreamEvent::Kind::answer;
      e.answer = std::move(a);
      run(StreamCommand{id, e}, t);
    } else {
      run(ExchangeAnswerCommand{id, std::move(a)}, t);
    }
  }
  // Answers the latest probe with a 200 whose body names DE. The tests later read DE back as the
  // winner's country.
  void win(std::int64_t t) {
    const auto probe = sent("/healthz");
    ASSERT_TRUE(probe);
    answer(*probe, HttpAnswer{200, {}, "ok cc=DE"}, t);
  }
};

// A probe stream that closed without an answer counts against its route
// by its close reason while its request had not gone out, and as a stall
// once it had; the race's verdict shows what was counted.
TEST(EngineCommands, AClosedProbeStreamCountsAsItsCloseReasonSays) {
  using Reason = client::ClientReasonCode;
  struct Case {
    std::uint8_t reason;
    bool sent;
    Reason verdict;
  };
  // Each case pairs a raw close-reason byte with the verdict the race must report once both probes
  // close that way. The last two cases send first, so they turn into stalls whatever the reason.
  const Case cases[] = {
      {0, false, Reason::CpDnsBlocked},     // nothing to dial: the name did not resolve
      {1, false, Reason::CpUnreachable},    // not started
      {2, false, Reason::CpAccessBlocked},  // refused: interference on both routes
      {3, false, Reason::CpAccessBlocked},  // TLS
      {4, false, Reason::CpUnreachable},    // the relay refused: after the handshake
      {5, false, Reason::CpUnreachable},    // idle: not started
      {6, false, Reason::CpAccessBlocked},  // the connection failed: reset
      {7, false, Reason::CpAccessBlocked},  // protocol: handshake
      {2, true, Reason::CpUnreachable},     // after the request went out: a stall
      {0, true, Reason::CpUnreachable},
  };
  // A fresh core per case, so no counts carry over from one case to the next.
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::Message() << "reason " << int{t.reason} << (t.sent ? " after sending" : ""));
    Core c(true);
    c.start(0);
    // A pending request that gives the race a caller. Its 60 s deadline lies well past the times
    // used here.
    c.run(RequestCommand{EngineRequest{"POST", "/v1/me", {}, "{}", client::endpoint::me}, 9, 60000}, 0);
    c.run(TickCommand{}, 800);  // the relay's probe follows the direct one
    std::vector<std::uint64_t> probes;
    for (const auto& o : c.all<OpenStreamAction>())
      if (o.request.path == "/healthz") probes.push_back(o.stream);
    // One direct and one relayed probe. Both must close before the race can fail.
    ASSERT_EQ(probes.size(), 2u);
    // Both probes get the same events, so the verdict reflects a single close reason.
    for (const auto stream : probes) {
      StreamEvent event;
      // A sent event before the close marks the request as gone out. That turns the close into a
      // stall, whatever the reason byte says.
      if (t.sent) {
        event.kind = StreamEvent::Kind::sent;
        c.run(StreamCommand{stream, event}, 900);
      }
      event.kind = StreamEvent::Kind::closed;
      event.reason = static_cast<CloseReason>(t.reason);
      c.run(StreamCommand{stream, event}, 900);
    }
    // The tick after the closes lets the race settle, so its failure status comes out.
    c.run(TickCommand{}, 1000);
    const auto statuses = c.notices(kAccessStatusNotice);
    ASSERT_FALSE(statuses.empty());
    // The status packs the failure kind and the verdict code into one value; the last one sent is
    // the race's result.
    EXPECT_EQ(unpack_access_status(statuses.back().value),
              (AccessStatusReport{AccessStatusKind::race_failed, static_cast<std::uint8_t>(t.verdict)}));
  }
}

TEST(EngineCommands, RouteListWaitsForTheWinnerAndOutcomesHoldRoutesBack) {
  Core c(false);
  c.start(0);
  // Key 42 is asked before any probe has won, so it gets no notice until the win at 100.
  c.run(RouteListCommand{42}, 10);
  EXPECT_TRUE(c.all<RouteListNotice>().empty()) << "no winner yet: the question waits";
  ASSERT_NO_FATAL_FAILURE(c.win(100));
  auto lists = c.all<RouteListNotice>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].key, 42u);
  ASSERT_EQ(lists[0].routes.size(), 2u);
  // The list is in order: the winning direct route to the second backend host comes first, then
  // the relay.
  EXPECT_EQ(lists[0].routes[0], (DialRoute{DirectRoute{std::string(client::backend_hosts()[1].host), false}}))
      << "the winner's route first, for the session host";
  EXPECT_TRUE(std::holds_alternative<RelayedRoute>(lists[0].routes[1]));

  // With a winner the next question is answered at once.
  c.run(RouteListCommand{43}, 200);
  // With a winner in place, key 43 is answered by the same command.
  EXPECT_EQ(c.all<RouteListNotice>().size(), 2u);
  // A failure reported for the relay of list 43 holds it back: the reach
  // memory that is saved next names it.
  c.run(RouteOutcomeCommand{43, ExchangeErrorKind::handshake, 1}, 300);
  // The tick writes out the reach memory. The text is searched for a held-back entry of the relay
  // kind.
  c.run(TickCommand{}, 400);
  const auto persists = c.all<PersistAction>();
  ASSERT_FALSE(persists.empty());
  EXPECT_NE(persists.back().text->find(R"("b":[["r",)"), std::string::npos) << *persists.back().text;
  // A success reported for it then makes it the network's winner.
  c.run(RouteOutcomeCommand{43, std::nullopt, 1}, 500);
  c.run(TickCommand{}, 600);
  const auto after = c.all<PersistAction>();
  ASSERT_GT(after.size(), persists.size());
  EXPECT_NE(after.back().text->find(R"("g":["r",)"), std::string::npos) << *after.back().text;
}

TEST(EngineCommands, CountryQuestionAnsweredFromTheWinnerElseTheFallback) {
  Core c(false);
  // Asked before any catalogue or winner, so the answer comes from the fallback. The second text
  // is "0" there, and "1" once the winner's DE is known.
  c.run(CountryQuestionCommand{"fr", 9}, 0);
  c.start(0);
  ASSERT_NO_FATAL_FAILURE(c.win(100));
  c.run(CountryQuestionCommand{"fr", 10}, 200);
  const auto answers = c.notices(kCountryNotice);
  ASSERT_EQ(answers.size(), 2u);
  // Each notice carries back the key it was asked with: 9, then 10.
  EXPECT_EQ(answers[0].value, 9u);
  EXPECT_EQ(answers[0].texts, (std::vector<std::string>{"FR", "0"}));
  EXPECT_EQ(answers[1].value, 10u);
  EXPECT_EQ(answers[1].texts, (std::vector<std::string>{"DE", "1"}));
}

TEST(EngineCommands, SessionStreamCarriesDataBothWays) {
  Core c(true);
  c.start(0);
  ASSERT_NO_FATAL_FAILURE(c.win(100));
  const auto path = *client::session_ws_path("s1");
  // The session path is sent as a request with key 5. Its stream then carries the session's data.
  c.run(RequestCommand{EngineRequest{"GET", path, {}, "", client::endpoint::session_ws}, 5, 10000}, 200);
  const auto stream = c.sent(path);
  ASSERT_TRUE(stream);
  // A 101 answer is delivered to the caller, and the stream stays open instead of being closed as
  // an exchange would be.
  c.answer(*stream, HttpAnswer{101, {}, ""}, 300);
  ASSERT_EQ(c.all<AnswerNotice>().size(), 1u);
  EXPECT_EQ(std::get<HttpAnswer>(c.all<AnswerNotice>()[0].result).status, 101);
  for (const auto& close : c.all<StreamCloseAction>()) EXPECT_NE(close.stream, *stream);

  StreamEvent data;
  data.kind = StreamEvent::Kind::data;
  data.data = "hello";
  // Data arriving on the stream becomes a session-data notice tagged with the request's key 5.
  c.run(StreamCommand{*stream, data}, 400);
  ASSERT_EQ(c.notices(kSessionDataNotice).size(), 1u);
  EXPECT_EQ(c.notices(kSessionDataNotice)[0].texts, std::vector<std::string>{"hello"});
  EXPECT_EQ(c.notices(kSessionDataNotice)[0].value, 5u);

  c.run(SessionWriteCommand{"out", 5}, 500);
  ASSERT_EQ(c.all<StreamWriteAction>().size(), 1u);
  EXPECT_EQ(c.all<StreamWriteAction>()[0].bytes, "out");
  // The endpoint's answer cap also bounds one outgoing write. A write one byte over it is not
  // sent; the stream is closed and the session-end notice goes out instead.
  const auto cap = client::build_api_request(client::endpoint::session_ws).answer_cap;
  c.run(SessionWriteCommand{std::string(cap + 1, 'x'), 5}, 600);
  EXPECT_EQ(c.all<StreamWriteAction>().size(), 1u);
  EXPECT_EQ(c.all<StreamCloseAction>().back().stream, *stream);
  ASSERT_EQ(c.notices(kSessionEndNotice).size(), 1u);
  EXPECT_EQ(c.notices(kSessionEndNotice)[0].value, 5u);
  // After the close, writes for key 5 produce no effect.
  c.run(SessionWriteCommand{"late", 5}, 700);
  EXPECT_EQ(c.all<StreamWriteAction>().size(), 1u) << "the stream is gone";
}

TEST(EngineCommands, AnsweredConnectionsAreParkedAndReused) {
  struct Case {
    const char* country;  // of the winner
    bool parked;
  };
  // Only a winner that reports a country (NL here) lets connections be parked. RU and a body
  // without a country keep each connection single-use.
  for (const auto& c : {Case{"ok cc=NL", true}, Case{"ok cc=RU", false}, Case{"ok", false}}) {
    SCOPED_TRACE(c.country);
    Core core(true);
    core.start(0);
    const auto probe = core.sent("/healthz");
    ASSERT_TRUE(probe);
    core.answer(*probe, HttpAnswer{200, {}, c.country}, 100);
    auto me = [&](std::uint64_t id, std::int64_t t) {
      // Each request gets a deadline 10 s after it is issued.
      core.run(RequestCommand{EngineRequest{"POST", "/v1/me", {}, "{}", client::endpoint::me}, id, t + 10000}, t);
      const auto all = core.all<OpenStreamAction>();
      return all.back();
    };
    // The probe's own connection is the first one kept.
    const auto first = me(1, 200);
    // When parking is allowed the first request reuses the probe's own stream; otherwise it opens
    // a fresh, unparkable one.
    EXPECT_EQ(first.parkable, c.parked);
    EXPECT_EQ(first.reuse, c.parked);
    if (c.parked) {
      EXPECT_EQ(first.reuse_stream, *probe);
    }
    core.answer(first.stream, HttpAnswer{200, {}, "{}"}, 300);
    const auto closes = core.all<StreamCloseAction>();
    // After its answer an unparkable stream is closed at once, while a parkable one is kept for
    // the next request.
    const bool closed = std::any_of(closes.begin(), closes.end(), [&](const auto& a) { return a.stream == first.stream; });
    EXPECT_EQ(closed, !c.parked);
    const auto second = me(2, 400);
    EXPECT_EQ(second.reuse, c.parked);
    if (c.parked) {
      EXPECT_EQ(second.reuse_stream, first.stream);
    }
    core.answer(second.stream, HttpAnswer{200, {}, "{}"}, 500);
    EXPECT_EQ(core.all<AnswerNotice>().size(), 2u);
    if (!c.parked) continue;
    // Parked and not reused within 30 s: closed at the next poll.
    const auto before = core.all<StreamCloseAction>().size();
    // The last answer came at 500, so the idle limit of 30 000 ms runs out at 30 500. One
    // millisecond earlier nothing closes; at 30 500 the parked second stream is closed.
    core.run(TickCommand{}, 500 + 29999);
    EXPECT_EQ(core.all<StreamCloseAction>().size(), before);
    core.run(TickCommand{}, 500 + 30000);
    ASSERT_EQ(core.all<StreamCloseAction>().size(), before + 1);
    EXPECT_EQ(core.all<StreamCloseAction>().back().stream, second.stream);
  }
}

// Which error answers reach the caller is one rule on both engines: a
// device removal's 404 without the backend's error body does (that is how
// the backend answers for a device it no longer knows); the same 404 for
// another request came from something on the way, and the request fails.
TEST(EngineCommands, AnErrorAnswerReachesTheCallerAlikeOnBothEngines) {
  struct Case {
    const char* path;
    client::ApiEndpoint endpoint;
    bool delivered;
  };
  // An HTML body, so the 404 carries no backend error body. Only the devices-remove endpoint
  // passes it through.
  const HttpAnswer not_found{404, {}, "<html>not found</html>"};
  // Every case runs once with streams and once with host exchanges. The outcome must be the same
  // on both.
  for (const bool streams : {true, false}) {
    for (const auto& t : {Case{"/v1/account/devices/remove", client::endpoint::devices_remove, true},
                          Case{"/v1/me", client::endpoint::me, false}}) {
      SCOPED_TRACE(streams);
      SCOPED_TRACE(t.path);
      Core c(streams);
      c.start(0);
      ASSERT_NO_FATAL_FAILURE(c.win(100));
      c.run(RequestCommand{EngineRequest{"POST", t.path, {}, "{}", t.endpoint}, 1, 3000}, 200);
      const auto sent = c.sent(t.path);
      ASSERT_TRUE(sent);
      c.answer(*sent, not_found, 300);
      // Ticks every 100 ms until an answer notice appears. A refused answer may only conclude
      // later, up to the request's 3000 ms deadline.
      for (std::int64_t now = 400; now < 4000 && c.all<AnswerNotice>().empty(); now += 100) c.run(TickCommand{}, now);
      const auto answers = c.all<AnswerNotice>();
      ASSERT_EQ(answers.size(), 1u);
      const auto* delivered = std::get_if<HttpAnswer>(&answers[0].result);
      // A delivered answer arrives as the HttpAnswer itself; a refused one arrives as some other
      // result.
      ASSERT_EQ(delivered != nullptr, t.delivered);
      if (delivered) {
        EXPECT_EQ(*delivered, not_found);
      }
    }
  }
}

TEST(EngineCommands, NetworkCountryIsRememberedAndSaved) {
  std::string saved;
  {
    Core c(true);
    c.start(0);
    ASSERT_NO_FATAL_FAILURE(c.win(100));  // "ok cc=DE"
    std::optional<PersistAction> gate, countries;
    for (const auto& p : c.all<PersistAction>()) {
      // Keeps the last save for each slot. Winning the race has written both the gate slot and the
      // country slot.
      if (p.slot == kEchGateSlot) gate = p;
      if (p.slot == kNetCountrySlot) countries = p;
    }
    ASSERT_TRUE(gate && countries);
    EXPECT_FALSE(gate->discard);
    EXPECT_TRUE(countries->discard);
    ASSERT_TRUE(countries->text);
    // The saved country text records DE from the winner's probe body.
    EXPECT_NE(countries->text->find(R"(":"DE"})"), std::string::npos) << *countries->text;
    saved = *countries->text;
    const auto count = c.all<PersistAction>().size();
    // DE is already stored, so a further tick must not save again.
    c.run(TickCommand{}, 200);
    EXPECT_EQ(c.all<PersistAction>().size(), count) << "the same country again changes nothing";
  }
  // A later run on the same network whose winner names no country uses the
  // remembered one: DE is not listed, so a direct connection may be kept.
  for (const bool remembered : {true, false}) {
    SCOPED_TRACE(remembered);
    AccessCoreSettings s;
    s.own_network = true;
    s.seed = 1;
    // Only this run gets the country text saved above. The other run starts with nothing
    // remembered.
    if (remembered) s.net_cc = saved;
    Core c(true);
    s.catalog_keys = {test::catalogue_key(c.seed)};
    // Replaces the core the constructor made with one built from these settings, keeping the same
    // catalogue key.
    c.core = make_access_core(s);
    c.start(0);
    // The probe body names no country, so only the remembered DE can make the next connection
    // parkable.
    c.answer(*c.sent("/healthz"), HttpAnswer{200, {}, "ok"}, 100);
    c.run(RequestCommand{EngineRequest{"POST", "/v1/me", {}, "{}", client::endpoint::me}, 1, 10000}, 200);
    EXPECT_EQ(c.all<OpenStreamAction>().back().parkable, remembered);
  }
}

TEST(EngineCommands, AStreamToAnAddressThatIsNotPublicIsClosed) {
  struct Case {
    const char* peer;
    bool allow_private;
    bool closed;
  };
  // Private and loopback peers are closed unless allow_private_peers is set. A public address
  // stays open.
  for (const auto& c : {Case{"10.0.0.5:443", false, true}, Case{"[::1]:443", false, true},
                        Case{"44.0.0.10:443", false, false}, Case{"10.0.0.5:443", true, false}}) {
    SCOPED_TRACE(c.peer);
    Core core(true);
    AccessCoreSettings s;
    s.own_network = true;
    s.seed = 1;
    s.allow_private_peers = c.allow_private;
    s.catalog_keys = {test::catalogue_key(core.seed)};
    core.core = make_access_core(s);
    // No network event or catalogue is sent, yet the request still opens a stream of its own.
    core.run(RequestCommand{EngineRequest{"POST", "/v1/me", {}, "{}", client::endpoint::me}, 1, 10000}, 0);
    const auto stream = core.sent("/v1/me");
    ASSERT_TRUE(stream);
    StreamEvent connected;
    connected.kind = StreamEvent::Kind::connected;
    connected.peer = core::SocketAddress::parse(c.peer);
    // The peer is only learned when the stream connects. The check runs then and closes the stream
    // if the address is refused.
    core.run(StreamCommand{*stream, connected}, 10);
    const auto closes = core.all<StreamCloseAction>();
    EXPECT_EQ(std::any_of(closes.begin(), closes.end(), [&](const auto& a) { return a.stream == *stream; }), c.closed);
  }
}

TEST(EngineCommands, EchGateIsKeptPerNetwork) {
  Core c(true);
  c.start(0);
  // Tick at 1100 before the gate is set.
  c.run(TickCommand{}, 1100);
  // The gate is set directly on the core. The next tick saves it, and the saved text is checked
  // for the pair 2,1234.
  c.core->set_ech_gate(2, 1234);
  c.run(TickCommand{}, 1200);
  EXPECT_EQ(c.core->ech_gate(), (std::pair<std::uint32_t, std::int64_t>{2, 1234}));
  std::optional<PersistAction> gate;
  for (const auto& p : c.all<PersistAction>())
    if (p.slot == kEchGateSlot) gate = p;
  ASSERT_TRUE(gate && gate->text);
  EXPECT_NE(gate->text->find(R"(":[2,1234]})"), std::string::npos) << *gate->text;
  // A different network name resets the gate to 0,0.
  c.run(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string("cell")}}, 2000);
  EXPECT_EQ(c.core->ech_gate(), (std::pair<std::uint32_t, std::int64_t>{0, 0})) << "another network";
}

TEST(EngineCommands, AccessEdgesFetchedRefreshedAndSaved) {
  const std::string saved = R"({"edges":["e1.edges.test"]})";
  Core c(true, saved);
  // The constructor's saved edges are already parsed before any command runs.
  EXPECT_EQ(c.core->hints().edge_hosts, std::vector<std::string>{"e1.edges.test"}) << "loaded from the saved slot";
  c.start(0);
  ASSERT_NO_FATAL_FAILURE(c.win(100));
  // No edge request by 59 999 ms, one by 75 000. Then the next is no earlier than 599 999 ms after
  // that, and has come by 750 000 ms after it.
  c.run(TickCommand{}, 59999);
  EXPECT_TRUE(c.notices(kEdgesWantedNotice).empty());
  c.run(TickCommand{}, 75000);
  ASSERT_EQ(c.notices(kEdgesWantedNotice).size(), 1u) << "about a minute after start";
  c.run(TickCommand{}, 75000 + 599999);
  EXPECT_EQ(c.notices(kEdgesWantedNotice).size(), 1u);
  c.run(TickCommand{}, 75000 + 750000);
  EXPECT_EQ(c.notices(kEdgesWantedNotice).size(), 2u) << "asked again within 10 to 12.5 minutes";

  // Builds the request from the endpoint's own shape, answers it 10 ms later, and fails the test
  // if nothing was sent.
  auto fetch = [&](std::uint64_t id, std::string body, std::int64_t t) {
    const auto shape = client::build_api_request(client::endpoint::access_edges);
    c.run(RequestCommand{EngineRequest{std::string(shape.method), std::string(shape.path), {}, "",
                                       client::endpoint::access_edges},
                         id, t + 20000},
          t);
    const auto stream = c.sent(shape.path);
    ASSERT_TRUE(stream);
    c.answer(*stream, HttpAnswer{200, {}, std::move(body)}, t + 10);
  };
  // The fetched list must raise the hint generation, so readers of hints() can tell the list
  // changed.
  const auto generation = c.core->hint_generation();
  ASSERT_NO_FATAL_FAILURE(fetch(
      1, R"({"edges":["e1.edges.test",{"host":"e2.edges.test","path":"/x","relay":"r1"}]})", 900000));
  EXPECT_GT(c.core->hint_generation(), generation);
  std::optional<PersistAction> edges;
  for (const auto& p : c.all<PersistAction>())
    if (p.slot == kEdgesSlot) edges = p;
  ASSERT_TRUE(edges);
  EXPECT_FALSE(edges->discard);
  // The body is saved exactly as received. Plain strings and objects both give hosts, in list
  // order.
  EXPECT_EQ(*edges->text, R"({"edges":["e1.edges.test",{"host":"e2.edges.test","path":"/x","relay":"r1"}]})");
  EXPECT_EQ(c.core->hints().edge_hosts, (std::vector<std::string>{"e1.edges.test", "e2.edges.test"}));

  // The same list again is not saved again; the next fetch is hours away.
  const auto persisted = c.all<PersistAction>().size();
  const auto asked = c.notices(kEdgesWantedNotice).size();
  // The same body again at 1 000 000 must not add any save to the edges slot.
  ASSERT_NO_FATAL_FAILURE(fetch(
      2, R"({"edges":["e1.edges.test",{"host":"e2.edges.test","path":"/x","relay":"r1"}]})", 1000000));
  for (std::size_t i = persisted; i < c.all<PersistAction>().size(); ++i)
    EXPECT_NE(c.all<PersistAction>()[i].slot, kEdgesSlot);
  // After a successful fetch the next ask waits between 6 hours (21 600 000 ms) and 7.5 hours (27
  // 000 000 ms). So there is none at 21 599 999 ms and one by 27 000 010.
  c.run(TickCommand{}, 1000000 + 21599999);
  EXPECT_EQ(c.notices(kEdgesWantedNotice).size(), asked);
  c.run(TickCommand{}, 1000000 + 27000010);
  EXPECT_EQ(c.notices(kEdgesWantedNotice).size(), asked + 1);
}

TEST(EngineCommands, FrontFallbackProbesAndSendsOneAtATime) {
  const std::string catalogue =
      R"({"generated_at":1,"expires_at":2,"fronts":[{"id":"f1","api":"a.front-a.invalid","sess":"s.front-a.invalid"}]})";
  Core c(false);
  AccessCoreSettings s;
  // Memory off and front fallback on. The catalogue lists one front and no relays.
  s.memory_on = false;
  s.front_fallback = true;
  s.seed = 1;
  s.catalog_keys = {test::catalogue_key(c.seed)};
  c.core = make_access_core(s);
  c.run(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string("wifi.home")}}, 0);
  c.run(test::signed_catalogue(c.seed, catalogue), 0);
  auto probes = [&] {
    std::vector<HttpRequestAction> out;
    for (const auto& h : c.all<HttpRequestAction>())
      if (h.request.path == "/healthz") out.push_back(h);
    return out;
  };
  // In this mode the direct probe goes alone and carries its own deadline.
  ASSERT_EQ(probes().size(), 1u) << "one route at a time";
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(probes()[0].route));
  EXPECT_TRUE(probes()[0].own_deadline);
  c.run(ExchangeAnswerCommand{probes()[0].id, HttpAnswer{200, {}, "ok"}}, 100);

  auto me = [](std::uint64_t id) {
    return RequestCommand{EngineRequest{"POST", "/v1/me", {}, "{}", client::endpoint::me}, id, 60000};
  };
  // Two requests at the same time. Only one may be in flight.
  c.run(me(5), 200);
  c.run(me(6), 200);
  auto sent_me = [&] {
    std::vector<HttpRequestAction> out;
    for (const auto& h : c.all<HttpRequestAction>())
      if (h.request.endpoint == client::endpoint::me) out.push_back(h);
    return out;
  };
  ASSERT_EQ(sent_me().size(), 1u) << "the second waits for the first";
  EXPECT_TRUE(sent_me()[0].own_deadline);
  // Sent over the winner with a 30 s timeout of its own, not the caller's 60 s deadline.
  EXPECT_EQ(sent_me()[0].timeout_ms, 30000u);
  // A host that may not be reached in this mode is refused at once.
  const auto shape = client::build_api_request(client::endpoint::catalog);
  // The catalogue endpoint is not allowed in this mode, so it gets an answer notice for key 7
  // without any exchange.
  c.run(RequestCommand{EngineRequest{std::string(shape.method), std::string(shape.path), {}, "", client::endpoint::catalog},
                       7, 60000},
        250);
  ASSERT_EQ(c.all<AnswerNotice>().size(), 1u);
  EXPECT_EQ(c.all<AnswerNotice>()[0].id, 7u);

  // The request fails over the winner's route: the winner stays, the next
  // request goes, and the front is probed as an upgrade.
  c.run(ExchangeAnswerCommand{sent_me()[0].id, ExchangeError{ExchangeErrorKind::handshake}}, 300);
  ASSERT_EQ(c.all<AnswerNotice>().size(), 2u);
  EXPECT_EQ(c.all<AnswerNotice>()[1].id, 5u);
  ASSERT_EQ(probes().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<FrontedRoute>(probes()[1].route));
  EXPECT_EQ(sent_me().size(), 1u) << "the upgrade probe goes first";
  // The front answers its probe, so the status changes to a winner with code 1, and request 6 goes
  // out.
  c.run(ExchangeAnswerCommand{probes()[1].id, HttpAnswer{200, {}, "ok"}}, 400);
  std::vector<std::uint64_t> statuses;
  for (const auto& n : c.notices(kAccessStatusNotice)) statuses.push_back(n.value);
  EXPECT_EQ(unpack_access_status(statuses.back()), (AccessStatusReport{AccessStatusKind::winner, 1}))
      << "the front replaced the direct winner";
  ASSERT_EQ(sent_me().size(), 2u);
  // A front winner that awaits no verification carries no request here:
  // the next one starts from the default route.
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(sent_me()[1].route));
}

}  // namespace
}  // namespace qorv::access

namespace qorv::access {
namespace {

// The resolver hints carry the catalogue's bootstrap records: its known
// addresses, then each front's, and its DNS-over-HTTPS rows, with host names
// normalised and what does not read as an address left out; a later
// catalogue without them takes them away again.
TEST(EngineCommands, ResolverHintsCarryTheCataloguesBootstrapRecords) {
  // Host names get lower case and lose their trailing dot. Text that is not an address is dropped,
  // and a host left with no address is dropped too. A resolver without a path gets /dns-query. The
  // rows with a path that lacks the leading slash, or with no usable address, are dropped. Markets
  // and ip_san carry over as given.
  const std::string with_records =
      R"({"generated_at":1,"expires_at":2,)"
      R"("addrs":{"API.qorv.invalid.":["203.0.113.7","not an address","2001:db8::7"],"none.invalid":["x"]},)"
      R"("fronts":[{"id":"f1","api":"a.front-a.invalid","sess":"s.front-a.invalid","addrs":{"a.front-a.invalid":["198.51.100.9"]}}],)"
      R"("resolvers":[{"host":"DoH.Example.","ips":["192.0.2.53","bad"],"markets":["ir"],"ip_san":true},)"
      R"({"host":"nopath.example","ips":["192.0.2.54"],"path":"dns-query"},)"
      R"({"host":"noaddr.example","ips":["bad"]},)"
      R"({"host":"plain.example","ips":["192.0.2.55"],"path":"/q"}]})";
  Core c(true);
  c.run(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string("wifi.home")}}, 0);
  const auto before = c.core->hint_generation();
  c.run(test::signed_catalogue(c.seed, with_records), 0);
  // New bootstrap records raise the hint generation.
  EXPECT_NE(c.core->hint_generation(), before);
  const auto hints = c.core->hints();
  using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(hints.addresses, (Pairs{{"api.qorv.invalid", {"203.0.113.7", "2001:db8::7"}},
                                    {"a.front-a.invalid", {"198.51.100.9"}}}));
  EXPECT_EQ(hints.rows, (std::vector<ResolverHints::Row>{
                            {"doh.example", {"192.0.2.53"}, "/dns-query", {"ir"}, true},
                            {"plain.example", {"192.0.2.55"}, "/q", {}, false},
                        }));

  // A later catalogue without records clears both lists.
  c.run(test::signed_catalogue(c.seed, kCommandsCoreCatalogue), 10);
  EXPECT_TRUE(c.core->hints().addresses.empty());
  EXPECT_TRUE(c.core->hints().rows.empty());
}

}  // namespace
}  // namespace qorv::access
