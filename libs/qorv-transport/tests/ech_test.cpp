// Encrypted Client Hello: choosing a configuration from a list (a table of
// hand-built lists in tests/data), and NSS sessions against
// qorv-ech-test-server, an independent ECH server on BoringSSL run as its
// own process on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qorv-core/encoding.hpp"
#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"
#include "qorv-transport/ech.hpp"
#include "qorv-transport/http.hpp"
#include "qorv-transport/tcp.hpp"
#include "support/tls_server.hpp"

namespace qorv::transport {
namespace {

using namespace std::chrono_literals;

// Strips whitespace from both ends, testing each byte as unsigned char so bytes above 127 are safe
// to pass to isspace; an all-blank string comes back empty.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  return s;
}

// The ECHConfig entries of a well-formed list, in order.
std::vector<std::vector<std::uint8_t>> entries_of(const std::vector<std::uint8_t>& list) {
  std::vector<std::vector<std::uint8_t>> out;
  // Starts at 2 to skip the list's own length prefix; each entry is a 2-byte version, a 2-byte
  // length and that many body bytes, so an entry whose length field reads 0x0040 takes 4 + 64 = 68
  // bytes. The loop stops once fewer than 4 bytes remain.
  for (std::size_t i = 2; i + 4 <= list.size();) {
    std::size_t len = static_cast<std::size_t>(list[i + 2] << 8 | list[i + 3]);
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i), list.begin() + static_cast<std::ptrdiff_t>(i + 4 + len));
    i += 4 + len;
  }
  return out;
}

// Each data line reads "what | expected | hex": expected is either "none" or a provider and the
// index of the entry that must be chosen. Lines that are empty or start with '#' are skipped.
TEST(EchConfigSelection, FollowsTheRulesOfTheTable) {
  std::ifstream in(std::string(QORV_TEST_DATA_DIR) + "/ech_config_lists.txt");
  ASSERT_TRUE(in) << "missing tests/data/ech_config_lists.txt";
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto a = line.find(" | ");
    // The second separator is searched for only after the first, so the expected field can't
    // contain " | ".
    auto b = line.find(" | ", a + 3);
    ASSERT_NE(b, std::string::npos) << line;
    const std::string what = line.substr(0, a);
    const std::string expected = trim(line.substr(a + 3, b - a - 3));
    auto bytes = core::hex_decode(trim(line.substr(b + 3)));
    ASSERT_TRUE(bytes) << what;
    ++cases;

    auto chosen = ech_config_from_bytes(*bytes);
    if (expected == "none") {
      EXPECT_FALSE(chosen) << what;
      continue;
    }
    ASSERT_TRUE(chosen) << what;
    auto space = expected.find(' ');
    auto provider = expected.substr(0, space);
    // The provider name and the index are separated by the first space, as in "aes128gcm 1".
    auto index = std::stoul(expected.substr(space + 1));
    EXPECT_EQ(chosen->provider,
              provider == "aes128gcm" ? EchProvider::aes128gcm : EchProvider::chacha20poly1305)
        << what;
    // The index counts entries in list order, so it is checked against entries_of rather than
    // against what ech_config_from_bytes returns.
    auto entries = entries_of(*bytes);
    ASSERT_LT(index, entries.size()) << what;
    EXPECT_EQ(chosen->entry, entries[index]) << what;
    // The chosen entry alone is a list that chooses it again.
    auto again = ech_config_from_bytes(chosen->as_list());
    ASSERT_TRUE(again) << what;
    EXPECT_EQ(again->entry, chosen->entry) << what;
  }
  // Keeps a truncated or emptied table from passing with only a few checks.
  EXPECT_GE(cases, 15);
}

// Checks that ech_config_from_base64 accepts only the exact canonical encoding: padding present,
// no stray bits, no surrounding whitespace, no foreign characters.
TEST(EchConfigSelection, Base64MustBeStrict) {
  // One usable entry, 70 bytes long so that its base64 ends in "==".
  const auto list = *core::hex_decode(
      "0044fe0d004001002000200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f200004000100014011707562"
      "2e74657374732e6578616d706c650000");
  const std::string text = core::base64_encode(list);
  ASSERT_TRUE(text.ends_with("=="));
  auto ok = ech_config_from_base64(text);
  ASSERT_TRUE(ok);
  // A round trip: the parsed config rebuilds the exact input list.
  EXPECT_EQ(ok->as_list(), list);

  std::string non_zero_bits = text;
  non_zero_bits[non_zero_bits.size() - 3] = 'B';  // the last symbol before "==" keeps 4 unused bits
  // The rejected inputs are, in order: the padding removed, a nonzero unused bit, a leading space,
  // a trailing newline, an empty string, and a character outside the base64 alphabet.
  for (const std::string& bad : {text.substr(0, text.size() - 2), non_zero_bits, " " + text, text + "\n",
                                 std::string(), std::string("AAA*")}) {
    EXPECT_FALSE(ech_config_from_base64(bad)) << "'" << bad << "'";
  }
}

// ---- sessions against the BoringSSL server --------------------------------

struct EchServer {
  // `args` after --dir; the server's files are read once it is ready.
  explicit EchServer(std::vector<std::string> args) {
#ifdef QORV_ECH_SERVER
    // The server writes its port, certificate and ECH configs into this temporary directory, and
    // the tests read them from there.
    std::vector<std::string> argv{QORV_ECH_SERVER, "--dir", dir.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    process = testkit::Process(argv);
    // Polls for the port file every 10ms, up to 1000 times, so the server has about 10 seconds to
    // become ready; the port file is what marks it as ready.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(dir / "port")) throw std::runtime_error("ECH server did not start: " + process.output());
    port = static_cast<std::uint16_t>(std::stoi(testkit::read_file(dir / "port")));
    cert_pem = testkit::read_file(dir / "cert.pem");
    // ech.b64 and stale.b64 are read only if the server wrote them; otherwise the strings stay
    // empty and later parses of them fail.
    if (std::filesystem::exists(dir / "ech.b64")) ech_b64 = testkit::read_file(dir / "ech.b64");
    if (std::filesystem::exists(dir / "stale.b64")) stale_b64 = testkit::read_file(dir / "stale.b64");
#else
    (void)args;
#endif
  }
  // Depends only on whether the build defined QORV_ECH_SERVER. Without it the constructor does
  // nothing and port stays 0, so every session test calls REQUIRE_ECH_SERVER first.
  static bool available() {
#ifdef QORV_ECH_SERVER
    return true;
#else
    return false;
#endif
  }

  testkit::TempDir dir;
  testkit::Process process;
  std::uint16_t port = 0;
  std::string cert_pem, ech_b64, stale_b64;
};

#define REQUIRE_ECH_SERVER()                                                                  \
  if (!EchServer::available()) {                                                              \
    QORV_SKIP() << "qorv-ech-test-server was not built (android-libboringssl-dev is missing)"; \
  }

// A server identity from the test PKI, written where the server reads it.
std::vector<std::string> identity_args(const test::TestPki& pki, const testkit::TempDir& dir,
                                       const std::vector<std::string>& names) {
  // The certificate carries all of `names`; the tests choose whether the ECH public name is among
  // them.
  auto id = pki.issue(names);
  // The private key file is written with mode 0600.
  testkit::write_file(dir / "key.pem", id.key_pem, 0600);
  testkit::write_file(dir / "cert.pem", id.cert_pem);
  return {"--cert", dir / "cert.pem", "--key", dir / "key.pem"};
}

// Joins two argument lists; `a` is taken by value and returned with `b` appended.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opens TCP to the loopback port with a 5 s deadline. On failure it records a non-fatal test
// failure and returns null.
StreamPtr dial(std::uint16_t port) {
  auto tcp = connect_tcp(*core::SocketAddress::from_ip("127.0.0.1", port), {}, deadline_after(5s));
  EXPECT_TRUE(tcp) << tcp.error().message();
  return tcp ? std::move(*tcp) : nullptr;
}

// Creates a one-off ECH context and runs one handshake, by default for the inner name
// api.test.example.
std::expected<std::unique_ptr<TlsClientSession>, EchTlsFailure> ech_handshake(std::uint16_t port,
                                                                              const TlsClientConfig& config,
                                                                              const EchConfig& ech,
                                                                              std::string_view name = "api.test.example") {
  auto ctx = EchTlsContext::create(config, ech);
  EXPECT_TRUE(ctx) << ctx.error().message();
  // A context error is wrapped as an EchTlsFailure with no retry configs, so callers always handle
  // a single error type.
  if (!ctx) return std::unexpected(EchTlsFailure{ctx.error(), std::nullopt});
  return open_tls_ech(dial(port), *ctx, *ServerName::parse(name), deadline_after(5s));
}

// The server's answer to one GET over `session`.
std::string ask(TlsClientSession& session, std::string_view path = "/v1/ping") {
  // Sends one GET and returns the body. On an error it returns an empty string, so the caller's
  // string comparison also fails.
  auto answer = http_exchange(session, test::get_request(path), {}, deadline_after(5s));
  EXPECT_TRUE(answer) << answer.error().message();
  if (!answer) return {};
  EXPECT_EQ(answer->status, 200u);
  return answer->body;
}

TEST(EchSession, AcceptedWithEitherSuiteAndAnswersOverIt) {
  REQUIRE_ECH_SERVER();
  test::TestPki pki;
  const struct {
    const char* suites;
    EchProvider provider;
  } cases[] = {{"all", EchProvider::aes128gcm}, {"chacha", EchProvider::chacha20poly1305}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suites);
    // Each case gets its own key directory and server, so the two runs share nothing but the CA.
    testkit::TempDir keys;
    EchServer server(identity_args(pki, keys, {"api.test.example", "public.test.example"}) +
                     std::vector<std::string>{"--alpn", "http/1.1", "--suites", c.suites});
    auto ech = ech_config_from_base64(server.ech_b64);
    ASSERT_TRUE(ech) << server.ech_b64;
    EXPECT_EQ(ech->provider, c.provider);

    // The client offers h2 and then http/1.1. The server accepts only http/1.1, so that is the
    // protocol agreed on.
    auto session = ech_handshake(server.port, test::trust(pki.ca_pem(), {"h2", "http/1.1"}), *ech);
    ASSERT_TRUE(session) << session.error().error.message();
    EXPECT_TRUE((*session)->ech_accepted());
    EXPECT_EQ((*session)->alpn(), "http/1.1");
    // The server saw the inner ClientHello: the real name under ECH.
    EXPECT_EQ(ask(**session), "ech=1 sni=api.test.example alpn=http/1.1 path=/v1/ping");
  }
}

// The server runs with no ALPN arguments, so the expected answer shows an empty alpn.
TEST(EchSession, RunsOverAByteStreamThatTrickles) {
  REQUIRE_ECH_SERVER();
  // Hands the bytes of the stream below over a few at a time, so records
  // reach NSS in pieces.
  struct Trickle final : ByteStream {
    StreamPtr below;
    explicit Trickle(StreamPtr s) : below(std::move(s)) {}
    std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline d) override {
      // Passes on at most 3 bytes per read, whatever the caller asked for; writes go through
      // unchanged.
      return below->read_some(out.first(std::min<std::size_t>(out.size(), 3)), d);
    }
    std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline d) override {
      return below->write_all(data, d);
    }
  };
  test::TestPki pki;
  testkit::TempDir keys;
  EchServer server(identity_args(pki, keys, {"api.test.example", "public.test.example"}));
  auto ctx = EchTlsContext::create(test::trust(pki.ca_pem()), *ech_config_from_base64(server.ech_b64));
  ASSERT_TRUE(ctx);
  // Uses a 10 s deadline, twice the one in ech_handshake, because the handshake needs many short
  // reads.
  auto session = open_tls_ech(std::make_unique<Trickle>(dial(server.port)), *ctx, *ServerName::parse("api.test.example"),
                              deadline_after(10s));
  ASSERT_TRUE(session) << session.error().error.message();
  EXPECT_EQ(ask(**session, "/trickle"), "ech=1 sni=api.test.example alpn= path=/trickle");
}

TEST(EchSession, ClientAlpnOrderIsKept) {
  REQUIRE_ECH_SERVER();
  test::TestPki pki;
  testkit::TempDir keys;
  // The server takes the client's first protocol it knows.
  EchServer server(identity_args(pki, keys, {"api.test.example", "public.test.example"}) +
                   std::vector<std::string>{"--alpn", "http/1.1,h2"});
  auto session = ech_handshake(server.port, test::trust(pki.ca_pem(), {"h2", "http/1.1"}),
                               *ech_config_from_base64(server.ech_b64));
  ASSERT_TRUE(session) << session.error().error.message();
  // Both sides know both protocols, so the client's first choice, h2, is what gets agreed.
  EXPECT_EQ((*session)->alpn(), "h2");
}

TEST(EchSession, StaleConfigIsRefusedWithRetryConfigsThatWork) {
  REQUIRE_ECH_SERVER();
  test::TestPki pki;
  testkit::TempDir keys;
  // With --stale the server also writes stale.b64, a config for a key it no longer accepts.
  EchServer server(identity_args(pki, keys, {"api.test.example", "public.test.example"}) +
                   std::vector<std::string>{"--stale"});
  auto stale = ech_config_from_base64(server.stale_b64);
  ASSERT_TRUE(stale);
  const auto config = test::trust(pki.ca_pem());

  auto refused = ech_handshake(server.port, config, *stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind, TransportErrorKind::tls) << refused.error().error.message();
  // Retry configs come only with a refusal the client could authenticate; here the certificate
  // names the public name.
  ASSERT_TRUE(refused.error().retry_configs);
  // The retry configurations are the server's current ones.
  auto retry = ech_config_from_bytes(*refused.error().retry_configs);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->entry, ech_config_from_base64(server.ech_b64)->entry);

  // The second attempt uses only the retry list the server sent, with no other knowledge of the
  // server's current config.
  auto second = ech_handshake(server.port, config, *retry);
  ASSERT_TRUE(second) << second.error().error.message();
  EXPECT_TRUE((*second)->ech_accepted());
  EXPECT_EQ(ask(**second), "ech=1 sni=api.test.example alpn= path=/v1/ping");
}

TEST(EchSession, RetryConfigsNeedTheServerProvenForThePublicName) {
  REQUIRE_ECH_SERVER();
  test::TestPki pki;
  testkit::TempDir keys;
  // The certificate does not name the public name: the refusal of the stale
  // key cannot be trusted, so neither can its retry configurations.
  EchServer server(identity_args(pki, keys, {"api.test.example"}) + std::vector<std::string>{"--stale"});
  auto refused = ech_handshake(server.port, test::trust(pki.ca_pem()), *ech_config_from_base64(server.stale_b64));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind, TransportErrorKind::tls);
  EXPECT_FALSE(refused.error().retry_configs);

  // With the current key the certificate is checked for the real name only.
  auto accepted = ech_handshake(server.port, test::trust(pki.ca_pem()), *ech_config_from_base64(server.ech_b64));
  ASSERT_TRUE(accepted) << accepted.error().error.message();
  // Another name is refused under ECH too.
  auto wrong_name = ech_handshake(server.port, test::trust(pki.ca_pem()), *ech_config_from_base64(server.ech_b64),
                                  "other.test.example");
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().error.kind, TransportErrorKind::tls);
}

TEST(EchSession, PinsReplaceTheTrustAnchors) {
  REQUIRE_ECH_SERVER();
  // The server's own self-signed certificate.
  EchServer server({"--name", "api.test.example"});
  auto ech = ech_config_from_base64(server.ech_b64);
  ASSERT_TRUE(ech);
  // The pin is computed from the certificate the server actually serves.
  const SpkiPin pin = *spki_pin_of_certificate(server.cert_pem);

  // The set holds one pin that matches nothing and one real pin, and a single match is enough. The
  // name any.name.example is not on the certificate, yet the pinned handshake succeeds.
  auto ok = ech_handshake(server.port, test::pinned({SpkiPin{}, pin}), *ech, "any.name.example");
  ASSERT_TRUE(ok) << ok.error().error.message();
  EXPECT_TRUE((*ok)->ech_accepted());

  // A set with only a default-constructed pin fails as pin_mismatch, not as a general tls error,
  // and comes with no retry configs.
  auto mismatch = ech_handshake(server.port, test::pinned({SpkiPin{}}), *ech);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().error.kind, TransportErrorKind::pin_mismatch);
  EXPECT_FALSE(mismatch.error().retry_configs);

  // Anchors that did not issue the self-signed certificate refuse it.
  test::TestPki other;
  auto untrusted = ech_handshake(server.port, test::trust(other.ca_pem()), *ech);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().error.kind, TransportErrorKind::tls);
}

TEST(EchSession, ServerWithoutEchIsNotReportedAsEch) {
  REQUIRE_ECH_SERVER();
  test::TestPki pki;
  testkit::TempDir keys;
  // The config published by with_ech is offered to the server started with --no-ech, which has no
  // key for it.
  EchServer with_ech(identity_args(pki, keys, {"api.test.example", "public.test.example"}));
  testkit::TempDir keys2;
  EchServer without(identity_args(pki, keys2, {"api.test.example", "public.test.example"}) +
                    std::vector<std::string>{"--no-ech"});
  auto ech = ech_config_from_base64(with_ech.ech_b64);
  ASSERT_TRUE(ech);

  auto declined = ech_handshake(without.port, test::trust(pki.ca_pem()), *ech);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().error.kind, TransportErrorKind::tls) << declined.error().error.message();
  // A server that ignores ECH sends no retry configs, and the error must not be reported as a
  // stale-key refusal.
  EXPECT_FALSE(declined.error().retry_configs);

  // The plain road to the same server works and says no ECH.
  auto ctx = TlsContext::create(test::trust(pki.ca_pem()));
  auto plain = open_tls(dial(without.port), *ctx, *ServerName::parse("api.test.example"), deadline_after(5s));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE((*plain)->ech_accepted());
  EXPECT_EQ(ask(**plain), "ech=0 sni=api.test.example alpn= path=/v1/ping");
}

// One context is shared by 4 threads, each making 3 handshakes. All 12 must complete with ECH
// accepted and an answer starting with ech=1.
TEST(EchSession, ParallelHandshakes) {
  REQUIRE_ECH_SERVER();
  test::TestPki pki;
  testkit::TempDir keys;
  EchServer server(identity_args(pki, keys, {"api.test.example", "public.test.example"}));
  auto ctx = EchTlsContext::create(test::trust(pki.ca_pem()), *ech_config_from_base64(server.ech_b64));
  ASSERT_TRUE(ctx);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        auto s = open_tls_ech(dial(server.port), *ctx, *ServerName::parse("api.test.example"), deadline_after(10s));
        // Failures inside a thread are only counted, apart from those recorded by dial and ask;
        // the final count shows how many went wrong.
        if (s && (*s)->ech_accepted() && ask(**s).starts_with("ech=1")) ++accepted;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 12);
}

TEST(EchSession, ServerThatHangsUpOrStaysSilent) {
  // A listener that never accepts: the connection completes in the
  // kernel, and nothing ever answers the ClientHello.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A zeroed sockaddr leaves the port at 0, so bind gets a free port from the kernel and
  // getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto list = *core::hex_decode(
      "0046fe0d004201002000200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2000040001000140137075626c69"
      "632e746573742e6578616d706c650000");
  // The pin set matches nothing, but these handshakes never reach a certificate, so only the
  // config matters.
  auto ctx = EchTlsContext::create(test::pinned({SpkiPin{}}), *ech_config_from_bytes(list));
  ASSERT_TRUE(ctx) << ctx.error().message();
  // With a 300ms deadline and a peer that never sends anything, the failure must be timed_out.
  auto r = open_tls_ech(dial(ntohs(addr.sin_port)), *ctx, *ServerName::parse("api.test.example"), deadline_after(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.kind, TransportErrorKind::timed_out);
  close(fd);

  // A server that reads the ClientHello and hangs up.
  test::TlsTestServer closing({{}, {}}, [](ByteStream& conn, const test::AcceptedTls&) {
        // Reads one chunk of the ClientHello and then returns from the handler without answering,
        // so the connection ends mid-handshake.
        std::array<std::uint8_t, 16384> buf;
        (void)conn.read_some(buf, deadline_after(5s));
      }, "127.0.0.1", true);
  auto hung_up = open_tls_ech(dial(closing.port()), *ctx, *ServerName::parse("api.test.example"), deadline_after(5s));
  ASSERT_FALSE(hung_up);
  // A connection that ends mid-handshake must report closed, not timed_out or a generic tls error.
  EXPECT_EQ(hung_up.error().error.kind, TransportErrorKind::closed) << hung_up.error().error.message();
}

TEST(EchTlsContext, RefusesWhatTheTlsLibraryRefuses) {
  // Chosen by the selection rules, which take the public name as it
  // stands; NSS wants a DNS name there, not an address.
  const auto address_name = *core::hex_decode(
      "003cfe0d003801002000200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2000040001000140093139322e"
      "302e322e310000");
  auto ech = ech_config_from_bytes(address_name);
  ASSERT_TRUE(ech);
  // The config passed selection but is refused when the context is created, before any connection
  // is made.
  auto ctx = EchTlsContext::create(test::pinned({SpkiPin{}}), *ech);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().kind, TransportErrorKind::tls) << ctx.error().message();

  const auto good = *core::hex_decode(
      "0046fe0d004201002000200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2000040001000140137075626c69"
      "632e746573742e6578616d706c650000");
  // An empty protocol name in the ALPN list makes context creation fail; only the failure is
  // checked, not the error kind.
  auto bad_alpn = EchTlsContext::create(test::trust("", {""}), *ech_config_from_bytes(good));
  ASSERT_FALSE(bad_alpn);
  // Anchor text that is not a certificate fails as bad_certificate.
  auto no_anchor = EchTlsContext::create(test::trust("not a certificate"), *ech_config_from_bytes(good));
  ASSERT_FALSE(no_anchor);
  EXPECT_EQ(no_anchor.error().kind, TransportErrorKind::bad_certificate);
}

}  // namespace
}  // namespace qorv::transport
