// The whole engine core on a virtual clock: a signed catalogue comes in,
// a request waits for the race, goes over the winner and is answered;
// a blocked direct route moves requests to a relay; a network change
// starts over; the host clock going back never moves the core's time back.
#include <gtest/gtest.h>

#include <algorithm>

#include "qorv-client/signed_document.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-access/access_core.hpp"

namespace qorv::access {
namespace {

using client::ClientReasonCode;
const std::string kAccessCorePin(43, 'A');

struct Signer {
  std::array<std::uint8_t, 32> seed{7};
  std::string spki;
  Signer() {
    EXPECT_TRUE(core::start_crypto());
    spki = client::ed25519_spki_base64(client::keypair_from_secret(seed).public_key());
  }
  std::string sig_doc(std::string_view doc) const {
    const auto sig = client::ed25519_sign_bytes(client::keypair_from_secret(seed), core::as_bytes(doc));
    return R"({"sig":")" + core::base64_encode(sig) + "\"}";
  }
};

const std::string kCatalogue =
    R"({"generated_at":1,"expires_at":2,"relays":[{"id":"r1","hostname":"r1.relays.test","port":8443,)"
    R"("protocol":"https-connect","status":"live","tls_spki_pin":")" + kAccessCorePin + R"(="}]})";

EngineRequest api_request(client::ApiEndpoint endpoint) {
  const auto shape = client::build_api_request(endpoint);
  return EngineRequest{std::string(shape.method), std::string(shape.path), {}, "{}", endpoint};
}

struct AccessCoreRig {
  Signer signer;
  std::unique_ptr<EngineCore> core;
  std::vector<HttpRequestAction> exchanges;
  std::vector<std::uint64_t> cancels;
  std::vector<AnswerNotice> answers;
  std::vector<AccessStatusReport> statuses;
  std::vector<PersistAction> persists;

  explicit AccessCoreRig(std::int64_t built_at = 0) {
    AccessCoreSettings s;
    s.own_network = false;
    s.seed = 1;
    s.built_at = built_at;
    s.catalog_keys = {signer.spki};
    core = make_access_core(s);
  }
  void run(EngineCommand c, std::int64_t t) {
    core->handle(std::move(c), t);
    while (auto e = core->next_effect()) {
      if (auto* h = std::get_if<HttpRequestAction>(&*e)) exchanges.push_back(*h);
      if (auto* c = std::get_if<CancelAction>(&*e)) cancels.push_back(c->id);
      if (auto* a = std::get_if<AnswerNotice>(&*e)) answers.push_back(*a);
      if (auto* n = std::get_if<CoreNotice>(&*e); n && n->kind == kAccessStatusNotice)
        statuses.push_back(unpack_access_status(n->value));
      if (auto* p = std::get_if<PersistAction>(&*e)) persists.push_back(*p);
    }
  }
  void network(const char* name, std::int64_t t) { run(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string(name)}}, t); }
  void catalogue(std::int64_t t) { run(CatalogCommand{kCatalogue, signer.sig_doc(kCatalogue), "de"}, t); }
  void answer(std::uint64_t id, ExchangeResult r, std::int64_t t) { run(ExchangeAnswerCommand{id, std::move(r)}, t); }
  // The last probe sent over a route of this kind.
  const HttpRequestAction* probe(std::size_t route_index) const {
    for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it)
      if (it->request.path == "/healthz" && it->route.index() == route_index) return &*it;
    return nullptr;
  }
  const HttpRequestAction* sent(client::ApiEndpoint endpoint) const {
    for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it)
      if (it->request.endpoint == endpoint) return &*it;
    return nullptr;
  }
};

constexpr std::size_t kDirect = 0, kRelayed = 2;

TEST(AccessCore, CatalogueRaceAndAnswer) {
  AccessCoreRig c;
  c.network("wifi.home", 1000);
  c.catalogue(1000);
  c.run(RequestCommand{api_request(client::endpoint::me), 5, 30000}, 1000);
  ASSERT_TRUE(c.probe(kDirect));
  c.answer(c.probe(kDirect)->id, HttpAnswer{200, {}, "ok cc=DE"}, 1200);
  // Without a winner the request went at once over the default route.
  const auto* me = c.sent(client::endpoint::me);
  ASSERT_TRUE(me);
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(me->route));
  EXPECT_EQ(me->request.path, "/v1/me");
  c.answer(me->id, HttpAnswer{200, {}, R"({"id":"x"})"}, 1300);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].id, 5u);
  EXPECT_EQ(std::get<HttpAnswer>(c.answers[0].result).body, R"({"id":"x"})");
  ASSERT_FALSE(c.statuses.empty());
  EXPECT_EQ(c.statuses.back(), (AccessStatusReport{AccessStatusKind::winner, 0})) << "a direct winner";
  ASSERT_FALSE(c.persists.empty());
  EXPECT_EQ(c.persists.back().slot, 0);
  EXPECT_NE(c.persists.back().text->find("\"d\""), std::string::npos) << *c.persists.back().text;

  // Requests the table cannot serve are answered at once.
  auto bad_path = api_request(client::endpoint::me);
  bad_path.path = "v1/me";
  c.run(RequestCommand{bad_path, 6, 30000}, 1400);
  c.run(RequestCommand{api_request(client::endpoint::me), 1ULL << 63, 30000}, 1400);
  ASSERT_EQ(c.answers.size(), 3u);
  for (std::size_t i : {1u, 2u})
    EXPECT_EQ(std::get<AnswerError>(c.answers[i].result).reason, static_cast<std::uint8_t>(ClientReasonCode::CpInternal));
}

TEST(AccessCore, BlockedDirectMovesToRelayAndNetworkChangeStartsOver) {
  AccessCoreRig c;
  c.network("wifi.cafe", 0);
  c.catalogue(0);
  c.run(RequestCommand{api_request(client::endpoint::me), 9, 60000}, 0);
  ASSERT_TRUE(c.probe(kDirect));
  const auto* first = c.sent(client::endpoint::me);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(first->route));
  // Later exchanges move the recorded ones: keep only the id.
  const std::uint64_t first_id = first->id;
  // A refused handshake on the direct probe starts the relay probe at once;
  // the request's own direct exchange fails the same way and waits.
  c.answer(c.probe(kDirect)->id, ExchangeError{ExchangeErrorKind::handshake}, 100);
  c.answer(first_id, ExchangeError{ExchangeErrorKind::handshake}, 150);
  EXPECT_TRUE(c.answers.empty());
  const auto* relay_probe = c.probe(kRelayed);
  ASSERT_TRUE(relay_probe);
  c.answer(relay_probe->id, HttpAnswer{200, {}, "ok"}, 300);
  const auto* me = c.sent(client::endpoint::me);
  ASSERT_TRUE(me);
  EXPECT_TRUE(std::holds_alternative<RelayedRoute>(me->route));
  EXPECT_EQ(c.statuses.back(), (AccessStatusReport{AccessStatusKind::winner, 2}));

  // A new network: the relay winner is stale; the request, reset over the
  // relay, goes again over the direct route and a fresh race starts.
  c.answer(me->id, ExchangeError{ExchangeErrorKind::reset}, 400);
  c.network("cell", 5000);
  ASSERT_TRUE(c.probe(kDirect));
  me = c.sent(client::endpoint::me);
  ASSERT_TRUE(me);
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(me->route));
  c.answer(me->id, HttpAnswer{200, {}, "{}"}, 5100);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].id, 9u);
  EXPECT_EQ(std::get<HttpAnswer>(c.answers[0].result).status, 200);
}

TEST(AccessCore, ClockGoingBackAndExpiry) {
  AccessCoreRig c(5000);
  c.run(TickCommand{}, 5000);
  c.run(TickCommand{}, 4000);  // the host clock went back 1 s: core time stays 5000
  // Deadline 6000 in host time is 7000 in core time; with no network
  // known yet the request goes straight over the direct route.
  c.run(RequestCommand{api_request(client::endpoint::me), 3, 6000}, 4000);
  const auto* me = c.sent(client::endpoint::me);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->timeout_ms, 2000u);
  EXPECT_EQ(c.core->next_deadline(), 6000) << "in host time";
  c.run(TickCommand{}, 5999);
  EXPECT_TRUE(c.answers.empty());
  c.run(TickCommand{}, 6000);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.cancels, std::vector<std::uint64_t>{me->id});
  EXPECT_EQ(std::get<AnswerError>(c.answers[0].result).reason,
            static_cast<std::uint8_t>(ClientReasonCode::CpUnreachable));
  // The late answer of the cancelled exchange changes nothing.
  c.answer(me->id, HttpAnswer{200, {}, "{}"}, 6100);
  EXPECT_EQ(c.answers.size(), 1u);
}

TEST(AccessCore, SeventeenthRequestIsRefused) {
  AccessCoreRig c;
  c.network("wifi.x", 0);  // known network, no catalogue: requests wait on the race
  for (std::uint64_t id = 1; id <= 17; ++id) c.run(RequestCommand{api_request(client::endpoint::me), id, 60000}, 0);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].id, 17u);
  EXPECT_EQ(std::get<AnswerError>(c.answers[0].result).reason,
            static_cast<std::uint8_t>(ClientReasonCode::CpUnreachable));
}

// A request the backend acts on once (a ticket spent, a key registered) is
// given its caller's whole deadline and, once a time-out says it may have
// reached the backend, fails instead of going out again; a failure before
// it went out still sends it again. Other requests keep their own time-out
// and their second send.
TEST(AccessCore, ARequestTheBackendActsOnOnceGoesOutOnceAfterItMayHaveArrived) {
  struct Case {
    client::ApiEndpoint endpoint;
    std::uint32_t first_timeout_ms;
    bool sent_again_after_time_out;
  };
  const Case cases[] = {
      {client::endpoint::connect, 20000, false},
      {client::endpoint::tokens_issue, 20000, false},
      {client::endpoint::device_register, 20000, false},
      {client::endpoint::me, 6000, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(static_cast<int>(t.endpoint));
    auto count = [](const AccessCoreRig& c, client::ApiEndpoint e) {
      return std::count_if(c.exchanges.begin(), c.exchanges.end(),
                           [&](const HttpRequestAction& a) { return a.request.endpoint == e; });
    };
    for (const auto kind : {ExchangeErrorKind::stalled, ExchangeErrorKind::reset}) {
      SCOPED_TRACE(static_cast<int>(kind));
      AccessCoreRig c;
      c.network("wifi.home", 0);
      c.catalogue(0);
      c.answer(c.probe(kDirect)->id, HttpAnswer{200, {}, "ok cc=DE"}, 100);
      c.run(RequestCommand{api_request(t.endpoint), 7, 20100}, 100);
      const auto* first = c.sent(t.endpoint);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->timeout_ms, t.first_timeout_ms);
      c.answer(first->id, ExchangeError{kind}, 5100);
      for (std::int64_t now = 5200; now < 20000 && c.answers.empty(); now += 500) c.run(TickCommand{}, now);
      // An interfered handshake did not reach the backend: every kind goes again.
      const bool again = kind != ExchangeErrorKind::stalled || t.sent_again_after_time_out;
      EXPECT_EQ(count(c, t.endpoint), again ? 2 : 1);
      if (!again) {
        ASSERT_EQ(c.answers.size(), 1u);
        EXPECT_EQ(std::get<AnswerError>(c.answers[0].result).reason,
                  static_cast<std::uint8_t>(ClientReasonCode::CpUnreachable));
      }
    }
  }
}

// An error status without the backend's error body is not the backend's
// answer, on the dial engine as on the engine's own streams: the request
// fails there (it did not reach the backend) and the caller never sees
// the status. The backend's own error answer comes through, and so does a
// device removal's 404, whatever its body: that is how the backend answers
// for a device it no longer knows.
TEST(AccessCore, AnErrorStatusWithoutTheBackendsBodyIsNoAnswer) {
  const struct {
    client::ApiEndpoint endpoint;
    HttpAnswer answer;
    bool delivered;
  } cases[] = {
      {client::endpoint::me, HttpAnswer{404, {}, "<html>not found</html>"}, false},
      {client::endpoint::devices_rename, HttpAnswer{404, {}, ""}, false},
      {client::endpoint::devices_remove, HttpAnswer{502, {}, "<html>bad gateway</html>"}, false},
      {client::endpoint::devices_remove, HttpAnswer{404, {}, ""}, true},
      {client::endpoint::devices_remove, HttpAnswer{404, {}, "<html>not found</html>"}, true},
      {client::endpoint::me, HttpAnswer{403, {}, R"({"error":"blocked"})"}, true},
      {client::endpoint::devices_remove, HttpAnswer{404, {}, R"({"error":"device_unknown"})"}, true},
      {client::endpoint::me, HttpAnswer{200, {}, "{}"}, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.answer.status);
    SCOPED_TRACE(t.answer.body);
    AccessCoreRig c;
    c.network("wifi.home", 0);
    c.catalogue(0);
    c.answer(c.probe(kDirect)->id, HttpAnswer{200, {}, "ok cc=DE"}, 100);
    c.run(RequestCommand{api_request(t.endpoint), 7, 3000}, 100);
    const auto* sent = c.sent(t.endpoint);
    ASSERT_TRUE(sent);
    c.answer(sent->id, t.answer, 200);
    for (std::int64_t now = 300; now < 4000 && c.answers.empty(); now += 100) c.run(TickCommand{}, now);
    ASSERT_EQ(c.answers.size(), 1u);
    const auto* delivered = std::get_if<HttpAnswer>(&c.answers[0].result);
    ASSERT_EQ(delivered != nullptr, t.delivered);
    if (delivered) {
      EXPECT_EQ(*delivered, t.answer);
    }
  }
}

}  // namespace
}  // namespace qorv::access
