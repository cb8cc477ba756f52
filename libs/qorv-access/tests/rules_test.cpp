// The pure rules of the engine: address verdicts and dialable names.
#include <gtest/gtest.h>

#include <vector>

#include "qorv-core/build_config.hpp"
#include "qorv-access/names.hpp"
#include "qorv-access/route.hpp"
#include "qorv-access/vetting.hpp"

namespace qorv::access {
namespace {

// Same pattern as the JSON helper: a failed parse fails the test and yields a default address.
core::IpAddress ip(std::string_view text) {
  auto a = core::IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : core::IpAddress{};
}

TEST(Vetting, PublicAndNotPublicAddresses) {
  for (auto t : {"10.1.2.3", "198.51.100.7", "224.0.0.1", "255.255.255.255", "::ffff:192.168.1.1", "127.0.0.1", "::1",
                 "::", "fe80::1", "fd00::1", "2001:db8::5", "100.64.0.1", "192.0.0.9", "64:ff9b::a00:1"})
    EXPECT_TRUE(is_not_public(ip(t))) << t;
  for (auto t : {"8.8.4.4", "64:ff9b::808:404", "2606:1::1", "198.18.5.5", "172.32.0.1"})
    EXPECT_FALSE(is_not_public(ip(t))) << t;
}

TEST(Vetting, VerdictsFollowKnownAddressesDomainsAndPrefixes) {
  // The backend and worker domains pick the names that CDN prefixes vouch for; cdn_v4 and cdn_v6
  // are the prefixes themselves.
  VettingData data;
  data.backend_domain = "example.test";
  data.worker_domain = "workers.test";
  data.cdn_v4 = {*VettingData::parse_v4("104.16.0.0/13")};
  data.cdn_v6 = {*VettingData::parse_v6("2606:4700::/32")};
  const std::vector<core::IpAddress> none;
  const std::vector<core::IpAddress> known{ip("93.184.216.34")};
  struct Case {
    const char* host;
    const std::vector<core::IpAddress>* known;
    const char* address;
    AddressVerdict want;
  };
  const Case cases[] = {
      {"api.example.test", &none, "127.0.0.1", AddressVerdict::unusable},
      {"api.example.test", &none, "198.18.5.5", AddressVerdict::doubtful},
      {"other.net", &known, "93.184.216.99", AddressVerdict::plausible},  // same /24, any name
      {"other.net", &none, "93.184.1.1", AddressVerdict::doubtful},
      {"other.net", &known, "93.184.1.1", AddressVerdict::unexpected},
      {"API.EXAMPLE.TEST", &none, "104.17.1.1", AddressVerdict::plausible},
      {"x.workers.test", &none, "104.17.1.1", AddressVerdict::plausible},
      {"api.example.test", &none, "93.184.1.1", AddressVerdict::unexpected},
      {"api.example.test", &none, "::ffff:104.17.1.1", AddressVerdict::plausible},
      {"api.example.test", &none, "2606:4700::6810:1", AddressVerdict::plausible},
      {"api.example.test", &none, "2a00:1::6811:101", AddressVerdict::doubtful},  // low 32 bits 104.17.1.1
      {"api.example.test", &none, "2a00:1::1", AddressVerdict::unexpected},
      {"example.test", &none, "104.17.1.1", AddressVerdict::doubtful},  // the domain itself is not under it
  };
  for (const auto& c : cases)
    EXPECT_EQ(address_verdict(c.host, *c.known, ip(c.address), data), c.want) << c.host << " " << c.address;
  // A test program's allowance takes loopback and private answers; public
  // ones are judged as before.
  data.allow_private_peers = true;
  EXPECT_EQ(address_verdict("api.example.test", none, ip("127.0.0.1"), data), AddressVerdict::plausible);
  EXPECT_EQ(address_verdict("api.example.test", none, ip("10.1.2.3"), data), AddressVerdict::plausible);
  EXPECT_EQ(address_verdict("api.example.test", none, ip("93.184.1.1"), data), AddressVerdict::unexpected);
  // The allowance is off in the built data.
  EXPECT_EQ(VettingData::build().allow_private_peers, false);
}

TEST(Vetting, PrefixTextsParseStrictly) {
  // The length is past 32, the length is missing, and v6 text is given to the v4 parser. For v6,
  // /129 is refused, while ::/0 is accepted.
  EXPECT_FALSE(VettingData::parse_v4("1.2.3.0/33"));
  EXPECT_FALSE(VettingData::parse_v4("1.2.3.0"));
  EXPECT_FALSE(VettingData::parse_v4("::/0"));
  EXPECT_FALSE(VettingData::parse_v6("::/129"));
  EXPECT_TRUE(VettingData::parse_v6("::/0"));
}

TEST(Names, BackendFrontingAndExtraNames) {
  // Every expectation is built from build_config, so the test holds whatever domains are compiled
  // in.
  const std::string domain(build_config::backend_domain);
  std::string front(build_config::fronting_domains[0]);
  const std::vector<std::string> extra{"Edge.Example.Net"};
  EXPECT_TRUE(is_allowed_backend_name("API." + domain));
  // The bare backend domain is refused, and so is text that only ends with it, such as "evil" plus
  // the domain, which has no dot boundary.
  EXPECT_FALSE(is_allowed_backend_name(domain));
  EXPECT_FALSE(is_allowed_backend_name("evil" + domain));
  EXPECT_TRUE(is_allowed_backend_name("x" + std::string(build_config::fronting_worker_suffix)));
  for (auto& c : std::string(front)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_allowed_backend_name(front));
  // The second fronting domain accepts subdomains at any depth, but not a bare textual prefix.
  EXPECT_TRUE(is_allowed_backend_name("a.b." + std::string(build_config::fronting_domains[1])));
  EXPECT_FALSE(is_allowed_backend_name("x" + std::string(build_config::fronting_domains[1])));
  // Extra names match exactly and without regard to case. Their subdomains are refused.
  EXPECT_TRUE(is_allowed_backend_name("edge.example.net", extra));
  EXPECT_FALSE(is_allowed_backend_name("a.edge.example.net", extra));
}

TEST(Routes, TargetHostIsTheTextBeforeTheLastColon) {
  EXPECT_EQ(target_host("api.example.test:443"), "api.example.test");
  // With no colon, the whole text is the host.
  EXPECT_EQ(target_host("api.example.test"), "api.example.test");
}

}  // namespace
}  // namespace qorv::access
