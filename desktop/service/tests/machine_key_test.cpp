// The machine key's seed file and the signed request headers.
#include "access/machine_key.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "qorv-client/signing.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-testkit/testkit.hpp"

namespace qorv::service::access {
namespace {

using testkit::TempDir;

// The seed's fixed location inside the test directory, so tests can inspect it or plant their own
// file there before loading.
std::string seed_path(const TempDir& dir) { return dir / "mk.seed"; }

TEST(MachineKey, FirstLoadCreatesAPrivateSeedThatLaterLoadsReuse) {
  TempDir dir;
  auto first = load_machine_key(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  // lstat examines the path itself, so a link placed at the seed path would not be followed here.
  ASSERT_EQ(::lstat(seed_path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky, so only owner
  // read and write may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto second = load_machine_key(dir.path());
  ASSERT_TRUE(second);
  // The same public key on the second load shows the existing seed was read back rather than
  // replaced.
  EXPECT_EQ(first->public_key(), second->public_key());
  // The device id is the hex fingerprint of the public key.
  EXPECT_EQ(first->device_id(), client::key_fingerprint_hex(first->public_key()));
  EXPECT_EQ(first->device_id().size(), 64u);
}

// Twenty rounds with fresh directories give the race on first creation many chances to show.
TEST(MachineKey, ThreadsLoadingFirstAtOnceGetOneKey) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::array<std::uint8_t, 32>> keys(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // The barrier holds all eight threads until each has arrived, so their loads start
        // together against a missing seed.
        start.arrive_and_wait();
        auto k = load_machine_key(dir.path());
        if (k) keys[i] = k->public_key();
      });
    for (auto& t : threads) t.join();
    auto on_disk = load_machine_key(dir.path());
    ASSERT_TRUE(on_disk);
    // Every thread's key must equal the one now on disk, so no thread kept a key from a seed that
    // another thread replaced.
    for (const auto& k : keys) ASSERT_EQ(k, on_disk->public_key()) << "round " << round;
  }
}

TEST(MachineKey, DamagedOrLinkedSeedIsRefusedAndLeftAlone) {
  // An empty file and sizes one below and one above 32 must each fail with the same message.
  for (std::size_t size : {0u, 31u, 33u}) {
    TempDir dir;
    const std::string bytes(size, 'k');
    testkit::write_file(seed_path(dir), bytes, 0600);
    auto k = load_machine_key(dir.path());
    ASSERT_FALSE(k) << size;
    EXPECT_EQ(k.error().message(), "mk.seed is not 32 bytes");
    // The refused file keeps its bytes, so a damaged seed is not overwritten with a fresh one.
    EXPECT_EQ(testkit::read_file(seed_path(dir)), bytes);
  }
  TempDir dir;
  testkit::write_file(dir / "real", std::string(32, 's'), 0600);
  // The link's target is a well-formed 32-byte seed, so only the link itself causes the refusal
  // below.
  ASSERT_EQ(::symlink((dir / "real").c_str(), seed_path(dir).c_str()), 0);
  auto k = load_machine_key(dir.path());
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().kind, MachineKeyError::Kind::state);
  EXPECT_EQ(k.error().state.kind, core::StateErrorKind::unexpected_reparse_point);
}

// The payload rebuilt from its parts, to check a signature against.
bool verifies(const MachineKey& key, const std::vector<transport::Header>& headers, std::string_view method,
              std::string_view path, std::string_view body) {
  // Method, path, body, nonce and minute are joined by newlines; the device header is not part of
  // the signed payload.
  std::string payload = std::string(method) + "\n" + std::string(path) + "\n" + std::string(body) + "\n" +
                        headers[0].value.text() + "\n" + headers[1].value.text();
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest.data());
  auto sig = core::hex_decode(headers[2].value.text());
  // The signature header must hex-decode to exactly 64 bytes, the Ed25519 signature size, before
  // it is checked against the SHA-256 digest.
  if (!sig || sig->size() != 64) return false;
  return client::ed25519_verify(key.public_key(), digest, std::span<const std::uint8_t, 64>(sig->data(), 64));
}

TEST(SignedRequest, HeadersInOrderAndASignatureOfThePayloadDigest) {
  TempDir dir;
  auto key = load_machine_key(dir.path());
  ASSERT_TRUE(key);
  auto with_device = sign_request(*key, "POST", "/v1/device/register", R"({"a":1})", 1'700'000'000, true);
  ASSERT_TRUE(with_device);
  const auto& h = *with_device;
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].name.text(), "X-QV-Nonce");
  EXPECT_EQ(h[1].name.text(), "X-QV-Min");
  EXPECT_EQ(h[2].name.text(), "X-QV-Sig");
  EXPECT_EQ(h[3].name.text(), "X-QV-Device");
  // 32 hex characters carry the nonce's 16 bytes.
  EXPECT_EQ(h[0].value.text().size(), 32u);
  EXPECT_EQ(h[0].value.text()[12], '4');  // a version 4 UUID's bytes
  // 1,700,000,000 seconds divided by 60 is 28,333,333.33, kept as 28333333.
  EXPECT_EQ(h[1].value.text(), "28333333");
  // 128 hex characters encode the 64-byte signature.
  EXPECT_EQ(h[2].value.text().size(), 128u);
  EXPECT_EQ(h[3].value.text(), key->device_id());
  EXPECT_TRUE(verifies(*key, h, "POST", "/v1/device/register", R"({"a":1})"));
  // Changing one byte of the body makes the same headers fail to verify.
  EXPECT_FALSE(verifies(*key, h, "POST", "/v1/device/register", R"({"a":2})"));

  // Without a body the payload's third line is empty; no device header.
  auto get = sign_request(*key, "GET", "/v1/access/edges", "", 1'700'000'001, false);
  ASSERT_TRUE(get);
  ASSERT_EQ(get->size(), 3u);
  EXPECT_TRUE(verifies(*key, *get, "GET", "/v1/access/edges", ""));
  // Each call draws a new nonce.
  EXPECT_NE((*get)[0].value.text(), h[0].value.text());
}

TEST(SignedRequest, MinuteIsTheWholeMinutesOfTheTime) {
  TempDir dir;
  auto key = load_machine_key(dir.path());
  ASSERT_TRUE(key);
  // 1,699,999,980 is exactly 28,333,333 times 60, so one second earlier still falls in minute
  // 28333332, and 1,700,000,040 starts minute 28333334; zero gives "0" with no padding.
  struct Case {
    std::int64_t seconds;
    std::string minute;
  } cases[] = {{1'699'999'979, "28333332"}, {1'699'999'980, "28333333"}, {1'700'000'039, "28333333"},
               {1'700'000'040, "28333334"}, {0, "0"}};
  for (const auto& c : cases) {
    auto h = sign_request(*key, "GET", "/", "", c.seconds, false);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)[1].value.text(), c.minute) << c.seconds;
  }
}

}  // namespace
}  // namespace qorv::service::access
