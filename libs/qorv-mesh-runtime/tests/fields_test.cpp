/*
 * Tests the message field types and their JSON readers and writers. For each text type, make() and
 * read::text<T> must accept the same strings and refuse with the same message. Numbers and socket
 * addresses are checked for range and syntax, and addresses are sorted into LAN, public and
 * IPv6-candidate classes. Lists stop at fixed entry counts, byte fields check their base64 form
 * and length, and refusals carry the check that made them with its limit and count. check()
 * reduces any reader result to "ok" or the error message, and refusal_of gives readers of
 * different result types one signature so a single table can drive them.
 */
#include <gtest/gtest.h>

#include "qorv-mesh-runtime/messages/fields.hpp"
#include "qorv-mesh-runtime/messages/records.hpp"
#include "test_util.hpp"

namespace qorv::mesh {
namespace {
using test::err_of;
using test::J;

// Reads the JSON text with `read` and gives the error message or "ok".
template <typename F>
std::string check(F read, std::string_view json) {
  return err_of(read(J(json)));
}

// One input and whether the type must accept it.
struct TextCase {
  std::string text;
  bool ok;
};

// Checks both paths for each case: make() returns a check that refused() turns into the message,
// while the JSON reader reports that same message with kind custom.
template <typename T>
void expect_text_rule(const std::vector<TextCase>& cases, std::string_view message) {
  for (const auto& c : cases) {
    auto r = T::make(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << "\"" << c.text << "\"";
    if (!r) {
      EXPECT_EQ(refused(r.error()).message(), message);
    }
    // The JSON reader applies the same rule with the same text.
    auto j = read::text<T>(Json(c.text));
    EXPECT_EQ(j.has_value(), c.ok);
    if (!j) {
      EXPECT_EQ(j.error().kind, DecodeErrorKind::custom);
      EXPECT_EQ(j.error().message(), message);
    }
  }
}

TEST(MeshTextTypes, HostId) {
  // Up to 64 lowercase letters, digits and hyphens; 65 characters, uppercase, underscore, dot and
  // the empty string are all refused.
  expect_text_rule<HostId>({{std::string(64, 'a'), true},
                            {std::string(65, 'a'), false},
                            {"relay-7", true},
                            {"Relay", false},
                            {"", false},
                            {"a_b", false},
                            {"a.b", false}},
                           "invalid HostId");
}

TEST(MeshTextTypes, Region) {
  // Only lowercase codes from a fixed set pass, so two lowercase letters such as "xx" are still
  // refused, as are uppercase and a trailing space.
  expect_text_rule<Region>({{"an", true}, {"eu", true}, {"sa", true}, {"EU", false}, {"eu ", false}, {"xx", false}, {"", false}},
                           "invalid Region");
}

TEST(MeshTextTypes, WssUrl) {
  expect_text_rule<WssUrl>({{"wss://a", true},
                            {"wss://", false},
                            {"WSS://relay", false},
                            {"ws://relay", false},
                            {"wss://re lay", false},
                            {"wss://relay\x01", false},
                            {"wss://r\xc3\xa9lay", true},
                            {"wss://" + std::string(250, 'a'), true},
                            {"wss://" + std::string(251, 'a'), false}},
                           "invalid WssUrl");
}

TEST(MeshTextTypes, MeshLabelDnsLabelInviteCode) {
  // Exactly six lowercase letters or digits.
  expect_text_rule<MeshLabel>({{"ab12cd", true}, {"ab12c", false}, {"ab12cde", false}, {"AB12CD", false}, {"ab-2cd", false}},
                              "invalid MeshLabel");
  // 1 to 63 characters, with no hyphen at either end.
  expect_text_rule<DnsLabel>({{"a", true},
                              {"my-laptop", true},
                              {"-a", false},
                              {"a-", false},
                              {"a_b", false},
                              {"", false},
                              {std::string(63, 'x'), true},
                              {std::string(64, 'x'), false}},
                             "invalid DnsLabel");
  // Exactly eight uppercase letters or digits, with I, L, O and U refused.
  expect_text_rule<InviteCode>({{"1234ABCD", true},
                                {"1234abcd", false},
                                {"1234ABCI", false},
                                {"1234ABCL", false},
                                {"1234ABCO", false},
                                {"1234ABCU", false},
                                {"1234ABCDE", false},
                                {"1234ABC", false}},
                               "invalid InviteCode");
  EXPECT_TRUE(validate_invite_code("7Z9Y8X0W"));
}

TEST(MeshTextTypes, Code) {
  // A known prefix (net, ne, cp and session pass here, foo does not), one dot, then a non-empty
  // lowercase rest; "ne." plus 48 characters passes and plus 49 fails.
  expect_text_rule<Code>({{"net.working", true},
                          {"ne.permission_denied", true},
                          {"cp.exit_limit", true},
                          {"session.x", true},
                          {"net.", false},
                          {"net", false},
                          {"foo.bar", false},
                          {"net.Working", false},
                          {"net.a.b", false},
                          {"ne." + std::string(48, 'a'), true},
                          {"ne." + std::string(49, 'a'), false}},
                         "invalid Code");
  EXPECT_TRUE(validate_reason_code("ne.no_wired_or_wifi"));
}

// The limit is 128 bytes, not characters: 64 two-byte characters plus one ASCII letter make 129
// bytes in only 65 characters and are refused, while a four-byte UTF-8 character fits.
TEST(MeshTextTypes, NameCountsBytes) {
  std::string e_acute = "\xc3\xa9";
  std::string name129;
  for (int i = 0; i < 64; ++i) name129 += e_acute;
  name129 += "a";  // 129 bytes, 65 characters
  expect_text_rule<Name>({{std::string(128, 'n'), true}, {std::string(129, 'n'), false}, {name129, false}, {"", false},
                          {"Kitchen laptop \xf0\x9f\x92\xbb", true}},
                         "invalid Name");
  // Text built in the program must still be valid UTF-8.
  EXPECT_FALSE(Name::make("bad \xff").has_value());
}

TEST(MeshNumbers, Port) {
  // Ports run from 1 to 65535. Zero is a valid integer refused by the port rule, so it reports the
  // text message; values outside the integer range fail earlier as invalid_value, and strings or
  // fractions as invalid_type.
  EXPECT_EQ(check(read::port, "1"), "ok");
  EXPECT_EQ(check(read::port, "65535"), "ok");
  EXPECT_EQ(check(read::port, "0"), "invalid Port");
  auto big = read::port(J("65536"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, DecodeErrorKind::invalid_value);
  auto neg = read::port(J("-1"));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().kind, DecodeErrorKind::invalid_value);
  EXPECT_EQ(read::port(J("\"80\"")).error().kind, DecodeErrorKind::invalid_type);
  EXPECT_EQ(read::port(J("80.0")).error().kind, DecodeErrorKind::invalid_type);
}

TEST(MeshAddresses, SocketAddressSyntax) {
  // Each case breaks syntax rather than a range rule, so all report invalid_value: a missing,
  // empty, too large or signed port, a short or zero-padded IPv4, unbracketed IPv6 with a port,
  // brackets without a port or around IPv4, and a host name.
  for (auto bad : {"\"1.2.3.4\"", "\"1.2.3.4:\"", "\"1.2.3.4:65536\"", "\"1.2.3:80\"", "\"01.2.3.4:80\"",
                   "\"2001:db8::1:80\"", "\"[2001:db8::1]\"", "\"[1.2.3.4]:80\"", "\"host:80\"", "\"1.2.3.4:+80\""}) {
    auto r = read::socket_addr(J(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, DecodeErrorKind::invalid_value) << bad;
  }
  auto v6 = read::socket_addr(J("\"[2001:db8::1]:443\""));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->to_string(), "[2001:db8::1]:443");
  EXPECT_EQ(read::socket_addr(J("\"198.51.100.7:41000\""))->to_string(), "198.51.100.7:41000");
  // A scope names an interface of this host: no message carries one.
  EXPECT_EQ(read::socket_addr(J("\"[fe80::1%1]:80\"")).error().kind, DecodeErrorKind::invalid_value);
  // message_addr drops a scoped address and passes an unscoped link-local one through unchanged.
  EXPECT_FALSE(message_addr(*SocketAddr::parse("[fe80::1%1]:80")));
  EXPECT_EQ(message_addr(*SocketAddr::parse("[fe80::1]:80")), SocketAddr::parse("[fe80::1]:80"));
}

TEST(MeshAddresses, LanPublicAndIpv6Rules) {
  struct Case {
    const char* addr;
    const char* lan;
    const char* pub;
    const char* v6;
  };
  const char* ok = "ok";
  // Each row gives the LAN, public and IPv6-candidate results. Private IPv4 ranges are LAN only
  // and ordinary global IPv4 is public only; the range from 100.64 through 100.127, multicast,
  // zero, loopback and link-local fit no class, and port 0 fails every class. For IPv6,
  // documentation and 3fff addresses are public candidates, the mesh's own prefix fits no class,
  // and other unique-local addresses are LAN.
  const Case cases[] = {
      {"\"192.168.1.2:5000\"", ok, "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"192.168.1.2:0\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"10.0.0.1:1\"", ok, "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"172.16.0.1:1\"", ok, "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"172.32.0.1:1\"", "invalid LanAddr", ok, "invalid Ipv6Candidate"},
      {"\"100.63.1.1:1\"", "invalid LanAddr", ok, "invalid Ipv6Candidate"},
      {"\"100.64.0.1:1\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"100.127.255.255:1\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"223.255.255.255:1\"", "invalid LanAddr", ok, "invalid Ipv6Candidate"},
      {"\"224.0.0.1:1\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"0.1.2.3:1\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"127.0.0.1:1\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"169.254.1.1:1\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"8.8.8.8:0\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"[2001:db8::1]:9\"", "invalid LanAddr", ok, ok},
      {"\"[3fff::1]:9\"", "invalid LanAddr", ok, ok},
      {"\"[4000::1]:9\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"[fe80::1]:9\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"[fd32:8e7a:a6e0::5]:9\"", "invalid LanAddr", "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"[fd32:8e7a:a6e1::5]:9\"", ok, "invalid PublicAddr", "invalid Ipv6Candidate"},
      {"\"[fc00::1]:9\"", ok, "invalid PublicAddr", "invalid Ipv6Candidate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(read::lan_addr, c.addr), c.lan) << c.addr;
    EXPECT_EQ(check(read::public_addr, c.addr), c.pub) << c.addr;
    EXPECT_EQ(check(read::ipv6_candidate, c.addr), c.v6) << c.addr;
  }
}

TEST(MeshAddresses, MeshAddress) {
  EXPECT_EQ(check(read::mesh_addr, "\"100.80.1.7\""), "ok");
  EXPECT_EQ(check(read::mesh_addr, "\"100.95.255.255\""), "ok");
  EXPECT_EQ(check(read::mesh_addr, "\"100.80.0.9\""), "not a mesh address");
  EXPECT_EQ(check(read::mesh_addr, "\"100.96.0.1\""), "not a mesh address");
  EXPECT_EQ(check(read::mesh_addr, "\"100.79.0.1\""), "not a mesh address");
  // A port suffix or an IPv6 address does not parse as an IPv4 address, so the kind is
  // invalid_value rather than the custom message.
  EXPECT_EQ(read::mesh_addr(J("\"100.80.1.7:80\"")).error().kind, DecodeErrorKind::invalid_value);
  EXPECT_EQ(read::mesh_addr(J("\"fd32::1\"")).error().kind, DecodeErrorKind::invalid_value);
}

TEST(MeshAddresses, ListLimitsAfterEveryEntry) {
  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "\"192.168.0." + std::to_string(i + 1) + ":80\"";
  // Nine LAN entries exceed the limit of 8.
  EXPECT_EQ(check(read::lan_list, nine + "]"), "more than 8 entries");
  // A bad entry is reported before the count, even past the limit.
  EXPECT_EQ(check(read::lan_list, nine + ",\"8.8.8.8:80\"]"), "invalid LanAddr");
  // The tenth entry, index 9, is reported with its own path even though the list is already over
  // the limit.
  auto bad = read::lan_list(J(nine + ",\"8.8.8.8:80\"]"));
  EXPECT_EQ(bad.error().path, "[9]");
  // Reflexive lists allow two entries, and IPv6 candidate lists four.
  EXPECT_EQ(check(read::reflexive_list, "[\"8.8.8.8:1\",\"8.8.4.4:1\"]"), "ok");
  EXPECT_EQ(check(read::reflexive_list, "[\"8.8.8.8:1\",\"8.8.4.4:1\",\"1.1.1.1:1\"]"), "more than 2 entries");
  EXPECT_EQ(check(read::ipv6_candidate_list, "[\"[2001::1]:1\",\"[2001::2]:1\",\"[2001::3]:1\",\"[2001::4]:1\",\"[2001::5]:1\"]"),
            "more than 4 entries");
}

TEST(MeshBytes, IdAndKeyEncodings) {
  // Member ids are unpadded URL-safe base64 of exactly 8 bytes; padding is refused, and 16-byte or
  // 9-byte values name both lengths in the message.
  EXPECT_EQ(check(read::member_id, "\"" + test::kMid + "\""), "ok");
  EXPECT_EQ(check(read::member_id, "\"" + test::kMid + "=\""), "invalid URL-safe base64 (unpadded, canonical)");
  EXPECT_EQ(check(read::member_id, "\"" + test::kGid + "\""), "expected 8 bytes, got 16");
  EXPECT_EQ(check(read::member_id, "\"" + test::kMid9 + "\""), "expected 8 bytes, got 9");
  // Non-zero unused low bits of the last character.
  EXPECT_NE(check(read::member_id, "\"AAECAwQFBgd\""), "ok");
  // Keys use padded standard base64 of 32 bytes; a 31-byte key names both lengths.
  EXPECT_EQ(check(read::key32, "\"" + test::kKey + "\""), "ok");
  EXPECT_NE(check(read::key32, "\"" + test::kKey.substr(0, 43) + "\""), "ok");  // padding left out
  EXPECT_EQ(check(read::key32, "\"" + core::base64_encode(core::Bytes(31, 1)) + "\""), "expected 32 bytes, got 31");
  // URL-safe characters are not the key encoding.
  EXPECT_NE(check(read::key32, "\"-_" + test::kKey.substr(2) + "\""), "ok");
  EXPECT_EQ(check(read::credential, "\"" + test::kCred + "\""), "ok");
  EXPECT_EQ(read::member_id(J("12")).error().kind, DecodeErrorKind::invalid_type);
}

TEST(MeshBytes, SealedBoxCheck) {
  // Builds a quoted base64 box of n bytes filled with 0x55, whose first byte is first.
  auto box = [](std::size_t n, std::uint8_t first) {
    core::Bytes b(n, 0x55);
    if (n) b[0] = first;
    return "\"" + core::base64_encode(b) + "\"";
  };
  // Boxes of 41 to 1065 bytes starting with byte 1 pass; 40 bytes, 1066 bytes or a first byte of 2
  // are refused.
  EXPECT_EQ(check(read::sealed_box, box(41, 1)), "ok");
  EXPECT_EQ(check(read::sealed_box, box(1065, 1)), "ok");
  EXPECT_EQ(check(read::sealed_box, box(40, 1)), "not a sealed box");
  EXPECT_EQ(check(read::sealed_box, box(1066, 1)), "not a sealed box");
  EXPECT_EQ(check(read::sealed_box, box(41, 2)), "not a sealed box");
  // The writer emits plain base64 of the box bytes.
  EXPECT_EQ(write::sealed_box(*SealedBox::make(core::Bytes(41, 1))), core::base64_encode(core::Bytes(41, 1)));
}

TEST(MeshBytes, WritersProduceWhatReadersAccept) {
  // Writing what was read gives back the same text.
  auto mid = read::member_id(J("\"" + test::kMid + "\""));
  ASSERT_TRUE(mid);
  EXPECT_EQ(write::id(*mid), test::kMid);
  auto key = read::key32(J("\"" + test::kKey + "\""));
  EXPECT_EQ(write::key(*key), test::kKey);
}

// Reads with `Read` and keeps only whether it failed and why.
template <auto Read>
Decoded<bool> refusal_of(const Json& v) {
  // Drops the value, so readers with different result types share one function-pointer type in the
  // table below.
  auto r = Read(v);
  if (!r) return std::unexpected(r.error());
  return true;
}

// A refusal keeps which check made it and the numbers its text names, so a
// caller can act on it without reading the text back.
TEST(MeshDecodeErrors, KeepTheRefusingCheckAndItsNumbers) {
  struct Case {
    Decoded<bool> (*read)(const Json&);
    std::string json;
    DecodeErrorKind kind;
    FieldCheck check;
    // Filled only by checks that compare lengths or counts: a 16-byte member id names limit 8 and
    // count 16, three reflexive entries name limit 2 with count 0, and every other row expects
    // zeros.
    std::size_t limit;
    std::size_t count;
  };
  using K = DecodeErrorKind;
  using F = FieldCheck;
  const std::string sixteen_bytes = "\"" + test::kGid + "\"";
  const std::string padded_id = "\"" + test::kMid + "=\"";
  const std::string url_safe_key = "\"-_" + test::kKey.substr(2) + "\"";
  const std::string version_two_box = "\"" + core::base64_encode(core::Bytes(41, 2)) + "\"";
  // Port 0 fails the port rule with kind custom, while 65536 fails as an integer first, so it
  // reports invalid_value and the integer check.
  const Case cases[] = {
      {refusal_of<read::text<HostId>>, "\"A\"", K::custom, F::host_id, 0, 0},
      {refusal_of<read::port>, "0", K::custom, F::port, 0, 0},
      {refusal_of<read::port>, "65536", K::invalid_value, F::integer, 0, 0},
      {refusal_of<read::socket_addr>, "\"host:80\"", K::invalid_value, F::address, 0, 0},
      {refusal_of<read::public_addr>, "\"10.0.0.1:1\"", K::custom, F::public_addr, 0, 0},
      {refusal_of<read::mesh_addr>, "\"100.80.0.9\"", K::custom, F::mesh_addr, 0, 0},
      {refusal_of<read::member_id>, sixteen_bytes, K::custom, F::byte_length, 8, 16},
      {refusal_of<read::member_id>, padded_id, K::invalid_value, F::id_base64, 0, 0},
      {refusal_of<read::key32>, url_safe_key, K::invalid_value, F::key_base64, 0, 0},
      {refusal_of<read::reflexive_list>, "[\"8.8.8.8:1\",\"8.8.4.4:1\",\"1.1.1.1:1\"]", K::custom, F::entry_count, 2, 0},
      {refusal_of<read::sealed_box>, version_two_box, K::custom, F::sealed_box, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = c.read(J(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind, c.kind) << c.json;
    EXPECT_EQ(r.error().check, c.check) << c.json;
    EXPECT_EQ(r.error().limit, c.limit) << c.json;
    EXPECT_EQ(r.error().count, c.count) << c.json;
  }
  // The constructors refuse with the same check a reader reports.
  EXPECT_EQ(Port::make(0).error(), FieldCheck::port);
  EXPECT_EQ(MeshAddr::make({100, 80, 0, 9}).error(), FieldCheck::mesh_addr);
  EXPECT_EQ(SealedBox::make(core::Bytes(40, 1)).error(), FieldCheck::sealed_box);
  EXPECT_EQ(LanAddr::make(*SocketAddr::parse("8.8.8.8:80")).error(), FieldCheck::lan_addr);
}

}  // namespace
}  // namespace qorv::mesh
