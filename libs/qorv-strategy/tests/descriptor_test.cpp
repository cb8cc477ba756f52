/*
 * Checks descriptor parsing, printing and seconds-left with table-driven gtest cases. The parse
 * cases cover accepted forms and the empty fallback; the print cases check that printed text
 * parses back and has the expected exact form; link-name refusals and expiry arithmetic are tested
 * separately.
 */
#include <gtest/gtest.h>

#include "qorv-strategy/descriptor.hpp"

using namespace qorv::strategy;

namespace {

// value() throws if make refuses, so only names make accepts are used here.
CarrierLink lk(const char* name, std::uint32_t day) { return CarrierLink::make(name, day).value(); }

}  // namespace

TEST(CarrierDescriptor, ReadsOrFallsBackToEmpty) {
  struct Case {
    std::string text;
    CarrierDescriptor want;
  };
  const CarrierDescriptor empty;
  // The first six cases parse. The rest fall back to empty: repeated fields, a fifth link,
  // malformed numbers or links, an unknown choice letter, e1 text with extra pieces, an unknown
  // version, and bare "e2" without its semicolon.
  const Case cases[] = {
      {"e2;c:g@5;u:500000", {{ChoiceKind::g, 5, 0}, {}, 500000, {}, {}}},
      {"e2;;c:h@5;x:9", {{ChoiceKind::h, 5, 0}, {}, {}, {}, {}}},
      {"e2;c:b@3#4;l:a@1,,b@2,;u:1;p:2;f:3", {{ChoiceKind::b, 3, 4}, {lk("a", 1), lk("b", 2)}, 1, 2, 3}},
      {"e2;l:a@1,b@2,c@3,d@4", {{}, {lk("a", 1), lk("b", 2), lk("c", 3), lk("d", 4)}, {}, {}, {}}},
      {"e2;u:4294967295", {{}, {}, 4294967295u, {}, {}}},
      {"e1;c:b@3#4", {{ChoiceKind::b, 3, 4}, {}, {}, {}, {}}},
      {"e2;c:h@5;c:g@5", empty},
      {"e2;u:1;u:1", empty},
      {"e2;l:a@1;l:b@2", empty},
      {"e2;l:a@1,b@2,c@3,d@4,e@5", empty},
      {"e2;l:a1", empty},
      {"e2;l:@1", empty},
      {"e2;l:a@x", empty},
      {"e2;u:+5", empty},
      {"e2;u:-5", empty},
      {"e2;u: 5", empty},
      {"e2;u:4294967296", empty},
      {"e2;u:", empty},
      {"e2;c:z@5", empty},
      {"e2;c:b@3", empty},
      {"e2;c:g@", empty},
      {"e1;c:g@5;u:9", empty},
      {"e1;u:9", empty},
      {"e3;u:9", empty},
      {"e2", empty},
      {"", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(descriptor_parse(c.text), c.want);
  }
}

// A text of exactly kMaxDescriptorText characters is still read; one more character makes it
// empty.
TEST(CarrierDescriptor, TextLongerThanLimitIsEmpty) {
  std::string valid = "e2;u:5;";
  // The padding is empty pieces, which parse_v2 skips.
  std::string at_limit = valid + std::string(kMaxDescriptorText - valid.size(), ';');
  EXPECT_EQ(descriptor_parse(at_limit).u, 5u);
  EXPECT_EQ(descriptor_parse(at_limit + ";"), CarrierDescriptor{});
}

TEST(CarrierDescriptor, PrintReadsBack) {
  const CarrierDescriptor cases[] = {
      {},
      {{ChoiceKind::g, 5, 0}, {}, 500000, {}, {}},
      {{ChoiceKind::b, 0, 4294967295u}, {lk("a", 1), lk("loc-2", 0)}, 1, 2, 3},
      {{}, {}, {}, 7, 8},
  };
  for (const auto& d : cases) {
    std::string text = descriptor_print(d);
    SCOPED_TRACE(text);
    EXPECT_EQ(descriptor_parse(text), d);
  }
  EXPECT_EQ(descriptor_print({}), "");
  // A none choice and absent fields write no piece, and pieces appear in the order c, l, u, p, f.
  EXPECT_EQ(descriptor_print({{}, {}, {}, 7, 8}), "e2;p:7;f:8");
  EXPECT_EQ(descriptor_print({{ChoiceKind::b, 3, 4}, {lk("a", 1)}, 9, {}, {}}), "e2;c:b@3#4;l:a@1;u:9");

  // A fifth link is never written, so what is written always reads back.
  CarrierDescriptor many;
  for (const char* n : {"a", "b", "c", "d", "e"}) many.links.push_back(lk(n, 1));
  EXPECT_EQ(descriptor_parse(descriptor_print(many)).links.size(), 4u);
}

// Each refused name contains a separator the text uses, or is empty.
TEST(CarrierDescriptor, LinkNamesTheTextCannotHoldAreRefused) {
  for (const char* bad : {"", "a@b", "a,b", "a;b"}) EXPECT_FALSE(CarrierLink::make(bad, 1)) << bad;
}

TEST(CarrierDescriptor, SecondsLeft) {
  struct Case {
    CarrierDescriptor d;
    std::uint64_t now;
    std::optional<std::uint64_t> left;
  };
  // g@5 expires at 6 * 86400 = 518400. For h@5 with u 600000, the later u wins, leaving 600000 -
  // 518400 = 81600. The largest day uses itself as the next day. A b choice uses u alone (100 - 40
  // = 60) and has no expiry without it.
  const Case cases[] = {
      {{{ChoiceKind::g, 5, 0}, {}, 500000, {}, {}}, 518399, 1},
      {{{ChoiceKind::g, 5, 0}, {}, 500000, {}, {}}, 518400, std::nullopt},
      {{{ChoiceKind::h, 5, 0}, {}, 600000, {}, {}}, 518400, 81600},
      {{{ChoiceKind::h, 4294967295u, 0}, {}, {}, {}, {}}, 0, 4294967295ull * 86400},
      {{{ChoiceKind::b, 3, 4}, {}, 100, {}, {}}, 40, 60},
      {{{ChoiceKind::b, 3, 4}, {}, {}, {}, {}}, 0, std::nullopt},
      {{{}, {}, {}, 7, 8}, 0, std::nullopt},
      {{}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(descriptor_print(c.d));
    EXPECT_EQ(descriptor_seconds_left(c.d, c.now), c.left);
  }
}
