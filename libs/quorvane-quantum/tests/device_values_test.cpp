/*
 * Checks the parsers for device configuration text: 32-byte keys in hex or base64, bounded
 * unsigned numbers and booleans, port sets, padding ranges, durations and modes, allowed-IP
 * networks, and the dial memory string that ages by day number. Each case feeds text to a free
 * parse function and compares either the value or the message that value_error_text gives for the
 * error. The parsers keep no shared state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"
#include "quorvane-quantum/device/values.hpp"

using namespace qorv::quantum::device;

TEST(DeviceValues, Key32AcceptsHexAndBase64AndRefusesOthers) {
  Key32 k;
  // The pattern i*7+1 gives 1, 8, 15 up to 218, so every byte differs from its neighbours and fits
  // in a byte.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string hex = qorv::core::hex_encode(k);
  std::string b64 = qorv::core::base64_encode(k);
  // 32 bytes encode to 43 base64 digits plus one padding character; the substr(0, 43) case below
  // drops that padding.
  ASSERT_EQ(b64.size(), 44u);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(parse_key32(hex).value(), k);
  EXPECT_EQ(parse_key32(upper).value(), k);
  EXPECT_EQ(parse_key32(b64).value(), k);
  EXPECT_EQ(parse_key32(b64.substr(0, 43)).value(), k);
  // 63 hex digits match neither the hex length nor a base64 length, so the size is refused before
  // any character is checked.
  EXPECT_EQ(value_error_text(parse_key32(hex.substr(1)).error()), "Illegal key size");
  EXPECT_EQ(value_error_text(parse_key32("g" + hex.substr(1)).error()), "Illegal character in key");
  EXPECT_EQ(value_error_text(parse_key32("!" + b64.substr(1)).error()), "Illegal character in key");
  // A byte from 0x80 up is no base64 digit (it was once read as "/").
  EXPECT_EQ(value_error_text(parse_key32("\xff" + b64.substr(1)).error()), "Illegal character in key");
  // One byte plus 42 digits makes 43, the unpadded base64 length, so the size passes and the
  // character check is what refuses it.
  EXPECT_EQ(value_error_text(parse_key32("\xbf" + b64.substr(1, 42)).error()), "Illegal character in key");
  // The reply parser trims and insists on canonical padding.
  EXPECT_EQ(parse_reply_key(" " + hex + " ").value(), k);
  EXPECT_EQ(parse_reply_key(b64).value(), k);
  // Unlike parse_key32, the reply parser refuses the 43-digit form without its padding.
  EXPECT_EQ(value_error_text(parse_reply_key(b64.substr(0, 43)).error()), "invalid base64 key");
  EXPECT_EQ(value_error_text(parse_reply_key("zz" + hex.substr(2)).error()), "invalid hex key");
  // A three-character key is refused on length before either encoding is tried.
  EXPECT_EQ(value_error_text(parse_reply_key("abc").error()), "invalid key length");
}

TEST(DeviceValues, Numbers) {
  // A leading plus is accepted, but a leading space, an empty string or a bare sign is refused,
  // and 65536 is one past the 16-bit range.
  EXPECT_EQ(parse_u16("+65535"), 65535);
  EXPECT_EQ(parse_u16("65536"), std::nullopt);
  EXPECT_EQ(parse_u16(" 1"), std::nullopt);
  EXPECT_EQ(parse_u16(""), std::nullopt);
  EXPECT_EQ(parse_u16("+"), std::nullopt);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  // The largest 64-bit value parses, and one more is refused rather than wrapping to zero.
  EXPECT_EQ(parse_u64("18446744073709551615"), ~std::uint64_t{0});
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_bool("true"), true);
  // Only the exact lowercase spelling is accepted.
  EXPECT_EQ(parse_bool("True"), std::nullopt);
}

TEST(DeviceValues, PortSets) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused with `error`
    const char* error;
  };
  // Accepted sets are written sorted, with spaces and empty items between commas dropped and items
  // joined by ", "; a repeated single port counts as an overlap.
  const Case cases[] = {
      {"5-9,1", "1, 5-9", nullptr},
      {" 1 - 5 , , 6-9 ", "1-5, 6-9", nullptr},
      {"1-5,5-9", nullptr, "port intervals must not overlap"},
      {"7,7", nullptr, "port intervals must not overlap"},
      {"0", nullptr, "ports must be greater than zero"},
      {"0-4", nullptr, "ports must be greater than zero"},
      {"9-5", nullptr, "port range start must be less than or equal to the end"},
      {"x", nullptr, "invalid port"},
      {"x-5", nullptr, "invalid port range start"},
      {"5-70000", nullptr, "invalid port range end"},
      {" , ", nullptr, "port set cannot be empty"},
  };
  for (const auto& c : cases) {
    auto r = parse_port_set(c.text);
    if (c.written) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->to_string(), c.written);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(value_error_text(r.error()), c.error) << c.text;
    }
  }
}

TEST(DeviceValues, PaddingDurationAndModes) {
  // Spaces around the numbers and the dash are trimmed; a single number gives min equal to max and
  // is written back as that one number.
  EXPECT_EQ(parse_padding(" 100 - 200 ").value(), (Padding{100, 200}));
  EXPECT_EQ(parse_padding("64").value(), (Padding{64, 64}));
  EXPECT_EQ(parse_padding("64").value().to_string(), "64");
  EXPECT_EQ(value_error_text(parse_padding("").error()), "padding range cannot be empty");
  EXPECT_EQ(value_error_text(parse_padding("a-5").error()), "invalid padding min");
  EXPECT_EQ(value_error_text(parse_padding("5-a").error()), "invalid padding max");
  EXPECT_EQ(value_error_text(parse_padding("a").error()), "invalid padding size");
  EXPECT_EQ(value_error_text(parse_padding("9-5").error()), "padding min must be less than or equal to max");

  // Off and auto ignore case and surrounding spaces; a bare number is seconds, and the units ms,
  // s, M and h give the millisecond counts below, while d is refused.
  EXPECT_EQ(parse_duration(" OFF ").value().kind, DurationValue::Kind::Off);
  EXPECT_EQ(parse_duration("auto").value().kind, DurationValue::Kind::Auto);
  EXPECT_EQ(parse_duration("30").value().millis, 30'000u);
  EXPECT_EQ(parse_duration("30s").value().millis, 30'000u);
  EXPECT_EQ(parse_duration("250ms").value().millis, 250u);
  EXPECT_EQ(parse_duration("2M").value().millis, 120'000u);
  EXPECT_EQ(parse_duration("1h").value().millis, 3'600'000u);
  EXPECT_EQ(value_error_text(parse_duration("").error()), "duration cannot be empty");
  EXPECT_EQ(value_error_text(parse_duration("2d").error()), "invalid duration");
  EXPECT_EQ(value_error_text(parse_duration("s").error()), "invalid duration");
  EXPECT_EQ(value_error_text(parse_duration("0").error()), "duration must be greater than zero");
  // The engine's error keeps the kind; its debug text names it and says what the text said.
  EXPECT_EQ(parse_duration("0").error().kind, DeviceErrorKind::DurationZero);
  EXPECT_EQ(parse_duration("0").error().debug(), "DurationZero(duration must be greater than zero)");
  // Both values are refused as too large: the first exceeds 64 bits as a number, and the second
  // fits but overflows once scaled from hours to milliseconds.
  EXPECT_EQ(value_error_text(parse_duration("99999999999999999999h").error()), "duration is too large");
  EXPECT_EQ(value_error_text(parse_duration("18446744073709551615h").error()), "duration is too large");

  EXPECT_EQ(parse_pq_mode(" Respond").value(), PqMode::Respond);
  EXPECT_FALSE(parse_pq_mode("yes").has_value());
  // force and ON both map to Required.
  EXPECT_EQ(parse_obfuscation_mode("force").value(), ObfuscationMode::Required);
  EXPECT_EQ(parse_obfuscation_mode("ON").value(), ObfuscationMode::Required);
  EXPECT_EQ(parse_obfuscation_mode("auto").value(), ObfuscationMode::Auto);
  EXPECT_FALSE(parse_obfuscation_mode("maybe").has_value());
}

TEST(DeviceValues, AddressesAndNetworks) {
  // Prefix lengths are bounded per family, 32 for IPv4 and 128 for IPv6; a missing or doubled
  // prefix is refused.
  EXPECT_TRUE(parse_allowed_ip("10.1.2.3/8"));  // host bits allowed
  EXPECT_TRUE(parse_allowed_ip("::/0"));
  EXPECT_FALSE(parse_allowed_ip("10.0.0.0/33"));
  EXPECT_FALSE(parse_allowed_ip("::/129"));
  EXPECT_FALSE(parse_allowed_ip("10.0.0.0"));
  EXPECT_FALSE(parse_allowed_ip("10.0.0.0/8/8"));
  EXPECT_EQ(IpNetwork::masked(*IpAddress::parse("10.1.2.3"), 12).to_string(), "10.0.0.0/12");
  EXPECT_EQ(IpNetwork::masked(*IpAddress::parse("fd32:8e7a:a6e0:1::5"), 49).to_string(), "fd32:8e7a:a6e0::/49");
}

TEST(DeviceValues, DialMemoryKeepsWhatIsStillValid) {
  const std::uint32_t t = 20000;
  // With today at day 20000: good 80@20005 is clamped to 20000 and only two good items remain; bad
  // 1001@19999 lies in the past and is dropped, 1002@20100 is clamped to 20007 and ho 20010 to
  // 20003.
  auto m = DialMemory::parse(" v2;good:443@19990+80@20005+53@1;bad:1000@20000+1001@19999+1002@20100;ho:20010;mtu:1400@19995 ", t);
  ASSERT_EQ(m.good.size(), 2u);  // at most two
  EXPECT_EQ(m.good[0], (DialMemory::Item{443, 19990}));
  EXPECT_EQ(m.good[1], (DialMemory::Item{80, 20000}));  // clamped to today
  ASSERT_EQ(m.bad.size(), 2u);                          // the past one is dropped
  EXPECT_EQ(m.bad[1], (DialMemory::Item{1002, 20007}));
  EXPECT_EQ(m.hold_day, 20003u);
  ASSERT_TRUE(m.mtu);
  EXPECT_EQ(m.to_string(t), "v2;good:443@19990+80@20000;bad:1000@20000+1002@20007;ho:20003;mtu:1400@19995");
  // Ageing on output: the good items are kept for 30 days, the MTU for 7.
  EXPECT_EQ(m.to_string(t + 7), "v2;good:443@19990+80@20000;bad:1002@20007;ho:0;mtu:");
  // A v1 string without an mtu field is accepted and written back in the v2 form.
  EXPECT_EQ(DialMemory::parse("v1;good:;bad:;ho:0", t).to_string(t), "v2;good:;bad:;ho:0;mtu:");
  // An unknown version, a v1 string with an mtu field, a good item with port 0, an MTU without a
  // day, or unstructured text each yields an empty DialMemory.
  for (const char* bad : {"v3;good:;bad:;ho:0", "v1;good:;bad:;ho:0;mtu:", "v2;good:0@1;bad:;ho:0;mtu:",
                          "v2;good:;bad:;ho:0;mtu:1400", "garbage"}) {
    EXPECT_EQ(DialMemory::parse(bad, t), DialMemory{}) << bad;
  }
  // An MTU outside 1280..1416 is not remembered.
  EXPECT_FALSE(DialMemory::parse("v2;good:;bad:;ho:0;mtu:1500@20000", t).mtu);
}
