/*
 * Tests parse_strict: the kinds it refuses (duplicate keys, trailing text, invalid UTF-8, embedded
 * NUL, overflowing numbers, nesting depth), its duplicate-key policies, and top-level key
 * filtering that hands one array's elements to a sink. FieldReader is then checked for typed
 * member access and for reporting members never asked for.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv-core/json.hpp"

using namespace qorv::core;

TEST(StrictJson, RefusesWhatALenientReaderWouldTake) {
  struct Case {
    std::string text;
    JsonErrorKind kind;
  };
  // The embedded NUL rows are built with an explicit length, since a plain literal would end at
  // the '\0'; "1e999" is past the range of a double.
  const Case cases[] = {
      {R"({"a":1,"a":2})", JsonErrorKind::duplicate_key},
      {R"({"x":{"a":1,"a":1}})", JsonErrorKind::duplicate_key},
      {R"({"a":1} x)", JsonErrorKind::syntax},
      {R"({"a":1}{})", JsonErrorKind::syntax},
      {"\"\xff\"", JsonErrorKind::syntax},
      {"[1,]", JsonErrorKind::syntax},
      {"", JsonErrorKind::syntax},
      {"1e999", JsonErrorKind::syntax},
      {std::string("{\"a\":1}\0junk", 12), JsonErrorKind::syntax},
      {std::string("{\"a\":\"x\0y\"}", 11), JsonErrorKind::syntax},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
  }
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})").error().message, "duplicate field `a`");
}

TEST(StrictJson, DepthCapHoldsForAMegabyteOfBrackets) {
  // A megabyte of '[' must end as too_deep rather than exhaust the stack.
  std::string deep(1 << 20, '[');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JsonErrorKind::too_deep);
  // With max_depth 4, four nested arrays pass and five are refused.
  EXPECT_TRUE(parse_strict(std::string(4, '[') + std::string(4, ']'), {.max_depth = 4}));
  EXPECT_FALSE(parse_strict(std::string(5, '[') + std::string(5, ']'), {.max_depth = 4}));
}

TEST(StrictJson, AcceptsOrdinaryDocuments) {
  auto r = parse_strict(" {\"a\": [1, -2, 3.5, true, null, \"\\u00e9\"], \"b\": {}} \n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["a"][1].get<int>(), -2);
  EXPECT_EQ((*r)["a"][5].get<std::string>(), "\xc3\xa9");
}

TEST(StrictJson, DuplicateKeyPolicyDecidesWhereARepeatIsRefused) {
  struct Case {
    const char* text;
    DuplicateKeys policy;
    bool refused;
  };
  // refuse_top_level refuses only repeats among the root object's keys; one inside a nested object
  // or inside an array element passes.
  const Case cases[] = {
      {R"({"a":1,"a":2})", DuplicateKeys::refuse, true},
      {R"({"a":1,"a":2})", DuplicateKeys::refuse_top_level, true},
      {R"({"a":1,"a":2})", DuplicateKeys::last_wins, false},
      {R"({"x":{"a":1,"a":2}})", DuplicateKeys::refuse, true},
      {R"({"x":{"a":1,"a":2}})", DuplicateKeys::refuse_top_level, false},
      {R"([{"a":1,"a":2}])", DuplicateKeys::refuse_top_level, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_strict(c.text, {.duplicate_keys = c.policy});
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      EXPECT_EQ(r.error().message, "duplicate field `a`");
    } else {
      // Where a repeat is let through, the last value is the one kept.
      EXPECT_EQ(r->dump().find("\"a\":1"), std::string::npos) << r->dump();
    }
  }
}

// The sink takes only "list", whose elements arrive one by one instead of being stored in the
// document.
TEST(StrictJson, TopLevelKeysDropOtherMembersAndFeedTheSink) {
  struct Sink final : JsonElementSink {
    std::vector<Json> got;
    bool takes(std::string_view key) const override { return key == "list"; }
    void element(std::string_view key, Json&& value) override {
      EXPECT_EQ(key, "list");
      got.push_back(std::move(value));
    }
  };
  const std::string_view keys[] = {"keep", "list"};
  Sink sink;
  const StrictOptions options{.duplicate_keys = DuplicateKeys::refuse_top_level, .top_level_keys = keys, .sink = &sink};

  // A dropped member is only checked for form, so its repeats and inner
  // repeats are not refused; the sink's array stays, empty.
  auto r = parse_strict(R"({"drop":{"x":[1,{"a":1,"a":1}]},"keep":{"b":1,"b":2},"list":[{"n":1},2,[3]],"drop":5})",
                        options);
  ASSERT_TRUE(r) << r.error().message;
  // "drop" is gone, "keep" keeps its last "b", and "list" stays as an empty array because its
  // elements went to the sink.
  EXPECT_EQ(*r, Json::parse(R"({"keep":{"b":2},"list":[]})"));
  // The sink received the elements in document order, nested values included.
  EXPECT_EQ(Json(sink.got), Json::parse(R"([{"n":1},2,[3]])"));

  // A repeat of a kept top-level key is still refused.
  EXPECT_EQ(parse_strict(R"({"keep":1,"keep":2})", options).error().kind, JsonErrorKind::duplicate_key);
  // Any root that is not an object is refused as wrong_type.
  for (const char* text : {"[1]", "1", "\"s\""}) {
    auto e = parse_strict(text, options);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error(), (JsonError{JsonErrorKind::wrong_type, "the document is not a JSON object"}));
  }
  // Dropped members count toward the nesting cap like kept ones.
  StrictOptions shallow = options;
  // The root object counts as one level: {"drop":[[1]]} reaches 3 and passes, one more array
  // reaches 4 and fails.
  shallow.max_depth = 3;
  EXPECT_TRUE(parse_strict(R"({"drop":[[1]]})", shallow));
  EXPECT_EQ(parse_strict(R"({"drop":[[[1]]]})", shallow).error().kind, JsonErrorKind::too_deep);
  // A dropped member is still checked for form, so its trailing comma is refused.
  EXPECT_FALSE(parse_strict(R"({"drop":[1,]})", options));
}

TEST(FieldReader, TypedAccessAndUnknownMembers) {
  // "big" is the largest 64-bit unsigned value.
  auto doc = parse_strict(R"({"s":"x","n":5,"neg":-1,"f":1.5,"big":18446744073709551615,"z":null,"extra":1})");
  ASSERT_TRUE(doc);
  auto r = FieldReader::of(*doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->string("s"), "x");
  EXPECT_EQ(*r->u64("n"), 5u);
  EXPECT_EQ(*r->u64("big"), 18446744073709551615ull);
  // u64 refuses negatives and fractions as out_of_range, and i64 refuses "big", which exceeds its
  // range.
  EXPECT_EQ(r->u64("neg").error().kind, JsonErrorKind::out_of_range);
  EXPECT_EQ(r->i64("big").error().kind, JsonErrorKind::out_of_range);
  EXPECT_EQ(r->u64("f").error().kind, JsonErrorKind::out_of_range);
  EXPECT_EQ(r->string("n").error().kind, JsonErrorKind::wrong_type);
  // null is the wrong type for string, yet opt_string reads it as absent.
  EXPECT_EQ(r->string("z").error().kind, JsonErrorKind::wrong_type);
  EXPECT_EQ(r->string("nope").error().message, "missing field `nope`");
  EXPECT_FALSE(r->opt_string("z")->has_value());
  // "extra" is the only member not looked up above, and it is the one reported.
  EXPECT_EQ(r->deny_unknown().error().message, "unknown field `extra`");
  // A reader is built only over an object.
  EXPECT_EQ(FieldReader::of(Json::array()).error().kind, JsonErrorKind::wrong_type);
}
