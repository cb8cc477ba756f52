// The two upload queues against a stand-in for the core around them: the
// report ring and its batches (due times, tokens, answers, network
// changes), and the support report's acceptance, retries and results.
#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"
#include "qorv-access/outbox.hpp"

namespace qorv::access {
namespace {

constexpr std::int64_t kDayMs = 86400000;
// A day count since the Unix epoch; batches carry it as "d", so 19700 appears in the expected
// bodies below.
constexpr std::uint32_t kDay = 19700;
constexpr std::int64_t kMorning = kDay * kDayMs + 6 * 3600000;  // 06:00 UTC

// Stands in for the core: it records every sent request with an id counting up from 1 and every
// cancel, collects queued effects, and with a zero wall offset core time equals Unix time.
struct FakeHost : OutboxHost {
  std::optional<NetworkKey> net = 0xa1;
  bool applied = true;
  bool memory = true;
  std::optional<std::string> country;
  // A fixed seed keeps any random delay the outbox draws the same on every run.
  CoreRandom rng{3};
  std::vector<std::pair<std::uint64_t, EngineRequest>> sent;
  std::vector<std::uint64_t> cancelled;
  std::vector<EngineEffect> effects;
  std::uint64_t next_id = 1;

  std::optional<NetworkKey> network() const override { return net; }
  bool network_applied() const override { return applied; }
  bool memory_on() const override { return memory; }
  std::optional<std::string> winner_country() const override { return country; }
  // The returned id is what answer() must carry for the outbox to match an answer to its request.
  std::uint64_t send_own(EngineRequest request, std::int64_t) override {
    sent.emplace_back(next_id, std::move(request));
    return next_id++;
  }
  void cancel_own(std::uint64_t id) override { cancelled.push_back(id); }
  void queue(EngineEffect effect) override { effects.push_back(std::move(effect)); }
  CoreRandom& random() override { return rng; }
  std::int64_t wall_offset() const override { return 0; }

  std::vector<CoreNotice> notices(std::uint8_t kind) const {
    std::vector<CoreNotice> out;
    for (const auto& e : effects)
      if (const auto* n = std::get_if<CoreNotice>(&e); n && n->kind == kind) out.push_back(*n);
    return out;
  }
};

// Builds an answer for request id as if it came over a direct route named "x".
AnswerNotice answer(std::uint64_t id, std::uint16_t status, std::string body = "{}",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  return AnswerNotice{id, DirectRoute{"x", false}, HttpAnswer{status, std::move(headers), std::move(body)}};
}

// Other fields keep their defaults, which the batch body below shows as road direct, fam v4, ech
// na, bs 0, dir unknown.
ReportRecord record(std::uint32_t day, ReportOutcome out = ReportOutcome::works) {
  ReportRecord r;
  r.d = day;
  r.out = out;
  return r;
}

// An outbox with reports on, a key covering the day (no refill happens
// without a real key) and the shortest policy.
struct Outbox {
  FakeHost host;
  RouteOutbox box{true};
  Outbox() {
    client::ReportPolicy policy;
    policy.min_age_s = 300;
    policy.jitter_s = 0;
    // With min_age_s 300 and jitter 0 a record becomes due exactly 300 s after it is pushed, so
    // the poll times below are exact.
    box.set_catalogue({{"report-d1", "not a key", 0, std::int64_t{1} << 40}}, policy, host);
    box.set_enabled(true, host);
  }
  // Null until something was sent.
  const EngineRequest* last() const { return host.sent.empty() ? nullptr : &host.sent.back().second; }
};

bool has_header(const EngineRequest& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
}

// The same record on the same network is stored once, while a different network counts as a new
// entry.
TEST(RouteOutbox, RingKeepsDistinctRecordsUpToItsSize) {
  Outbox o;
  o.box.push(1, record(kDay), kMorning);
  o.box.push(1, record(kDay), kMorning + 1);  // the same record again
  o.box.push(2, record(kDay), kMorning + 2);  // another network
  EXPECT_EQ(o.box.ring().size(), 2u);
  // Distinct days keep these from being merged, so 2 + kRing pushes overflow by two and the
  // entries of networks 1 and 2, pushed first, are the ones dropped.
  for (std::uint32_t i = 0; i < RouteOutbox::kRing; ++i) o.box.push(3, record(kDay - 1 - i), kMorning);
  ASSERT_EQ(o.box.ring().size(), RouteOutbox::kRing);
  EXPECT_EQ(o.box.ring().front().network, 3u) << "the oldest two went";
}

TEST(RouteOutbox, BatchWaitsForATokenThenGoesWithoutOne) {
  Outbox o;
  o.box.push(0xa1, record(kDay), kMorning);
  // Due at 300 s after the push, so 299 s is one millisecond early.
  o.box.poll(kMorning + 299000, o.host);
  EXPECT_TRUE(o.host.sent.empty()) << "records are not old enough";
  o.box.poll(kMorning + 300000, o.host);
  // When due, the outbox first asks the host for a token with one notice and holds the batch.
  EXPECT_TRUE(o.host.sent.empty());
  EXPECT_EQ(o.host.notices(kTokenWantedNotice).size(), 1u);
  o.box.poll(kMorning + 329999, o.host);
  EXPECT_TRUE(o.host.sent.empty());
  // Thirty seconds after asking, with no token handed in, the batch goes anyway without an
  // authorization header.
  o.box.poll(kMorning + 330000, o.host);
  ASSERT_TRUE(o.last());
  EXPECT_EQ(o.last()->path, "/v1/route/batch");
  EXPECT_EQ(o.last()->endpoint, client::endpoint::route_batch);
  EXPECT_FALSE(has_header(*o.last(), "authorization"));
  EXPECT_EQ(o.last()->body, R"({"v":1,"records":[{"d":19700,"road":"direct","fam":"v4","ech":"na","out":"works","bs":0,"dir":"unknown"}]})");
}

TEST(RouteOutbox, HandedInTokenAuthorisesTheBatchAfterHalfAnHour) {
  Outbox o;
  o.box.push(0xa1, record(kDay), kMorning);
  o.box.poll(kMorning + 400000, o.host);
  ASSERT_EQ(o.host.notices(kTokenWantedNotice).size(), 1u);
  // The second argument is the mint time in seconds, here 400 s after kMorning; the batch then
  // waits until 1800 s after that, so polling at 401 s sends nothing.
  o.box.hand_in(std::string("PrivateToken token=abc"), (kMorning + 400000) / 1000, kMorning + 401000, o.host);
  o.box.poll(kMorning + 401000, o.host);
  EXPECT_TRUE(o.host.sent.empty()) << "a token is spent no sooner than 30 minutes after it was minted";
  o.box.poll(kMorning + 400000 + 1800000, o.host);
  ASSERT_TRUE(o.last());
  EXPECT_TRUE(has_header(*o.last(), "authorization"));
}

TEST(RouteOutbox, AnswersDecideWhatStays) {
  // Per status: ring_after is what stays queued, counted says whether the upload shows in the
  // saved "up" pair, backs_off whether a retry is scheduled.
  struct Case {
    std::uint16_t status;
    std::size_t ring_after;
    bool counted;
    bool backs_off;
  };
  for (const auto& c : {Case{200, 0, true, false}, Case{409, 0, true, false}, Case{413, 0, false, false},
                        Case{400, 0, false, false}, Case{503, 1, false, true}, Case{429, 1, false, true}}) {
    SCOPED_TRACE(c.status);
    Outbox o;
    o.box.push(0xa1, record(kDay), kMorning);
    o.box.poll(kMorning + 300000, o.host);
    o.box.poll(kMorning + 330000, o.host);
    ASSERT_EQ(o.host.sent.size(), 1u);
    // The answer arrives 1 s after the batch left at 330 s.
    const auto at = kMorning + 331000;
    o.box.batch_answer(answer(o.host.sent.back().first, c.status), at, o.host);
    EXPECT_EQ(o.box.ring().size(), c.ring_after);
    // "up" holds the day and how many uploads counted on it; only 200 and 409 add one.
    EXPECT_EQ(o.box.write().find(R"("up":[19700,1])") != std::string::npos, c.counted) << o.box.write();
    if (c.backs_off) {
      o.box.poll(at + 59999, o.host);
      EXPECT_EQ(o.host.sent.size(), 1u) << "the first failure waits at least 60 s";
      // At 120 s the retry is due but first asks for a token, so the send only happens 30 s later
      // at 150 s.
      o.box.poll(at + 120000, o.host);  // due again; it waits for a token first
      o.box.poll(at + 150000, o.host);
      EXPECT_EQ(o.host.sent.size(), 2u) << "and less than 120 s";
    }
  }
}

TEST(RouteOutbox, DailyUploadLimitMovesTheNextBatchToTomorrow) {
  Outbox o;
  std::int64_t t = kMorning;
  for (int i = 0; i < 2; ++i) {
    // Casting i gives the two records different outcomes so they are not merged as duplicates.
    o.box.push(0xa1, record(kDay, static_cast<ReportOutcome>(i)), t);
    o.box.poll(t + 300000, o.host);
    o.box.poll(t + 330000, o.host);
    ASSERT_EQ(o.host.sent.size(), static_cast<std::size_t>(i + 1));
    o.box.batch_answer(answer(o.host.sent.back().first, 200), t + 331000, o.host);
    // Each round starts an hour later, keeping both uploads on kDay.
    t += 3600000;
  }
  o.box.push(0xa1, record(kDay, ReportOutcome::reset), t);
  // pick names the next batch without sending it, so due_at can be checked directly.
  const auto candidate = o.box.pick(o.host);
  ASSERT_TRUE(candidate);
  // After two counted uploads on kDay the next batch is held until the start of kDay + 1, 19701 *
  // 86400000 ms.
  EXPECT_EQ(o.box.due_at(*candidate, t), (kDay + 1) * kDayMs);
}

TEST(RouteOutbox, NetworkChangeCancelsTheBatchInFlight) {
  Outbox o;
  o.box.push(0xa1, record(kDay), kMorning);
  o.box.push(0xb2, record(kDay), kMorning);
  // Only the current network's record, 0xa1, goes in the batch.
  o.box.poll(kMorning + 300000, o.host);
  o.box.poll(kMorning + 330000, o.host);
  ASSERT_EQ(o.host.sent.size(), 1u);
  const auto id = o.host.sent.back().first;
  o.host.net = 0xb2;
  // The first poll after the network turns to 0xb2 cancels the request in flight by the id it was
  // sent with.
  o.box.poll(kMorning + 331000, o.host);
  ASSERT_EQ(o.host.cancelled.size(), 1u);
  EXPECT_EQ(o.host.cancelled[0], id);
  EXPECT_FALSE(o.box.batch_in_flight());
  // A network without a label gives no batch while another is current.
  o.box.batch_answer(answer(id, 200), kMorning + 332000, o.host);
  // The ring still holds both records, 0xa1's included.
  EXPECT_EQ(o.box.ring().size(), 2u) << "a late answer of the cancelled batch changes nothing";
  o.host.net = 0xc3;
  EXPECT_FALSE(o.box.pick(o.host));
  o.host.net = 0xa1;
  // The label goes to the network current at the call, so the host is switched back to 0xa1 first.
  o.box.set_label("DE", 3320, o.host);
  o.host.net = 0xc3;
  const auto labelled = o.box.pick(o.host);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->network, 0xa1u);
  // A labelled network's records are picked while 0xc3 is current and need no token.
  EXPECT_FALSE(labelled->needs_token);
  o.host.net = 0xa1;
  // Neither the label "XX" nor a zero number changes the stored label.
  o.box.set_label("XX", 3320, o.host);
  o.box.set_label("DE", 0, o.host);
  EXPECT_EQ(o.box.labels(), (std::vector<NetworkLabel>{{0xa1, "DE", 3320}}));
}

TEST(RouteOutbox, OldRecordsLeaveAndSavedFormIsSorted) {
  Outbox o;
  o.box.push(0xa1, record(kDay - 3), kMorning);
  o.box.push(0xa1, record(kDay - 2), kMorning);
  // At kDay the record from kDay - 3 is dropped while kDay - 2 stays.
  o.box.poll(kMorning, o.host);
  ASSERT_EQ(o.box.ring().size(), 1u);
  EXPECT_EQ(o.box.ring().front().record.d, kDay - 2);
  // A change leaves one persist action for kRouteOutboxSlot; a second take returns nothing until
  // the state changes again.
  auto persist = o.box.take_persist();
  ASSERT_TRUE(persist);
  EXPECT_EQ(persist->slot, kRouteOutboxSlot);
  EXPECT_TRUE(persist->discard);
  // Keys are written in sorted order and the network as 16 lower-case hex digits.
  EXPECT_TRUE(persist->text->starts_with(R"({"lab":[],"ring":[{"n":"00000000000000a1","r":{)")) << *persist->text;
  EXPECT_FALSE(o.box.take_persist());
  // Turning reports off empties the ring and leaves a persist action without text.
  o.box.set_enabled(false, o.host);
  persist = o.box.take_persist();
  ASSERT_TRUE(persist);
  EXPECT_FALSE(persist->text) << "switched off: the saved state goes";
  EXPECT_TRUE(o.box.ring().empty());
}

TEST(RouteOutbox, SavedStateComesBackWholeOrNotAtAll) {
  Outbox o;
  o.box.push(0xa1, record(kDay), kMorning);
  o.box.push(0xa1, record(kDay - 1, ReportOutcome::reset), kMorning);
  o.box.set_label("DE", 3320, o.host);
  const auto saved = o.box.write();
  RouteOutbox back(true);
  // A round trip through write and restore gives back the same text and leaves nothing to persist.
  ASSERT_TRUE(back.restore(saved, kMorning + 1000));
  EXPECT_EQ(back.write(), saved);
  EXPECT_FALSE(back.take_persist()) << "nothing new to write";

  // Returns saved with the first occurrence of from replaced; the check fails the test if from is
  // missing.
  auto with = [&](const std::string& from, const std::string& to) {
    auto text = saved;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each of the 257 records has its own id f0 to f256 so none merge; the ring is rejected only for
  // its length.
  std::string ring_257 = R"({"lab":[],"ring":[)";
  for (int i = 0; i <= 256; ++i)
    ring_257 += std::string(i ? "," : "") + R"({"n":"00000000000000a1","r":{"bs":0,"d":19700,"dir":"unknown","ech":"na","fam":"v4","out":"works","road":"front","id":"f)" +
                std::to_string(i) + R"("},"t":1})";
  ring_257 += R"(],"sum":[],"up":[0,0],"v":2,"wal":""})";
  struct Case {
    const char* what;
    std::string text;
    bool taken;
  };
  // A rejected text restores nothing at all: the ring stays empty rather than keeping the readable
  // part.
  const Case cases[] = {
      {"slot 1's version", with(R"("v":2)", R"("v":1)"), false},
      {"a seventh key", with(R"("v":2)", R"("v":2,"x":0)"), false},
      {"257 records", ring_257, false},
      {"bs of 8", with(R"("bs":0)", R"("bs":8)"), false},
      {"25 uploads a day", with(R"("up":[0,0])", R"("up":[20000,25])"), false},
      {"24 uploads a day", with(R"("up":[0,0])", R"("up":[20000,24])"), true},
      {"a label XX", with(R"("DE")", R"("XX")"), false},
      {"a wallet that is not JSON", with(R"("wal":"{)", R"("wal":"x{)"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteOutbox b(true);
    EXPECT_EQ(b.restore(c.text, kMorning), c.taken);
    EXPECT_EQ(b.ring().size(), c.taken ? 2u : 0u);
  }
  // Records older than two days are left out, the rest kept, and the state
  // is written again.
  RouteOutbox late(true);
  // Two days on, the record from kDay - 1 is three days old and is dropped, while kDay's stays.
  ASSERT_TRUE(late.restore(saved, kMorning + 2 * kDayMs));
  ASSERT_EQ(late.ring().size(), 1u);
  EXPECT_EQ(late.ring().front().record.d, kDay);
  // Because records were dropped, the state is marked to be written again.
  EXPECT_TRUE(late.take_persist());
}

// ---- support report ----

SupportReport report(std::uint64_t id = 7) {
  // Builds a report that accept takes: host index 3, POST to /v1/support/report, a tag header made
  // of the code, a dot and more, an extra Cookie header and a one-hour lifetime.
  SupportReport r;
  r.code = "R1";
  r.host = std::string(client::backend_hosts()[3].host);
  r.request = {"POST", "/v1/support/report", {{"X-QV-Report", "R1.abc"}, {"Cookie", "x"}}, "body",
               client::endpoint::support_report};
  r.report_id = id;
  r.lifetime_ms = 3600000;
  return r;
}

// Pairs each support result notice's value, the report id, with its first text, the result code.
std::vector<std::pair<std::uint64_t, std::string>> results(const FakeHost& host) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& n : host.notices(kSupportResultNotice)) out.emplace_back(n.value, n.texts.at(0));
  return out;
}

TEST(SupportOutbox, AcceptanceRules) {
  struct Case {
    const char* what;
    void (*change)(SupportReport&);
    bool accepted;
  };
  const Case cases[] = {
      {"as prepared", [](SupportReport&) {}, true},
      {"with a query", [](SupportReport& r) { r.request.path += "?x=1"; }, true},
      {"a longer path", [](SupportReport& r) { r.request.path += "s"; }, false},
      {"largest body", [](SupportReport& r) { r.request.body.assign(SupportOutbox::kMaxBody, 'a'); }, true},
      {"body too large", [](SupportReport& r) { r.request.body.assign(SupportOutbox::kMaxBody + 1, 'a'); }, false},
      {"tag without the dot", [](SupportReport& r) { r.request.headers[0].second = "R1"; }, false},
      {"no lifetime", [](SupportReport& r) { r.lifetime_ms = 0; }, false},
      {"another host", [](SupportReport& r) { r.host = std::string(client::backend_hosts()[0].host); }, false},
      {"GET", [](SupportReport& r) { r.request.method = "GET"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    HostBackoff backoff(true);
    SupportOutbox box;
    auto r = report();
    c.change(r);
    // Each accept gives exactly one result notice: "0" when queued, "2" when refused, and only a
    // queued report leaves the box non-empty.
    box.accept(r, 1000, backoff, host);
    ASSERT_EQ(results(host).size(), 1u);
    EXPECT_EQ(results(host)[0].second, c.accepted ? "0" : "2");
    EXPECT_EQ(box.empty(), !c.accepted);
  }
}

TEST(SupportOutbox, SendsRetriesAndEnds) {
  FakeHost host;
  HostBackoff backoff(true);
  SupportOutbox box;
  auto r = report();
  r.lifetime_ms = 5 * kDayMs;
  box.accept(r, 1000, backoff, host);
  // An accepted report is due at once, here at 1000.
  EXPECT_EQ(box.next_due(0), 1000);
  box.poll(1000, 0, host);
  ASSERT_EQ(host.sent.size(), 1u);
  // Only the tag header is sent, with its name lower-cased; Cookie is left out.
  EXPECT_EQ(host.sent[0].second.headers,
            (std::vector<std::pair<std::string, std::string>>{{"x-qv-report", "R1.abc"}}));
  const auto first = host.sent[0].first;

  // A 503 with Retry-After 600 waits at least that long.
  box.answer(answer(first, 503, "", {{"Retry-After", "600"}}), 2000, backoff, host.rng, host);
  EXPECT_EQ(box.attempts(), 1u);
  EXPECT_GE(*box.next_due(0), 2000 + 600000);
  // hurry makes the upload due at the given time despite the wait.
  box.hurry(3000);
  box.poll(3000, 0, host);
  ASSERT_EQ(host.sent.size(), 2u) << "the network came back: the upload goes at once";
  // A 403 that is not the backend's is retried; one with its error body ends it.
  box.answer(answer(host.sent[1].first, 403, "<html>"), 4000, backoff, host.rng, host);
  EXPECT_FALSE(box.empty());
  box.hurry(5000);
  box.poll(5000, 0, host);
  box.answer(answer(host.sent[2].first, 403, R"({"error":"refused"})"), 6000, backoff, host.rng, host);
  EXPECT_TRUE(box.empty());
  // Report 7 gave "0" on acceptance and "2" at its end.
  EXPECT_EQ(results(host), (std::vector<std::pair<std::uint64_t, std::string>>{{7, "0"}, {7, "2"}}));

  // A second report replaces the first in flight.
  box.accept(report(8), 7000, backoff, host);
  box.poll(7000, 0, host);
  const auto in_flight = host.sent.back().first;
  // Accepting report 9 cancels 8's request in flight and ends 8 with "2"; the 409 for 9 then gives
  // "1".
  box.accept(report(9), 8000, backoff, host);
  EXPECT_EQ(host.cancelled, std::vector<std::uint64_t>{in_flight});
  box.poll(8000, 0, host);
  box.answer(answer(host.sent.back().first, 409), 9000, backoff, host.rng, host);
  const auto all = results(host);
  EXPECT_EQ(std::vector(all.end() - 4, all.end()),
            (std::vector<std::pair<std::uint64_t, std::string>>{{8, "0"}, {8, "2"}, {9, "0"}, {9, "1"}}));
  // Every change was handed out for slot 1 with the discard flag, the last one empty.
  std::optional<PersistAction> last;
  for (const auto& e : host.effects)
    if (const auto* p = std::get_if<PersistAction>(&e)) last = *p;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->slot, kSupportOutboxSlot);
  EXPECT_TRUE(last->discard);
  EXPECT_FALSE(last->text);
}

TEST(SupportOutbox, LifetimeIsCutToThreeDaysAndMemoryOffHoldsAttempts) {
  FakeHost host;
  HostBackoff backoff(true);
  SupportOutbox box;
  auto r = report();
  r.lifetime_ms = 5 * kDayMs;
  // A five-day lifetime is cut to three days from acceptance, so at 3 * kDayMs the report ends
  // with "2".
  box.accept(r, 0, backoff, host);
  box.poll(0, 0, host);
  host.memory = false;
  // With memory off the send in flight is cancelled, no attempt is counted and the upload stays
  // due at 0.
  box.poll(1000, 0, host);
  EXPECT_EQ(host.cancelled.size(), 1u);
  EXPECT_EQ(box.attempts(), 0u);
  EXPECT_EQ(box.next_due(0), 0);
  box.poll(3 * kDayMs, 0, host);
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(results(host).back().second, "2");
}

TEST(SupportOutbox, SavedUploadComesBackUnderItsRules) {
  const std::int64_t now = 5000;
  // expires_at in the saved text is Unix time, so core time plus offset gives Unix milliseconds;
  // hour lies one hour after now.
  const std::int64_t offset = kMorning - now;  // Unix time minus core time
  auto text = [&](std::string path, std::string headers, std::size_t body, std::int64_t expires, std::string extra = "") {
    // The saved form has seven keys: v, code, expires_at, path, headers, body (base64) and
    // attempts.
    return R"({"v":1,"code":"R1","expires_at":)" + std::to_string(expires) + R"(,"path":")" + path +
           R"(","headers":)" + headers + R"(,"body":")" + core::base64_encode(core::as_bytes(std::string(body, 'a'))) +
           R"(","attempts":3)" + extra + "}";
  };
  const std::string tag = R"([["x-qv-report","R1.a"],["content-type","text/plain"]])";
  const std::int64_t hour = kMorning + 3600000;
  struct Case {
    const char* what;
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"as saved", text("/v1/support/report", tag, 10, hour), true},
      {"an eighth key", text("/v1/support/report", tag, 10, hour, R"(,"x":1)"), false},
      {"with a query", text("/v1/support/report?a=1", tag, 10, hour), true},
      {"a trailing slash", text("/v1/support/report/", tag, 10, hour), false},
      {"upper-case header name", text("/v1/support/report", R"([["X-QV-Report","R1.a"]])", 10, hour), false},
      {"tag without the dot", text("/v1/support/report", R"([["x-qv-report","R1"]])", 10, hour), false},
      {"largest body", text("/v1/support/report", tag, SupportOutbox::kMaxBody, hour), true},
      {"body too large", text("/v1/support/report", tag, SupportOutbox::kMaxBody + 1, hour), false},
      {"expired", text("/v1/support/report", tag, 10, kMorning), false},
  };
  // As with the ring, a rejected text leaves the box empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SupportOutbox box;
    EXPECT_EQ(box.restore(c.text, now, offset), c.taken);
    EXPECT_EQ(box.empty(), !c.taken);
  }

  // Ten days become three; the restored upload goes at once, keeps its
  // attempts, and ends without a notice: nobody waits for it.
  FakeHost host;
  HostBackoff backoff(true);
  SupportOutbox box;
  // A ten-day expiry is cut to three days from now, and the saved attempt count of 3 is kept.
  ASSERT_TRUE(box.restore(text("/v1/support/report", tag, 10, kMorning + 10 * kDayMs), now, offset));
  EXPECT_EQ(box.attempts(), 3u);
  // One millisecond before the cut the restored upload is still due and goes at once.
  box.poll(now + 3 * kDayMs - 1, 0, host);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].second.body, std::string(10, 'a'));
  box.answer(answer(host.sent[0].first, 200), now + 3 * kDayMs - 1, backoff, host.rng, host);
  EXPECT_TRUE(box.empty());
  // A restored upload ends without any result notice.
  EXPECT_TRUE(results(host).empty());
  SupportOutbox expiring;
  ASSERT_TRUE(expiring.restore(text("/v1/support/report", tag, 10, kMorning + 10 * kDayMs), now, offset));
  // At exactly three days the restored upload expires and the box empties.
  expiring.poll(now + 3 * kDayMs, 0, host);
  EXPECT_TRUE(expiring.empty());
}

}  // namespace
}  // namespace qorv::access
