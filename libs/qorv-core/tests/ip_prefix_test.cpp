// The prefix reader: each way of writing the length, and why a text was
// refused.
#include <gtest/gtest.h>

#include "qorv-core/ip_prefix.hpp"

namespace qorv::core {
namespace {

// Prints a prefix as "address/length" or an error by name; indexing kErrors by the enum value
// assumes PrefixError runs no_length, bad_address, bad_length, too_long from 0.
std::string answer(const std::expected<IpPrefix, PrefixError>& r) {
  if (r) return r->address.to_string() + "/" + std::to_string(r->length);
  static constexpr const char* kErrors[] = {"no_length", "bad_address", "bad_length", "too_long"};
  return kErrors[static_cast<int>(r.error())];
}

// digits and signed_digits take up to three digits ("008" is 8, "0008" is refused); signed_digits
// also takes one leading '+'; any_digits takes leading zeros of any count. A length above 32 for
// v4 or 128 for v6 is too_long, but one that overflows a 64-bit number is bad_length. A text with
// no '/' is no_length, and a bad part before it is bad_address.
TEST(IpPrefix, EachLengthFormReadsAndRefusesItsOwnTexts) {
  struct Case {
    std::string_view text;
    const char* digits;
    const char* signed_digits;
    const char* any_digits;
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.1.2.3/8", "10.1.2.3/8"},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::1/32", "2001:db8::1/32"},
      {"::/0", "::/0", "::/0", "::/0"},
      {"10.0.0.0/008", "10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0/+8", "bad_length", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0/0008", "bad_length", "bad_length", "10.0.0.0/8"},
      {"10.0.0.0/+0008", "bad_length", "bad_length", "10.0.0.0/8"},
      {"10.0.0.0/33", "too_long", "too_long", "too_long"},
      {"::/129", "too_long", "too_long", "too_long"},
      {"10.0.0.0/999", "too_long", "too_long", "too_long"},
      {"10.0.0.0/18446744073709551616", "bad_length", "bad_length", "bad_length"},
      {"10.0.0.0/", "bad_length", "bad_length", "bad_length"},
      {"10.0.0.0/+", "bad_length", "bad_length", "bad_length"},
      {"10.0.0.0/++8", "bad_length", "bad_length", "bad_length"},
      {"10.0.0.0/-8", "bad_length", "bad_length", "bad_length"},
      {"10.0.0.0/8 ", "bad_length", "bad_length", "bad_length"},
      {"10.0.0.0/8/8", "bad_length", "bad_length", "bad_length"},
      {"10.0.0/8", "bad_address", "bad_address", "bad_address"},
      {" 10.0.0.0/8", "bad_address", "bad_address", "bad_address"},
      {"/8", "bad_address", "bad_address", "bad_address"},
      {"10.0.0.0", "no_length", "no_length", "no_length"},
      {"", "no_length", "no_length", "no_length"},
  };
  // Every row is checked under all three length forms.
  for (const auto& c : cases) {
    EXPECT_EQ(answer(parse_ip_prefix(c.text, PrefixLength::digits)), c.digits) << c.text;
    EXPECT_EQ(answer(parse_ip_prefix(c.text, PrefixLength::signed_digits)), c.signed_digits) << c.text;
    EXPECT_EQ(answer(parse_ip_prefix(c.text, PrefixLength::any_digits)), c.any_digits) << c.text;
  }
}

}  // namespace
}  // namespace qorv::core
