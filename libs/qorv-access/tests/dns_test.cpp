// The engine's name resolution without I/O: questions and the checks of
// their answers, the system policy's files, DNS-over-HTTPS lane lists, the
// resolve state, the answer cache and lane memory, and the attempt order
// of a resolve-and-connect race.
#include <arpa/inet.h>

#include "dns_support.hpp"
#include "qorv-access/core.hpp"
#include "qorv-access/dns/lanes.hpp"
#include "qorv-access/dns/memory.hpp"
#include "qorv-access/dns/race.hpp"
#include "qorv-access/dns/resolve_state.hpp"
#include "qorv-access/dns/system_policy.hpp"

namespace qorv::access::dns::test {
namespace {

// Reports a parse failure through EXPECT and returns a default address, so the test goes on.
core::IpAddress ip(std::string_view text) {
  auto a = core::IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : core::IpAddress{};
}

std::vector<std::string> texts(const std::vector<core::IpAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

TEST(DnsQuery, EncodesOneQuestionAndRefusesBadNames) {
  // The query keeps the name's case but drops its trailing dot. The header holds id 0xBEEF, the
  // recursion-desired flag, and one question, followed by type 28 and class 1.
  auto q = encode_query("Api.Example.test.", kTypeAaaa, 0xBEEF);
  ASSERT_TRUE(q);
  Bytes want = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  put_name(want, "Api.Example.test");
  want.insert(want.end(), {0, 28, 0, 1});
  EXPECT_EQ(*q, want);
  const std::string long_label(64, 'a');
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(50, 'b') + ".";
  long_name += "cc";  // 5 * 51 + 3 + 1 = 259 encoded bytes
  // The refused names are: empty, root only, an empty label, a 64-byte label, non-ASCII, and a
  // name over the 255-byte encoded limit.
  for (std::string bad : {std::string(""), std::string("."), "a.." + std::string("b"), long_label + ".test",
                          std::string("caf\xc3\xa9.test"), long_name})
    EXPECT_FALSE(encode_query(bad, kTypeA, 1)) << bad;
  // The query is written as base64url with no padding: bytes 0xFB 0xFF become "-_8".
  EXPECT_EQ(doh_request_path("/dns-query", Bytes{0xfb, 0xff}), "/dns-query?dns=-_8");
}

TEST(DnsAnswer, ChecksEveryMend) {
  const Bytes v4 = {198, 18, 0, 7};
  const std::string name = "api.example.test";
  struct Case {
    const char* what;
    Bytes message;
    std::uint16_t id;
    std::uint16_t type;
    std::optional<AnswerError> error;
    std::vector<std::string> addresses;
  };
  // One record over the reader's limit of 64.
  std::vector<Record> sixty_five(65, Record{"@", kTypeA, 60, v4});
  // Dropping the final byte leaves the last record shorter than its stated length.
  Bytes cut = answer(name, kTypeA, {{"@", kTypeA, 60, v4}});
  cut.pop_back();
  const Case cases[] = {
      {"plain A", answer(name, kTypeA, {{"@", kTypeA, 60, v4}}), 0, kTypeA, {}, {"198.18.0.7"}},
      {"CNAME chain, unrelated owner ignored",
       answer(name, kTypeA,
              {{"@", 5, 60, wire_name("edge.cdn.test")},
               {"other.test", kTypeA, 60, {198, 18, 0, 9}},
               {"edge.cdn.test", kTypeA, 60, v4}}),
       0, kTypeA, {}, {"198.18.0.7"}},
      {"record of another class", answer(name, kTypeA, {{"@", kTypeA, 60, v4, 3}}), 0, kTypeA, {}, {}},
      {"five-byte A record skipped", answer(name, kTypeA, {{"@", kTypeA, 60, {1, 2, 3, 4, 5}}}), 0, kTypeA, {}, {}},
      {"A record in an AAAA answer", answer(name, kTypeAaaa, {{"@", kTypeA, 60, v4}}), 0, kTypeAaaa, {}, {}},
      {"upper-case owner and question", answer("API.Example.TEST", kTypeA, {{"Api.EXAMPLE.test", kTypeA, 60, v4}}), 0,
       kTypeA, {}, {"198.18.0.7"}},
      {"id mismatch", answer(name, kTypeA, {{"@", kTypeA, 60, v4}}, 0x8180, 7), 8, kTypeA, AnswerError::wrong_id, {}},
      {"QR clear", answer(name, kTypeA, {{"@", kTypeA, 60, v4}}, 0x0180), 0, kTypeA, AnswerError::not_a_response, {}},
      {"TC set", answer(name, kTypeA, {{"@", kTypeA, 60, v4}}, 0x8380), 0, kTypeA, AnswerError::truncated, {}},
      {"NXDOMAIN", answer(name, kTypeA, {}, 0x8183), 0, kTypeA, AnswerError::rcode, {}},
      {"another name", answer("api.example.tes", kTypeA, {{"@", kTypeA, 60, v4}}), 0, kTypeA,
       AnswerError::question_mismatch, {}},
      {"another type", answer(name, kTypeAaaa, {}), 0, kTypeA, AnswerError::question_mismatch, {}},
      {"65 records", answer(name, kTypeA, sixty_five), 0, kTypeA, AnswerError::too_many_records, {}},
      {"cut in a record", cut, 0, kTypeA, AnswerError::malformed, {}},
  };
  // A case with an error expects exactly that error. Any other case expects exactly the listed
  // addresses, in order.
  for (const auto& c : cases) {
    auto got = read_answer(c.message, c.id, name, c.type);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().error, *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << to_string(got.error().error);
    std::vector<std::string> addresses;
    for (const auto& a : *got) addresses.push_back(a.address.to_string());
    EXPECT_EQ(addresses, c.addresses) << c.what;
  }
  // The failure carries the response code from the flags' low four bits: 0x8185 gives 5.
  EXPECT_EQ(read_answer(answer(name, kTypeA, {}, 0x8185), 0, name, kTypeA).error(), (AnswerFailure{AnswerError::rcode, 5}));
}

TEST(DnsAnswer, PointerLimitAndNonAsciiNames) {
  // A CNAME target that reaches its name through nine pointers.
  Bytes m = answer("a.test", kTypeA, {});
  // The message was built with no records, so the answer count's low byte is set to 1 for the
  // record appended below.
  m[7] = 1;
  const std::size_t chain = m.size();
  m.insert(m.end(), {1, 'x', 0});
  for (int i = 0; i < 9; ++i) {
    // The first y label points at the x label, and each later one points at the y entry added just
    // before it (four bytes back from the end).
    const std::size_t prev = i == 0 ? chain : m.size() - 4;
    m.insert(m.end(), {1, 'y', static_cast<std::uint8_t>(0xC0 | prev >> 8), static_cast<std::uint8_t>(prev)});
  }
  const std::size_t last = m.size() - 4;
  // A CNAME record that is owned by the question name (offset 12). Its 2-byte data is a pointer to
  // the last y entry.
  m.insert(m.end(), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, static_cast<std::uint8_t>(0xC0 | last >> 8),
                     static_cast<std::uint8_t>(last)});
  EXPECT_EQ(read_answer(m, 0, "a.test", kTypeA).error().error, AnswerError::malformed);
  // A record owner with non-ASCII bytes makes the whole answer malformed, not just that record.
  Bytes high = answer("a.test", kTypeA, {{"\xc3\xa9.test", kTypeA, 60, {198, 18, 0, 1}}});
  EXPECT_EQ(read_answer(high, 0, "a.test", kTypeA).error().error, AnswerError::malformed);
}

// Names are taken while their text stays under 256 bytes: 255 is read
// (the wire's own limit of 255 bytes with length bytes would refuse it).
TEST(DnsAnswer, NamesUpTo255BytesOfText) {
  const std::string label(63, 'n');
  const std::string longest = label + "." + label + "." + label + "." + label;  // 255 bytes
  const std::string past = label + "." + label + "." + label + "." + std::string(62, 'n') + ".x";  // 256
  ASSERT_EQ(longest.size(), 255u);
  ASSERT_EQ(past.size(), 256u);
  const Bytes v4 = {198, 18, 0, 3};
  auto got = read_answer(answer(longest, kTypeA, {{"@", kTypeA, 60, v4}}), 0, longest, kTypeA);
  ASSERT_TRUE(got) << to_string(got.error().error);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().address.to_string(), "198.18.0.3");
  // The same length reached through a CNAME target.
  auto chained = read_answer(answer("a.test", kTypeA, {{"@", 5, 60, wire_name(longest)}, {longest, kTypeA, 60, v4}}),
                             0, "a.test", kTypeA);
  ASSERT_TRUE(chained) << to_string(chained.error().error);
  EXPECT_EQ(chained->size(), 1u);
  EXPECT_EQ(read_answer(answer(past, kTypeA, {{"@", kTypeA, 60, v4}}), 0, past, kTypeA).error().error,
            AnswerError::malformed);
}

// Seed 1 and 20 000 rounds keep the default run short.
TEST(DnsAnswerMutation, Short) { run_answer_mutations(1, 20000); }

TEST(SystemPolicy, HostsFileAndNameservers) {
  // Lookup ignores case and the queried name's trailing dot. It skips comments and lines with no
  // address, accepts CRLF and tabs, and includes IPv6 entries.
  const char* hosts = "# local\n192.0.2.5 Example.test alias\r\n192.0.2.6\texample.test # note\nnot-an-ip example.test\n"
                      "192.0.2.7 other.test\n::1 example.test\n";
  EXPECT_EQ(texts(hosts_lookup(hosts, "example.test.")),
            (std::vector<std::string>{"192.0.2.5", "192.0.2.6", "::1"}));
  EXPECT_TRUE(hosts_lookup(hosts, "example").empty());

  // As the expected list shows, the scoped link-local address is left out and a repeated server is
  // kept twice.
  EXPECT_EQ(texts(read_nameservers("nameserver 192.0.2.1 # home\nnameserver192.0.2.2\n  nameserver  ::1  \n"
                                   "nameserver fe80::1%eth0\nsearch x\nnameserver 192.0.2.2\n")),
            (std::vector<std::string>{"192.0.2.2", "::1", "192.0.2.2"}));

  struct Case {
    const char* resolv;
    std::optional<std::string_view> upstream;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nameserver 127.0.0.53\n", "nameserver 100.64.0.2\nnameserver 192.0.2.1\n", {"192.0.2.1"}},
      {"nameserver 127.0.0.53\n", "nameserver 100.64.0.2\nnameserver fd32:8e7a:a6e0::1\n", {"127.0.0.53"}},
      {"nameserver 127.0.0.53\n", std::nullopt, {"127.0.0.53"}},
      {"nameserver 127.0.0.53\nnameserver 192.0.2.9\n", "nameserver 192.0.2.1\n", {"127.0.0.53", "192.0.2.9"}},
  };
  for (const auto& c : cases) {
    auto got = choose_nameservers(c.resolv, c.upstream);
    ASSERT_TRUE(got) << c.resolv;
    EXPECT_EQ(texts(*got), c.want) << c.resolv;
  }
  EXPECT_EQ(choose_nameservers("search x\n", std::nullopt).error(), NameserverError::none_configured);
}

TEST(DohLanes, ListFromTableRowsAndMemory) {
  BuiltinLanes builtin;
  for (int i = 1; i <= 9; ++i)
    builtin.lanes.push_back({"/dns-query", i > 6 ? std::optional<std::string>("p" + std::to_string(i - 6) + ".test")
                                                 : std::nullopt,
                             443, ip("203.0.113." + std::to_string(i))});
  builtin.hosts = {"p1.test", "p2.test", "p3.test"};
  std::vector<ResolverHints::Row> rows = {
      {"P1.TEST.", {"198.51.100.1"}, "/q", {}, false},
      {"dz.test", {"198.51.100.2"}, "/q", {"DE"}, false},
      {"ip.test", {"198.51.100.3", "203.0.113.1"}, "/r", {"us", "fr"}, true},
      {"many.test", {"198.51.100.4", "198.51.100.5", "198.51.100.6", "198.51.100.7"}, "/m", {}, false},
  };
  auto lanes = build_doh_lanes(builtin, rows, "FR", std::nullopt);
  ASSERT_EQ(lanes.size(), 12u);
  EXPECT_EQ(lanes[9].address.to_string(), "198.51.100.3");
  EXPECT_FALSE(lanes[9].tls_name);  // certificate checked against the address
  EXPECT_EQ(lanes[9].path, "/r");
  EXPECT_EQ(lanes[10].address.to_string(), "198.51.100.4");
  EXPECT_EQ(lanes[10].tls_name, "many.test");
  EXPECT_EQ(lanes[11].address.to_string(), "198.51.100.5");  // the list stops at 12

  // The remembered lane's address moves to the front. The rest keep their built-in order.
  auto remembered = build_doh_lanes(builtin, {}, "FR", ip("203.0.113.5"));
  std::vector<std::string> order;
  // Cutting the first ten characters leaves the last octet of each 203.0.113.x address.
  for (const auto& l : remembered) order.push_back(l.address.to_string().substr(10));
  EXPECT_EQ(order, (std::vector<std::string>{"5", "1", "2", "3", "4", "6", "7", "8", "9"}));
}

// A host outside the backend's domains: with no known addresses every
// public address is doubtful, and a system answer is held back when the
// host failed on this network.
constexpr std::string_view kHost = "svc.example.test";

struct Poller {
  ResolveState& state;
  // Polls until the state asks to be woken or reports done. The cap of 50 steps keeps a state that
  // never waits from looping forever.
  std::vector<ResolveStep> until_wait(std::int64_t now) {
    std::vector<ResolveStep> steps;
    for (int i = 0; i < 50; ++i) {
      steps.push_back(state.poll(now));
      if (std::holds_alternative<WakeAt>(steps.back()) || std::holds_alternative<ResolveDone>(steps.back())) break;
    }
    return steps;
  }
};

std::vector<std::size_t> started(const std::vector<ResolveStep>& steps) {
  std::vector<std::size_t> out;
  for (const auto& s : steps)
    if (const auto* l = std::get_if<StartLane>(&s)) out.push_back(l->lane);
  return out;
}

std::vector<std::string> handed(const std::vector<ResolveStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps)
    if (const auto* h = std::get_if<HandOut>(&s))
      for (const auto& a : h->addresses) out.push_back(a.to_string());
  return out;
}

TEST(ResolveState, PoisonedSystemAnswerTurnsLanesOnAndLaneAnswerIsUsed) {
  // No known or cached addresses. The later tests change the final three flags to switch on the
  // memo lane, the held system answer, and restrained mode.
  ResolveState s({std::string(kHost), {}, {}, 3, false, false, false}, 0);
  Poller p{s};
  // With no system answer yet, the first wake is at 400 ms, when a hedge lane would start.
  EXPECT_EQ(std::get<WakeAt>(p.until_wait(0).back()).at, 400);
  // A private address for a host outside the backend's domains counts as poison. It starts lane 0
  // at once, and none of it is handed out.
  s.add_system_answer(std::vector<core::IpAddress>{ip("10.0.0.1")});
  auto steps = p.until_wait(10);
  EXPECT_EQ(s.reason(), LaneReason::poison);
  EXPECT_EQ(started(steps), std::vector<std::size_t>{0});
  EXPECT_TRUE(handed(steps).empty());
  // The second lane 250 ms later; never more than two at once.
  EXPECT_EQ(started(p.until_wait(260)), std::vector<std::size_t>{1});
  EXPECT_TRUE(started(p.until_wait(600)).empty());
  EXPECT_EQ(s.add_lane_answer(1, std::vector<core::IpAddress>{ip("198.18.0.5"), ip("10.0.0.2")}, 700),
            LaneAnswerOutcome::winner);
  EXPECT_EQ(handed(p.until_wait(700)), std::vector<std::string>{"198.18.0.5"});
  EXPECT_FALSE(s.spent(700));  // lane 0 may still give more
  EXPECT_EQ(s.add_lane_answer(0, std::vector<core::IpAddress>{ip("198.18.0.6")}, 800), LaneAnswerOutcome::done);
  EXPECT_EQ(handed(p.until_wait(800)), std::vector<std::string>{"198.18.0.6"});
  // Everything went out and nothing runs: once these fail, the race is over
  // although the state never reports Done.
  EXPECT_TRUE(s.spent(800));
  // Late or repeated answers are ignored; addresses never go out twice.
  EXPECT_EQ(s.add_lane_answer(0, std::vector<core::IpAddress>{ip("198.18.0.7")}, 900), LaneAnswerOutcome::ignored);
}

TEST(ResolveState, HeldSystemAnswerGoesOutWhenLanesFinish) {
  ResolveState s({std::string(kHost), {}, {}, 1, false, true, false}, 0);
  Poller p{s};
  s.add_system_answer(std::vector<core::IpAddress>{ip("198.18.0.1")});  // doubtful, but the host failed here before
  auto steps = p.until_wait(5);
  EXPECT_EQ(s.reason(), LaneReason::unvouched);
  EXPECT_EQ(started(steps), std::vector<std::size_t>{0});
  EXPECT_TRUE(handed(steps).empty());
  // The held answer waits for the lanes' deadline, 3000 ms after the 5 ms start, and goes out when
  // that passes.
  EXPECT_EQ(std::get<WakeAt>(steps.back()).at, 3005);  // the lanes' deadline
  EXPECT_EQ(handed(p.until_wait(3005)), std::vector<std::string>{"198.18.0.1"});
  // A lane answer after the deadline is ignored.
  EXPECT_EQ(s.add_lane_answer(0, std::vector<core::IpAddress>{ip("198.18.0.2")}, 3006), LaneAnswerOutcome::ignored);
}

TEST(ResolveState, HedgeAndSilentSystem) {
  ResolveState s({std::string(kHost), {}, {}, 4, false, false, false}, 0);
  Poller p{s};
  EXPECT_TRUE(started(p.until_wait(399)).empty());
  // No system answer by 400 ms starts lane 0 as a hedge. Lane 1 follows 250 ms later, at 650.
  EXPECT_EQ(started(p.until_wait(400)), std::vector<std::size_t>{0});
  EXPECT_EQ(s.reason(), LaneReason::hedge);
  EXPECT_EQ(std::get<WakeAt>(p.until_wait(400).back()).at, 650);
  EXPECT_EQ(started(p.until_wait(650)), std::vector<std::size_t>{1});
  s.add_lane_answer(0, std::nullopt, 700);  // nothing: the next lane may start at once
  EXPECT_EQ(started(p.until_wait(700)), std::vector<std::size_t>{2});
  // The system silent for 2 s counts as empty; nothing after the lanes' deadline (3400).
  p.until_wait(2000);
  // The lanes' deadline is 3000 ms after the first lane started (400 + 3000), so no lane starts
  // there.
  EXPECT_TRUE(started(p.until_wait(3400)).empty());
  // The last running lane comes back empty, so the state reports done.
  s.add_lane_answer(1, std::nullopt, 3401);
  auto last = p.until_wait(3500);
  EXPECT_TRUE(std::holds_alternative<ResolveDone>(last.back()));
}

TEST(ResolveState, RestrainedRunsOneLaneWithoutHedge) {
  ResolveState s({std::string(kHost), {}, {}, 3, false, false, true}, 0);
  Poller p{s};
  // Restrained mode starts no hedge while the system is silent. Only an empty system answer starts
  // a lane, and no second lane follows 300 ms later.
  EXPECT_TRUE(started(p.until_wait(1000)).empty());
  s.add_system_answer(std::nullopt);
  EXPECT_EQ(started(p.until_wait(1000)), std::vector<std::size_t>{0});
  EXPECT_EQ(s.reason(), LaneReason::empty);
  EXPECT_TRUE(started(p.until_wait(1300)).empty());
}

TEST(ResolveState, CachedAddressesWaitForTheSystemAndMemoLaneLeads) {
  {
    ResolveState s({std::string(kHost), {}, {ip("198.18.1.1")}, 2, false, false, false}, 0);
    Poller p{s};
    // Cached addresses wait 50 ms for the system answer before they go out.
    EXPECT_TRUE(handed(p.until_wait(49)).empty());
    EXPECT_EQ(handed(p.until_wait(50)), std::vector<std::string>{"198.18.1.1"});
  }
  {
    ResolveState s({std::string(kHost), {}, {ip("198.18.1.1")}, 2, false, false, false}, 0);
    Poller p{s};
    s.add_system_answer(std::vector<core::IpAddress>{});  // empty: cached ones go at once
    EXPECT_EQ(handed(p.until_wait(1)), std::vector<std::string>{"198.18.1.1"});
  }
  {
    ResolveState s({std::string(kHost), {}, {}, 2, true, false, false}, 0);
    Poller p{s};
    EXPECT_EQ(started(p.until_wait(0)), std::vector<std::size_t>{0});
    EXPECT_EQ(s.reason(), LaneReason::memo);
  }
  {
    // Known addresses win over the remembered lane.
    ResolveState s({std::string(kHost), {ip("198.18.2.1")}, {}, 2, true, false, false}, 0);
    Poller p{s};
    auto steps = p.until_wait(0);
    EXPECT_TRUE(started(steps).empty());
    EXPECT_EQ(handed(steps), std::vector<std::string>{"198.18.2.1"});
  }
}

TEST(AnswerCache, TtlBoundsEvictionAndGenerations) {
  DnsAnswerCache cache;
  const std::vector<core::IpAddress> none;
  cache.store("a.test", std::vector<TtlAddress>{{30, ip("198.18.0.1")}, {300, ip("10.0.0.1")}}, none, 1, 0);
  EXPECT_EQ(texts(*cache.lookup("a.test", 1, 59999)), std::vector<std::string>{"198.18.0.1"});
  EXPECT_FALSE(cache.lookup("a.test", 1, 60000));
  cache.store("b.test", std::vector<TtlAddress>{{86400, ip("198.18.0.2")}}, none, 1, 0);
  // A TTL of one day is capped at 3 600 000 ms.
  EXPECT_TRUE(cache.lookup("b.test", 1, 3599999));
  EXPECT_FALSE(cache.lookup("b.test", 1, 3600000));
  // The cache holds at most 64 hosts and drops the oldest first.
  for (int i = 0; i < 64; ++i) cache.store("h" + std::to_string(i), std::vector<TtlAddress>{}, none, 1, 0);
  EXPECT_FALSE(cache.lookup("b.test", 1, 0));  // the oldest went when the 65th host came
  EXPECT_TRUE(cache.lookup("h0", 1, 0));
  cache.store("h0", std::vector<TtlAddress>{}, none, 1, 0);  // replaced and moved to the newest place
  cache.store("x", std::vector<TtlAddress>{}, none, 1, 0);
  EXPECT_TRUE(cache.lookup("h0", 1, 0));
  EXPECT_FALSE(cache.lookup("h1", 1, 0));
  // Asking with another generation empties the whole cache, not just that host.
  EXPECT_FALSE(cache.lookup("h2", 2, 0));  // another generation: emptied
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LaneMemory, KeysClassesAndAges) {
  LaneMemory memory;
  EXPECT_EQ(memory.entry(0), nullptr);
  memory.network_changed("wifi-a", kRestrainedNetworkClass);
  auto* a = memory.entry(0);
  ASSERT_NE(a, nullptr);
  // An entry is keyed by the FNV-1a hash of the network's name. A network without a name has no
  // entry.
  EXPECT_EQ(a->key, fnv1a64("wifi-a"));
  EXPECT_EQ(memory.network_class(), kRestrainedNetworkClass);
  a->lane_ok = true;
  memory.network_changed(std::nullopt, 0);
  EXPECT_EQ(memory.entry(1), nullptr);
  // Eight more networks after wifi-a. The ninth distinct network pushes wifi-a out, so it comes
  // back with lane_ok cleared.
  for (int i = 0; i < 8; ++i) {
    memory.network_changed("net" + std::to_string(i), 0);
    memory.entry(2 + i);
  }
  memory.network_changed("wifi-a", 0);
  EXPECT_FALSE(memory.entry(20)->lane_ok);  // the ninth network evicted it
  memory.network_changed("net7", 0);
  memory.entry(9 + LaneMemory::kUnusedMs - 1);
  memory.network_changed("wifi-a", 0);
  // Entries that go unused for kUnusedMs count as aged; net7 was touched after wifi-a and is still
  // found.
  memory.entry(20 + LaneMemory::kUnusedMs);  // net1 .. net6 unused for 7 days
  memory.network_changed("net7", 0);
  EXPECT_EQ(memory.entry(20 + LaneMemory::kUnusedMs)->last_used, 20 + LaneMemory::kUnusedMs);
  memory.set_allowed(false);
  // Turning memory off also turns hedging off.
  EXPECT_TRUE(memory.hedge_off());
}

TEST(ConnectRace, Ipv6FirstAndStagger) {
  const std::vector<std::string> batch = {"4a", "4b", "6a"};
  // IPv6 goes first, then the families alternate while both last. Whatever is left over keeps its
  // order.
  EXPECT_EQ(ipv6_first(batch, [](const std::string& s) { return s[0] == '6'; }),
            (std::vector<std::string>{"6a", "4a", "4b"}));
  EXPECT_EQ(ipv6_first(std::vector<std::string>{"4a", "6a", "4b", "6b", "6c"},
                       [](const std::string& s) { return s[0] == '6'; }),
            (std::vector<std::string>{"6a", "4a", "6b", "4b", "6c"}));

  AttemptSchedule hanging;
  ASSERT_TRUE(hanging.may_start(0, true));
  hanging.started(0);
  // While an attempt is still pending, the next one waits 250 ms.
  EXPECT_FALSE(hanging.may_start(249, true));
  EXPECT_TRUE(hanging.may_start(250, true));

  AttemptSchedule refused;
  refused.started(0);
  // A quick refusal frees the slot at once.
  refused.failed(true);  // refused after 10 ms: the next goes at once
  EXPECT_TRUE(refused.may_start(10, true));
  // The failure summary reports refused, or failed when the flag is set, and no_address when
  // nothing was ever started.
  EXPECT_EQ(refused.failure(false), ConnectFailure::refused);
  EXPECT_EQ(refused.failure(true), ConnectFailure::failed);
  EXPECT_EQ(AttemptSchedule{}.failure(false), ConnectFailure::no_address);
}

}  // namespace
}  // namespace qorv::access::dns::test
