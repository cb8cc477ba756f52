// The one UTF-8 validator, trim and join.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv-core/text.hpp"

using namespace qorv::core;

// Boundary cases on both sides of every rule: the shortest forms, the surrogate range, the
// U+10FFFF ceiling, and truncation at the end of the input.
TEST(Utf8, StrictRules) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* what;
  } cases[] = {
      {"", true, "empty"},
      {"plain ascii\t\n", true, "1 byte"},
      {"\xC2\x80", true, "2 bytes, lowest"},
      {"\xDF\xBF", true, "2 bytes, highest"},
      {"\xE0\xA0\x80", true, "3 bytes, lowest"},
      {"\xED\x9F\xBF", true, "U+D7FF, below the surrogates"},
      {"\xEE\x80\x80", true, "U+E000, above the surrogates"},
      {"\xEF\xBF\xBF", true, "U+FFFF"},
      {"\xF0\x90\x80\x80", true, "4 bytes, lowest"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {"a\xC3\xA9z\xE2\x82\xAC\xF0\x9F\x98\x80", true, "mixed"},
      {std::string("\0", 1), true, "NUL is a character"},

      {"\xC0\x80", false, "overlong NUL"},
      {"\xC1\xBF", false, "overlong 2 bytes"},
      {"\xE0\x9F\xBF", false, "overlong 3 bytes"},
      {"\xF0\x8F\xBF\xBF", false, "overlong 4 bytes"},
      {"\xED\xA0\x80", false, "U+D800"},
      {"\xED\xBF\xBF", false, "U+DFFF"},
      {"\xF4\x90\x80\x80", false, "U+110000"},
      {"\xF5\x80\x80\x80", false, "lead byte F5"},
      {"\xF8\x88\x80\x80\x80", false, "5-byte form"},
      {"\xFF", false, "FF"},
      {"\x80", false, "lone continuation byte"},
      {"a\xBF", false, "continuation byte after ASCII"},
      {"\xC3", false, "truncated 2 bytes"},
      {"\xE2\x82", false, "truncated 3 bytes"},
      {"\xF0\x9F\x98", false, "truncated 4 bytes"},
      {"\xE2\x82z", false, "ASCII in place of a continuation byte"},
      {"\xC3\xA9\xC3", false, "valid then truncated"},
  };
  // Each case goes through both the string and the byte-vector overloads, which must give the same
  // verdict.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(is_valid_utf8(bytes), c.valid) << c.what << " (bytes)";
  }
}

// Positions are byte offsets of character starts; each next one is pos plus length: 0+1=1, 1+2=3,
// 3+3=6.
TEST(Utf8, DecodesOneCharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Step {
    std::size_t pos;
    char32_t cp;
    std::size_t length;
  } steps[] = {{0, U'a', 1}, {1, 0xE9, 2}, {3, 0x20AC, 3}, {6, 0x1F600, 4}};
  for (const auto& s : steps) {
    auto c = decode_utf8_char(text, s.pos);
    ASSERT_TRUE(c) << s.pos;
    EXPECT_EQ(c->code_point, s.cp) << s.pos;
    EXPECT_EQ(c->length, s.length) << s.pos;
  }
  // Offset 2 is the continuation byte of the two-byte character, so decoding must refuse it
  // instead of skipping ahead.
  EXPECT_FALSE(decode_utf8_char(text, 2));  // inside a character
}

// Every byte that cannot start or finish a valid character becomes its own U+FFFD (EF BF BD), so
// the truncated two-byte tail below yields two replacements, not one.
TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  // A stray continuation byte, a truncated sequence at the end, an overlong form.
  EXPECT_EQ(utf8_lossy("a\x80" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  // An overlong lead byte is invalid by itself, so its continuation byte is also left unpaired,
  // which makes two replacements.
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The default set also strips \v and \f; with an explicit set only those characters go, so the
// trailing newline survives.
TEST(Text, TrimAndJoin) {
  EXPECT_EQ(trim("  \t value \r\n\v\f"), "value");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\t a b \n", " \t"), "a b \n");

  // Empty items are kept, so the separator appears on both sides of the empty string.
  const std::vector<std::string> items{"1.1.1.1", "", "fd00::1"};
  EXPECT_EQ(join(items, ", "), "1.1.1.1, , fd00::1");
  EXPECT_EQ(join(std::vector<std::string>{"one"}, ", "), "one");
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
}

// A final newline ends the last line without adding an empty one, while an inner blank line stays;
// \r counts as whitespace when splitting words.
TEST(Text, SplitWhitespaceAndLines) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\n\nb c\n"), (Words{"a", "", "b c"}));
  EXPECT_EQ(split_lines("last"), (Words{"last"}));
  EXPECT_EQ(split_lines(""), Words{});
  EXPECT_EQ(split_whitespace("  -A FORWARD\t-i  qorvd0 \r"), (Words{"-A", "FORWARD", "-i", "qorvd0"}));
  EXPECT_EQ(split_whitespace("one"), (Words{"one"}));
  EXPECT_EQ(split_whitespace(" \t\n"), Words{});
  EXPECT_EQ(split_whitespace(""), Words{});
}

// Leading zeros are accepted; a sign, a space or a prefix is refused; 4294967296 is one past the
// largest value, so it overflows to nullopt.
TEST(ParseDecimalU32, DigitsOnlyWithinRange) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {{"0", 0u},         {"007", 7u},         {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
                        {"", std::nullopt}, {"+5", std::nullopt}, {"-5", std::nullopt},       {" 5", std::nullopt},
                        {"5 ", std::nullopt}, {"0x5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(qorv::core::parse_decimal_u32(c.text), c.want) << c.text;
}

// The minimum must parse even though its magnitude has no positive counterpart; the same digits
// without a minus sign overflow.
TEST(ParseDecimalI64, OneOptionalSignThenDigits) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {{"0", 0},
                        {"+17", 17},
                        {"-17", -17},
                        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN},
                        {"9223372036854775808", std::nullopt},
                        {"", std::nullopt},
                        {"-", std::nullopt},
                        {"+-1", std::nullopt},
                        {"--1", std::nullopt},
                        {"1 ", std::nullopt},
                        {"1e3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(qorv::core::parse_decimal_i64(c.text), c.want) << c.text;
}

// The port is text here, so an empty one passes; an unbracketed host with colons is ambiguous and
// refused, and a zone suffix stays inside the brackets.
TEST(SplitHostPort, BracketsOnlyAroundHostsWithColons) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view host, port;
    bool bracketed;
  } cases[] = {
      {"192.0.2.1:443", true, "192.0.2.1", "443", false},
      {"[2001:db8::1]:51820", true, "2001:db8::1", "51820", true},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1", true},
      {"example.net:", true, "example.net", "", false},  // the port's own reader refuses it
      {"2001:db8::1:443", false, {}, {}, false},          // colons need brackets
      {"[2001:db8::1]443", false, {}, {}, false},
      {"[2001:db8::1]", false, {}, {}, false},
      {"[::1", false, {}, {}, false},
      {"192.0.2.1", false, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto r = qorv::core::split_host_port(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    EXPECT_EQ(r->bracketed, c.bracketed) << c.text;
  }
}
