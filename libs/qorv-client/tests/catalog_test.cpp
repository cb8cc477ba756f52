/*
 * Tests the catalogue readers: read_catalog for the whole document, the per-record readers it
 * applies to list and map elements, host-name and fronting checks, the report-policy reader, and
 * read_dns_keys, which reads the same text more leniently. Faults at the top level (bad JSON,
 * missing or mistyped required fields, repeated keys, wrong container types, too deep nesting)
 * reject the whole document. An element that fails its own reader is dropped while the rest is
 * kept. Unknown keys are skipped, and some string lists keep their strings and drop other entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "qorv-client/catalog.hpp"
#include "qorv-client/report.hpp"
#include "qorv-core/build_config.hpp"
#include "test_keys.hpp"

using namespace qorv::client;
using qorv::core::Json;

namespace {

// A catalogue with the two required fields and one more member.
std::string with(const std::string& member) { return R"({"generated_at":1,"expires_at":2,)" + member + "}"; }

// The object is one level and adds levels - 1 brackets, so nested(128) is 128 levels deep
// (refused) and nested(127) is 127 (accepted).
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels - 1; ++i) s += "[";
  for (int i = 0; i < levels - 1; ++i) s += "]";
  return R"({"generated_at":1,"expires_at":2,"x":)" + s + "}";
}

// Parses text into a Json value for the record readers, which take parsed input rather than a
// string.
Json j(const char* text) { return Json::parse(text); }

}  // namespace

// Only generated_at and expires_at are required; every list and map starts empty, ech is absent,
// and the report policy takes its defaults.
TEST(CatalogReader, MinimalDocumentTakesDefaults) {
  auto c = read_catalog(R"({"generated_at":1,"expires_at":2})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->generated_at, 1);
  EXPECT_EQ(c->expires_at, 2);
  EXPECT_TRUE(c->locations.empty() && c->epochs.empty() && c->relays.empty() && c->fronts.empty());
  EXPECT_TRUE(c->markets.empty() && c->engine_hold.empty() && c->ech_hostile.empty() && c->ech_extra.empty());
  EXPECT_FALSE(c->ech);
  EXPECT_EQ(c->report_policy, ReportPolicy{});
}

TEST(CatalogReader, TopLevelFaultsRejectTheWholeDocument) {
  // Among the faults: 2.0 is refused although integral, 9223372036854775808 is one past the int64
  // maximum, text after the object is refused, repeated top-level keys are refused, and a null or
  // wrongly shaped list or map (markets must be an object) rejects the document.
  const std::string faults[] = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"generated_at":1})",
      R"({"generated_at":1,"expires_at":2.0})",
      R"({"generated_at":1,"expires_at":"2"})",
      R"({"generated_at":1,"expires_at":9223372036854775808})",
      R"({"generated_at":1,"expires_at":2}x)",
      R"({"generated_at":1,"expires_at":2} {})",
      R"({"generated_at":1,"expires_at":2,"expires_at":3})",
      with(R"("locations":[],"locations":[])"),
      with(R"("locations":null)"),
      with(R"("relays":{})"),
      with(R"("epochs":7)"),
      with(R"("markets":[])"),
      with(R"("markets":null)"),
      with(R"("ech":5)"),
      with(R"("ech_hostile":{})"),
      with(R"("engine_hold":null)"),
      with(R"("unknown":[1,2,)"),
      with("\"bad_utf8\":\"\xff\""),
      nested(128),
  };
  for (const auto& doc : faults) EXPECT_FALSE(read_catalog(doc)) << doc;
}

TEST(CatalogReader, LenientMembersAndSkippedKeys) {
  // 127 levels is the deepest that reads; trailing whitespace and a newline after the object are
  // allowed.
  EXPECT_TRUE(read_catalog(nested(127)));
  EXPECT_TRUE(read_catalog(R"({"generated_at":1,"expires_at":2}  
  )"));
  // Unknown keys, even repeated and large, are skipped.
  auto c = read_catalog(with(R"("addrs":{"a":[1,{"b":[2]}]},"addrs":5,"resolvers":[{"host":"x"}],"ech":null)"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ech);
  // ech_extra given as an object is left empty rather than failing, whereas ech_hostile as an
  // object rejects the document; engine_hold drops 1 and null and keeps the strings in order.
  c = read_catalog(with(R"("ech_extra":{"a":1},"engine_hold":["a",1,null,"b"],"ech_hostile":[],"ech":"AAAA")"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ech_extra.empty());
  EXPECT_EQ(c->engine_hold, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->ech, "AAAA");
  // Non-strings in ech_extra are dropped, and a report_policy that is a string gives the defaults.
  c = read_catalog(with(R"("ech_extra":["report",3,"route"],"report_policy":"fast")"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ech_extra, (std::vector<std::string>{"report", "route"}));
  EXPECT_EQ(c->report_policy, ReportPolicy{});
}

TEST(CatalogReader, NestingInsideListElementsCountsTowardsTheLimit) {
  // Adds levels - 2 brackets inside the locations list; with the object and the list that makes
  // levels in all, so 127 reads and 128 rejects the whole document.
  auto in_list = [](int levels) {
    std::string s;
    for (int i = 0; i < levels - 2; ++i) s += "[";
    for (int i = 0; i < levels - 2; ++i) s += "]";
    return with(R"("locations":[)" + s + R"(,{"id":"a","status":"b","tags":["x"]}])");
  };
  auto c = read_catalog(in_list(127));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->locations.size(), 1u);
  EXPECT_EQ(c->locations[0].tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(read_catalog(in_list(128)));
}

// The value 1 and the element without id and status are dropped; the second id "a" is kept, so ids
// are not de-duplicated, leaving three locations.
TEST(CatalogReader, ListElementsThatDoNotReadAreDropped) {
  auto c = read_catalog(with(
      R"("locations":[1,{"id":"a","status":"live"},{"city":"x"},{"id":"b","status":"s","id":"b2"},{"id":"a","status":"dup"}],)"
      R"("markets":{"DE":{"hops":2},"FR":3,"US":{},"US":{"hops":3}},)"
      R"("epochs":[{"id":"e1","spki":"k","started_at":1,"expires_at":2,"extra":true},{"id":"e2","started_at":1,"expires_at":2}],)"
      R"("report_keys":[{"id":"r","spki":"k","started_at":10,"expires_at":5}, null])"));
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->locations.size(), 3u);
  EXPECT_EQ(c->locations[0].id, "a");
  EXPECT_EQ(c->locations[1].id, "b2");  // a repeated key inside an element keeps its last value
  EXPECT_EQ(c->locations[2].status, "dup");
  // FR is not an object and is dropped; the repeated key US keeps its last value, unlike repeated
  // keys at the top level.
  ASSERT_EQ(c->markets.size(), 2u);
  EXPECT_EQ(c->markets.at("DE").hops, 2);
  EXPECT_EQ(c->markets.at("US").hops, 3);
  // e2 lacks spki and is dropped; the extra member on e1 is ignored.
  ASSERT_EQ(c->epochs.size(), 1u);
  EXPECT_EQ(c->epochs[0].id, "e1");
  // A report key is kept though it starts at 10 and expires at 5, so no order check applies; the
  // null entry is dropped.
  ASSERT_EQ(c->report_keys.size(), 1u);
  EXPECT_EQ(c->report_keys[0].expires_at, 5);
}

TEST(CatalogRecords, Location) {
  auto l = read_location(j(R"({"id":"x","status":"y"})"));
  ASSERT_TRUE(l);
  // Defaults for a location with only id and status: one hop, zero load, no coordinates or detail,
  // priority 0.
  EXPECT_EQ(l->max_hops, 1);
  EXPECT_EQ(l->load, 0.0f);
  EXPECT_FALSE(l->load_detail || l->lat || l->lon);
  EXPECT_EQ(l->priority, 0);

  // A location is dropped when city is null, max_hops is 256 or non-integral, priority is
  // 2147483648 (one past the int32 maximum), tags holds a non-string or is null, lat is a string,
  // or the value is not an object.
  const char* dropped[] = {
      R"({"id":"x"})",
      R"({"id":"x","status":"y","city":null})",
      R"({"id":"x","status":"y","max_hops":256})",
      R"({"id":"x","status":"y","max_hops":2.0})",
      R"({"id":"x","status":"y","priority":2147483648})",
      R"({"id":"x","status":"y","tags":["a",1]})",
      R"({"id":"x","status":"y","tags":null})",
      R"({"id":"x","status":"y","lat":"1"})",
      R"(["x","y"])",
  };
  for (const char* d : dropped) EXPECT_FALSE(read_location(j(d))) << d;

  // Here null is allowed for lat and reads as absent, and -2147483648, the int32 minimum, is
  // accepted.
  l = read_location(j(R"({"id":"x","status":"y","load":7.5,"priority":-2147483648,"lat":null,"lon":13.4,"tags":[]})"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->load, 7.5f);
  EXPECT_EQ(l->priority, -2147483648);
  EXPECT_FALSE(l->lat);
  EXPECT_EQ(l->lon, 13.4);
  // A negative load is kept as given.
  EXPECT_EQ(read_location(j(R"({"id":"x","status":"y","load":-1})"))->load, -1.0f);
}

TEST(CatalogRecords, LoadDetailIsDroppedNotTheLocation) {
  auto with_detail = [](const char* detail) {
    return read_location(Json::parse(std::string(R"({"id":"x","status":"y","load_detail":)") + detail + "}"));
  };
  // The unknown member x is ignored and the three values are read in the order cpu, net, fill.
  auto l = with_detail(R"({"cpu":0,"net":1,"fill":0.5,"x":1})");
  ASSERT_TRUE(l && l->load_detail);
  EXPECT_EQ(*l->load_detail, (LoadDetail{0.0f, 1.0f, 0.5f}));
  // Refused details: fill 1.5, net -0.1, missing cpu, a string, null, and 1e39, which is beyond
  // the largest float (about 3.4e38); each still leaves the location readable.
  for (const char* bad : {R"({"cpu":0,"net":1,"fill":1.5})", R"({"cpu":0,"net":-0.1,"fill":0})",
                          R"({"net":1,"fill":0})", R"("high")", "null", R"({"cpu":1e39,"net":0,"fill":0})"}) {
    auto x = with_detail(bad);
    ASSERT_TRUE(x) << bad;
    EXPECT_FALSE(x->load_detail) << bad;
  }
}

TEST(CatalogRecords, RelayFrontMarketEpoch) {
  auto r = read_relay(j(R"({"id":"r","hostname":"h","port":443})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->protocol.empty() && r->status.empty());
  EXPECT_FALSE(r->ip4 || r->ip6 || r->tls_spki_pin || r->label || r->country);
  // A relay needs a port; 65536 does not fit 16 bits, a quoted port is refused, and a numeric ip4
  // drops the relay.
  for (const char* bad : {R"({"id":"r","hostname":"h"})", R"({"id":"r","hostname":"h","port":65536})",
                          R"({"id":"r","hostname":"h","port":"443"})", R"({"id":"r","hostname":"h","port":1,"ip4":4})"})
    EXPECT_FALSE(read_relay(j(bad))) << bad;

  // A front needs sess; report may be null.
  EXPECT_TRUE(read_front(j(R"({"id":"f","api":"a","sess":"s","report":null})")));
  EXPECT_FALSE(read_front(j(R"({"id":"f","api":"a"})")));

  auto m = read_market(j("{}"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Market{});
  EXPECT_EQ(m->hops, 1);
  // A negative rotation is accepted when read; the engine config later treats it as off.
  EXPECT_EQ(read_market(j(R"({"port_rotation_secs":-5})"))->port_rotation_secs, -5);
  // pq_psk must be a boolean-like value rather than a number, hops 300 is refused, and a null
  // transport drops the market.
  for (const char* bad : {R"({"pq_psk":1})", R"({"hops":300})", R"({"transports":[null]})", "null"})
    EXPECT_FALSE(read_market(j(bad))) << bad;

  EXPECT_FALSE(read_epoch(j(R"({"id":"e","started_at":1,"expires_at":2})")));
  EXPECT_FALSE(read_epoch(j(R"({"id":"e","spki":"k","started_at":1.5,"expires_at":2})")));
  // As with report keys in the catalogue, started_at after expires_at is not refused.
  EXPECT_TRUE(read_report_key(j(R"({"id":"e","spki":"k","started_at":9,"expires_at":2})")));
}

TEST(HostNames, ValidHostName) {
  EXPECT_TRUE(is_valid_host_name("a.b-c.d0"));
  // A label of 63 characters passes and one of 64 fails.
  EXPECT_TRUE(is_valid_host_name(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(is_valid_host_name(std::string(64, 'a') + ".b"));
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name that passes; one more
  // character fails.
  std::string n253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                     std::string(61, 'd');
  ASSERT_EQ(n253.size(), 253u);
  EXPECT_TRUE(is_valid_host_name(n253));
  EXPECT_FALSE(is_valid_host_name(n253 + "d"));
  // Refused: empty, leading or trailing dot, empty label, hyphen at either end of a label,
  // underscore, upper case, and non-ASCII bytes.
  for (const char* bad : {"", "a.", ".a", "a..b", "-a.b", "a-.b", "a_b.c", "A.b", "\xc3\xa9.b"})
    EXPECT_FALSE(is_valid_host_name(bad)) << bad;
}

TEST(HostNames, FrontingHostsAndTheUsableFrontWalk) {
  namespace bc = qorv::build_config;
  const std::string d0(bc::fronting_domains[0]);
  const std::string worker(bc::fronting_worker_suffix);
  // A fronting domain matches itself or a name ending in a dot plus the domain; "x" directly
  // before it does not match.
  EXPECT_TRUE(is_fronting_host("x." + d0));
  EXPECT_TRUE(is_fronting_host(d0));
  EXPECT_FALSE(is_fronting_host("x" + d0));
  // The worker suffix matches as a plain suffix of "x" + suffix, but the suffix without its first
  // character does not.
  EXPECT_TRUE(is_fronting_host("x" + worker));
  EXPECT_FALSE(is_fronting_host(worker.substr(1)));
  EXPECT_TRUE(is_fronting_host("a." + std::string(bc::fronting_domains[2])));

  Front good{"f", "a." + d0, "s." + d0, {}, {}, {}};
  EXPECT_TRUE(is_front_usable(good));
  Front upper = good;
  // An upper-case letter in sess makes the front unusable, as it fails the host-name check.
  upper.sess = "S." + d0;
  EXPECT_FALSE(is_front_usable(upper));
  Front outside = good;
  outside.sess = "s.example.org";
  EXPECT_FALSE(is_front_usable(outside));

  Front a = good, b = good, c = good;
  a.id = "A";
  b.id = "B";
  c.id = "C";
  std::vector<Front> fronts = {upper, a, b, c};
  // The unusable first entry is skipped without using up the limit of 2, so A and B come back and
  // C is never returned.
  UsableFrontWalk walk(fronts, 2);
  EXPECT_EQ(walk.next_usable_front()->id, "A");
  EXPECT_EQ(walk.next_usable_front()->id, "B");
  EXPECT_EQ(walk.next_usable_front(), nullptr);
}

TEST(ReportPolicyReader, ClampsAndDefaults) {
  // Any policy that is not an object gives the defaults.
  for (const char* v : {"null", R"("x")", "[1]"}) EXPECT_EQ(read_report_policy(j(v)), ReportPolicy{}) << v;
  auto p = read_report_policy(j(R"({"max_per_day":0,"min_age_s":18446744073709551615,"jitter_s":60,"batch_records":2.5})"));
  // max_per_day 0 is raised to 1, and the largest uint64 for min_age_s is capped at 86400.
  EXPECT_EQ(p.max_per_day, 1);
  EXPECT_EQ(p.min_age_s, 86400u);
  // jitter_s 60 becomes 2700, and a non-integral batch_records gives 256.
  EXPECT_EQ(p.jitter_s, 2700u);
  EXPECT_EQ(p.batch_records, 256);
  // max_per_day is capped at 24 and raised to 1 for negative values; 2.5 becomes 2.
  EXPECT_EQ(read_report_policy(j(R"({"max_per_day":99})")).max_per_day, 24);
  EXPECT_EQ(read_report_policy(j(R"({"max_per_day":-5})")).max_per_day, 1);
  EXPECT_EQ(read_report_policy(j(R"({"max_per_day":2.5})")).max_per_day, 2);
  // A string max_per_day does not stop batch_records from being read, so each field is handled on
  // its own.
  EXPECT_EQ(read_report_policy(j(R"({"max_per_day":"3","batch_records":7})")).batch_records, 7);
}

TEST(DnsKeysReader, ReadsTheSameDocumentLeniently) {
  // Unlike read_catalog, an empty object reads without generated_at or expires_at.
  auto k = read_dns_keys("{}");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, DnsKeys{});

  k = read_dns_keys(R"({"generated_at":1,"addrs":{"api":["1.2.3.4","::1"],"bad":["1.2.3.4",5],"x":"y"},)"
                    R"("fronts":[{"id":"f","api":"a"},{"addrs":[1]},7,{"addrs":{"h":["5.6.7.8"]}}],)"
                    R"("resolvers":[{"host":"dns.a"},{"host":"b","ips":["1",2,"3"],"path":"/q","ip_san":true,)"
                    R"("markets":["DE"]},{"ips":[]},{"host":"c","ip_san":"yes"},{"host":"d","ips":"1"}]})");
  ASSERT_TRUE(k) << k.error().message;
  // The "bad" list is dropped whole for its one number, and "x" is dropped for not being a list.
  EXPECT_EQ(k->addrs.size(), 1u);
  EXPECT_EQ(k->addrs.at("api"), (std::vector<std::string>{"1.2.3.4", "::1"}));
  ASSERT_EQ(k->fronts.size(), 2u);  // the front without addrs counts, with an empty map
  EXPECT_TRUE(k->fronts[0].addrs.empty());
  EXPECT_EQ(k->fronts[1].addrs.at("h").at(0), "5.6.7.8");
  // Resolver defaults are path "/dns-query" and ip_san false; non-strings in ips are dropped,
  // while a missing host, ip_san "yes" or ips given as a string drop the resolver.
  ASSERT_EQ(k->resolvers.size(), 2u);
  EXPECT_EQ(k->resolvers[0], (ResolverRow{"dns.a", {}, "/dns-query", false, {}}));
  EXPECT_EQ(k->resolvers[1], (ResolverRow{"b", {"1", "3"}, "/q", true, {"DE"}}));

  // A wrongly shaped fronts or addrs, a repeated resolvers key, or a root that is not an object
  // still rejects the document.
  for (const char* bad : {R"({"fronts":{}})", R"({"resolvers":[],"resolvers":[]})", R"({"addrs":null})", "[]",
                          R"({"resolvers":"x"})"})
    EXPECT_FALSE(read_dns_keys(bad)) << bad;
}

TEST(CatalogFixture, RealisticDocumentReads) {
  auto doc = qorv::client::testing::read_data("catalog.json");
  ASSERT_FALSE(doc.empty());
  auto c = read_catalog(doc);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->locations.size(), 3u);
  EXPECT_EQ(c->relays.size(), 2u);
  EXPECT_EQ(c->fronts.size(), 2u);
  EXPECT_EQ(c->markets.size(), 2u);
  // Both readers run over the same text and may keep different numbers of fronts.
  auto k = read_dns_keys(doc);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->fronts.size(), 3u);  // the front that lacks `sess` still gives its addresses
  EXPECT_EQ(k->resolvers.size(), 1u);
}
