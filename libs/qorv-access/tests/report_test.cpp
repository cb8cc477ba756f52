// The reachability report record: its two JSON forms and its reader.
#include <gtest/gtest.h>

#include "qorv-access/report.hpp"

namespace qorv::access {
namespace {

// On text that does not parse, the test fails with that text and an empty Json is returned, so the
// checks that follow fail instead of crashing.
core::Json parse(std::string_view text) {
  auto j = core::parse_strict(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : core::Json{};
}

TEST(ReportRecord, WrittenFormsAndReadBack) {
  // Without an id the compact form has no "id" key, and its keys come in the record's field order:
  // d, road, fam, ech, out, bs, dir.
  ReportRecord r{20000, ReportRoad::cdn_relay, std::nullopt, ReportFamily::v6, ReportEch::rejected,
                 ReportOutcome::slow, 3, ReportDirection::both};
  EXPECT_EQ(core::dump_compact(record_json(r)),
            R"({"d":20000,"road":"cdn_relay","fam":"v6","ech":"rejected","out":"slow","bs":3,"dir":"both"})");
  r.id = "fr-2";
  core::Json ring;
  // The ring form writes 0xab as sixteen lowercase hex digits under "n" and -5 under "t". Its
  // record keys come out in sorted order (bs, d, dir, ...), unlike the compact form.
  write_ring_records(std::vector<RingEntry>{{r, 0xab, -5, 9}}, ring);
  EXPECT_EQ(core::dump_compact(ring),
            R"([{"n":"00000000000000ab","r":{"bs":3,"d":20000,"dir":"both","ech":"rejected","fam":"v6","id":"fr-2",)"
            R"("out":"slow","road":"cdn_relay"},"t":-5}])");
  // Reading the nested "r" object back gives a record equal to r, id included.
  auto back = read_report_record(ring[0]["r"]);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(*back, r);
  // The array form is positional, with the id in the third slot, and reads back to the same
  // record.
  auto array = read_report_record(parse(R"([20000,"cdn_relay","fr-2","v6","rejected","slow",3,"both"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, r);
  // An explicit null id is accepted and leaves the optional id empty.
  auto null_id = read_report_record(parse(R"({"d":1,"road":"meet","id":null,"fam":"v4","ech":"na","out":"works","bs":0,"dir":"up"})"));
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->id);
  // Milliseconds are divided by 86400000: three days plus 5 ms gives day 3, and -1 ms gives 0.
  EXPECT_EQ(report_day(86400000LL * 3 + 5), 3u);
  EXPECT_EQ(report_day(-1), 0u);
}

TEST(ReportRecord, ReaderRefuses) {
  using K = RecordError::Kind;
  // Each case breaks one rule: a family in upper case, an unknown outcome, an extra key, a missing
  // "dir", a "d" of 2^32, a "bs" of 256, arrays of seven and nine items, and a bare string.
  const std::pair<const char*, K> cases[] = {
      {R"({"d":1,"road":"direct","fam":"V4","ech":"na","out":"works","bs":0,"dir":"up"})", K::bad_value},
      {R"({"d":1,"road":"direct","fam":"v4","ech":"na","out":"fine","bs":0,"dir":"up"})", K::bad_value},
      {R"({"d":1,"road":"direct","fam":"v4","ech":"na","out":"works","bs":0,"dir":"up","x":1})", K::unknown_key},
      {R"({"d":1,"road":"direct","fam":"v4","ech":"na","out":"works","bs":0})", K::missing_field},
      {R"({"d":4294967296,"road":"direct","fam":"v4","ech":"na","out":"works","bs":0,"dir":"up"})", K::bad_value},
      {R"({"d":1,"road":"direct","fam":"v4","ech":"na","out":"works","bs":256,"dir":"up"})", K::bad_value},
      {R"([1,"direct",null,"v4","na","works",0])", K::wrong_length},
      {R"([1,"direct",null,"v4","na","works",0,"up",1])", K::wrong_length},
      {R"("direct")", K::not_a_record},
  };
  for (const auto& [text, kind] : cases) {
    auto r = read_report_record(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, kind) << text;
  }
  // A default record can be stored. A bs of 8 cannot, while 7 can.
  ReportRecord r;
  EXPECT_TRUE(report_record_storable(r));
  r.bs = 8;
  EXPECT_FALSE(report_record_storable(r));
  r.bs = 7;
  // Ids: "a-1" and 16 characters are storable, but an empty id, upper case or 17 characters are
  // not.
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"a-1", true}, {"", false}, {"A", false}, {std::string(16, 'x'), true}, {std::string(17, 'x'), false}}) {
    r.id = id;
    EXPECT_EQ(report_record_storable(r), ok) << id;
  }
}

}  // namespace
}  // namespace qorv::access
