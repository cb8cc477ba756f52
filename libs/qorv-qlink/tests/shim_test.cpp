#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "qorv-qlink/shim.hpp"

namespace qorv::qlink {
namespace {

using namespace std::chrono_literals;

// Hands out the bytes it was given, as much as each read asks for.
class BytesStream final : public transport::ByteStream {
 public:
  // `n` is the total number of 'x' bytes to hand out; once they are gone, each read returns 0.
  explicit BytesStream(std::size_t n) : left_(n) {}
  std::expected<std::size_t, transport::TransportError> read_some(std::span<std::uint8_t> out,
                                                                  transport::Deadline) override {
    std::size_t n = std::min(out.size(), left_);
    std::memset(out.data(), 'x', n);
    left_ -= n;
    // Records the size of each request, so the test can see what CarrierStream asked its inner
    // stream for.
    asked_.push_back(out.size());
    return n;
  }
  std::expected<void, transport::TransportError> write_all(std::span<const std::uint8_t>, transport::Deadline) override {
    return {};
  }
  std::vector<std::size_t>& asked() { return asked_; }

 private:
  std::size_t left_;
  std::vector<std::size_t> asked_;
};

TEST(CarrierStream, UpgradeHeadLimit) {
  // Holds more than the limit, so the limit, not the inner stream, ends the reads.
  auto inner = std::make_unique<BytesStream>(20000);
  auto* raw = inner.get();
  CarrierStream s(std::move(inner));
  s.set_read_limit(kUpgradeReadLimit);
  std::vector<std::uint8_t> buf(5000);
  std::size_t total = 0;
  for (int i = 0; i < 2; ++i) total += s.read_some(buf, transport::kNoDeadline).value();
  EXPECT_EQ(total, 8192u);  // an answer of exactly the limit is read whole
  // The second read asks only for the 3192 bytes left under the 8192 limit, although the buffer
  // holds 5000.
  EXPECT_EQ(raw->asked(), (std::vector<std::size_t>{5000, 3192}));
  auto over = s.read_some(buf, transport::kNoDeadline);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, transport::TransportErrorKind::head_too_large);
  EXPECT_EQ(over.error().detail, "upgrade head too large");
  EXPECT_EQ(raw->asked().size(), 2u);  // refused without reading

  // With the limit cleared, reads pass the full buffer size through again.
  s.set_read_limit(std::nullopt);
  EXPECT_EQ(s.read_some(buf, transport::kNoDeadline).value(), 5000u);
}

// Milliseconds are truncated, so 1999 µs reads as 1. They stop at 4294967295, the 32-bit maximum,
// rather than wrapping to a small value after another 24 h.
TEST(ShimClock, SaturatesInsteadOfWrapping) {
  core::ManualClock clock;
  ShimClock shim(clock);
  EXPECT_EQ(shim.elapsed_ms(), 0u);
  clock.advance(1999us);
  EXPECT_EQ(shim.elapsed_ms(), 1u);
  clock.advance(std::chrono::milliseconds(4294967295LL) - 1999us);
  EXPECT_EQ(shim.elapsed_ms(), 4294967295u);
  clock.advance(24h);
  EXPECT_EQ(shim.elapsed_ms(), 4294967295u);
}

TEST(LegStats, AbsentTimesReadAsNone) {
  LegStats stats;
  // A default-constructed LegStats has no last receive time, and time() reports that as an empty
  // optional.
  EXPECT_FALSE(LegStats::time(stats.last_rx));
  stats.last_rx = 7;
  EXPECT_EQ(LegStats::time(stats.last_rx), 7u);
}

TEST(ShimConfig, DebugFormHidesSecrets) {
  struct Case {
    const char* url;
    const char* shown;
  };
  // The query, fragment and user:password are dropped. An '@' after the host, as in the path of
  // the [::1] row, is kept.
  const Case cases[] = {
      {"wss://c.example/q?token=abc", "wss://c.example/q"},
      {"wss://user:pw@c.example/q#frag", "wss://c.example/q"},
      {"ws://[::1]:8080/a@b", "ws://[::1]:8080/a@b"},
      {"wss://c.example", "wss://c.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.shown);

  ShimConfig config;
  config.url = *CarrierUrl::parse("wss://c.example/q?token=abc");
  config.extra_header = {{"Authorization", "Bearer secret"}};
  // The header value and the URL query must not appear, while the header name shows with a
  // redacted marker.
  std::string shown = describe(config);
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("token"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Authorization: <redacted>"), std::string::npos) << shown;
}

// A road to a server's own address gets the URL its text would parse to,
// and none where that text would not parse.
TEST(CarrierUrl, OfAnAddressIsTheUrlItsTextParsesTo) {
  for (const char* address : {"192.0.2.1:443", "[2001:db8::1]:8443", "10.0.0.1:1"}) {
    SCOPED_TRACE(address);
    const auto typed = CarrierUrl::of_address(*core::SocketAddress::parse(address));
    const auto text = CarrierUrl::parse("wss://" + std::string(address) + "/");
    ASSERT_TRUE(typed && text);
    EXPECT_EQ(typed->text(), text->text());
    const auto& a = typed->parts();
    const auto& b = text->parts();
    EXPECT_EQ(std::tie(a.secure, a.host, a.port, a.target, a.authority),
              std::tie(b.secure, b.host, b.port, b.target, b.authority));
  }
  EXPECT_FALSE(CarrierUrl::parse("wss://192.0.2.1:0/"));
  EXPECT_FALSE(CarrierUrl::of_address(*core::SocketAddress::parse("192.0.2.1:0")));
  EXPECT_FALSE(CarrierUrl::parse("https://c.example/"));
  EXPECT_TRUE(CarrierUrl().empty());
}

}  // namespace
}  // namespace qorv::qlink
