// The verified catalogue store: what is taken, what is kept, and that the
// stored pair always belongs together.
#include "access/catalog_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <functional>
#include <mutex>
#include <utility>
#include <thread>

#include "access/access_stack.hpp"
#include "access/catalog_fetch.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/catalog_signer.hpp"
#include "support/test_seams.hpp"

namespace qorv::service::access {
namespace {

using client::ClientReasonCode;
using testing::CatalogSigner;
using testkit::read_file;
using testkit::TempDir;
using testkit::file_exists;
using testkit::write_file;

constexpr std::int64_t kNow = kCatalogFloor + 86400 * 30;

std::string catalog_doc(std::int64_t generated_at, std::string_view location = "de-fra",
                        std::int64_t expires_at = kNow + 3600) {
  return R"({"generated_at":)" + std::to_string(generated_at) + R"(,"expires_at":)" + std::to_string(expires_at) +
         R"(,"locations":[{"id":")" + std::string(location) + R"(","status":"live"}]})";
}

class CatalogStore : public ::testing::Test {
 protected:
  std::expected<VerifiedCatalog, CatalogRejection> take(const std::string& doc, std::optional<std::string> sig = {}) {
    // As a fetch hands a pair on: verified and read first, then taken.
    auto fetched = accept_catalog(doc, sig ? *sig : signer_.sig_doc(doc), std::nullopt, kNow, keys());
    if (!fetched) return fetched;
    return take_fetched_catalog(dir_.path(), std::move(*fetched), kNow, keys());
  }
  client::TrustedKeys keys() const { return client::TrustedKeys(&key_, 1); }
  std::string stored_doc() const { return read_file(dir_ / "catalog.json"); }
  // Sources that count their requests and reach nothing: the request path
  // is unreachable, the mirror's name is not found.
  CatalogSources sources_reaching_nothing(std::atomic<int>& asked) const {
    CatalogSources sources;
    sources.primary = [&asked](const CpRequest&, transport::Deadline) -> std::expected<CpAnswer, proto::ReasonCode> {
      ++asked;
      return std::unexpected(proto::ReasonCode::CpUnreachable);
    };
    sources.mirror.workers = &nowhere_;
    sources.mirror_host = "mirror.test.invalid";
    return sources;
  }

  ResolverWorkers nowhere_{[](const std::string&, std::uint16_t) { return std::vector<core::SocketAddress>{}; },
                           [](const std::string&, std::uint16_t) { return std::vector<core::SocketAddress>{}; },
                           {}, std::chrono::milliseconds(50), std::chrono::milliseconds(10)};
  TempDir dir_;
  CatalogSigner signer_;
  std::string_view key_ = signer_.spki;
};

TEST_F(CatalogStore, AcceptedPairIsCachedPrivatelyAndReadsBackVerified) {
  EXPECT_FALSE(read_cached_catalog(dir_.path(), keys()));
  const std::string doc = catalog_doc(kNow - 60);
  ASSERT_TRUE(take(doc));
  for (const char* name : {"catalog.json", "catalog.json.sig"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  auto cached = read_cached_catalog(dir_.path(), keys());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->document, doc);
  EXPECT_EQ(cached->signature, signer_.sig_doc(doc));
  EXPECT_EQ(cached->catalog.locations.at(0).id, "de-fra");
  // Keys other than the signer's do not read it.
  CatalogSigner other;
  std::string_view other_key = other.spki;
  EXPECT_EQ(read_cached_catalog(dir_.path(), client::TrustedKeys(&other_key, 1)).error(),
            ClientReasonCode::CpCatalogUnsigned);
}

TEST_F(CatalogStore, RejectedPairsLeaveTheCachedOneInPlace) {
  const std::string cached = catalog_doc(kNow - 60);
  ASSERT_TRUE(take(cached));
  std::string tampered = catalog_doc(kNow);
  const std::string tampered_sig = signer_.sig_doc(tampered);
  tampered.replace(tampered.find("de-fra"), 6, "se-sto");
  CatalogSigner stranger;
  const std::string empty = R"({"generated_at":)" + std::to_string(kNow) + R"(,"expires_at":1,"locations":[]})";
  struct Case {
    const char* name;
    std::string doc, sig;
    CatalogRejection expected;
  } cases[] = {
      {"tampered document", tampered, tampered_sig, ClientReasonCode::CpCatalogUnsigned},
      {"foreign signer", catalog_doc(kNow), stranger.sig_doc(catalog_doc(kNow)), ClientReasonCode::CpCatalogUnsigned},
      {"broken signature", catalog_doc(kNow), R"({"sig":"AAAA"})", ClientReasonCode::CpCatalogUnsigned},
      {"no locations", empty, signer_.sig_doc(empty), ClientReasonCode::CpBadRequest},
      {"not a catalogue", R"({"a":1})", signer_.sig_doc(R"({"a":1})"), ClientReasonCode::CpBadRequest},
      {"a second before the floor", catalog_doc(kCatalogFloor - 1), signer_.sig_doc(catalog_doc(kCatalogFloor - 1)),
       CatalogRefused{}},
      {"an hour older than the cached one", catalog_doc(kNow - 3660), signer_.sig_doc(catalog_doc(kNow - 3660)),
       CatalogRefused{}},
  };
  for (const auto& c : cases) {
    auto r = take(c.doc, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    EXPECT_EQ(stored_doc(), cached) << c.name;
    EXPECT_TRUE(read_cached_catalog(dir_.path(), keys())) << c.name;
  }
  // A newer one replaces it.
  ASSERT_TRUE(take(catalog_doc(kNow, "se-sto")));
  EXPECT_EQ(read_cached_catalog(dir_.path(), keys())->catalog.locations.at(0).id, "se-sto");
}

TEST(CatalogAcceptance, FloorAndRollbackReference) {
  CatalogSigner signer;
  std::string_view key = signer.spki;
  client::TrustedKeys keys(&key, 1);
  auto accept = [&](std::int64_t generated_at, std::optional<std::int64_t> previous) {
    auto doc = catalog_doc(generated_at);
    return accept_catalog(doc, signer.sig_doc(doc), previous, kNow, keys).has_value();
  };
  EXPECT_TRUE(accept(kCatalogFloor, std::nullopt));
  EXPECT_FALSE(accept(kCatalogFloor - 1, std::nullopt));
  EXPECT_TRUE(accept(kNow - 3600, kNow - 3600)) << "the same age is no rollback";
  EXPECT_FALSE(accept(kNow - 3600, kNow));
  // A reference that claims to come from two days ahead blocks nothing; one
  // exactly a day ahead still does.
  EXPECT_TRUE(accept(kNow - 3600, kNow + 2 * 86400));
  EXPECT_FALSE(accept(kNow - 3600, kNow + 86400));
}

TEST_F(CatalogStore, AMissingOrForeignFileMeansNoCache) {
  ASSERT_TRUE(take(catalog_doc(kNow)));
  // The signature of another document beside this one.
  write_file(dir_ / "catalog.json.sig", signer_.sig_doc(catalog_doc(kNow, "se-sto")));
  EXPECT_EQ(read_cached_catalog(dir_.path(), keys()).error(), ClientReasonCode::CpCatalogUnsigned);
  ASSERT_EQ(::unlink((dir_ / "catalog.json.sig").c_str()), 0);
  EXPECT_EQ(read_cached_catalog(dir_.path(), keys()).error(), ClientReasonCode::CpCatalogUnsigned);
  // A link in the document's place is not followed.
  write_file(dir_ / "elsewhere", catalog_doc(kNow));
  write_file(dir_ / "catalog.json.sig", signer_.sig_doc(catalog_doc(kNow)));
  ASSERT_EQ(::unlink((dir_ / "catalog.json").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "catalog.json").c_str()), 0);
  EXPECT_EQ(read_cached_catalog(dir_.path(), keys()).error(), ClientReasonCode::CpCatalogUnsigned);
}

// Fetches finishing together, and readers meanwhile: every pair a reader
// sees, and the pair left at the end, verifies.
TEST_F(CatalogStore, ConcurrentFetchesNeverMixTheirFiles) {
  constexpr int kWriters = 4, kRounds = 50;
  ASSERT_TRUE(take(catalog_doc(kNow, "first")));
  std::barrier start(kWriters + 1);
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // All of one age, so none is refused as a rollback.
        auto doc = catalog_doc(kNow, "loc-" + std::to_string(w) + "-" + std::to_string(i));
        (void)take(doc);
      }
    });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kWriters * kRounds; ++i) {
      if (!read_cached_catalog(dir_.path(), keys())) ++torn;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(read_cached_catalog(dir_.path(), keys()));
}

TEST_F(CatalogStore, FreshCacheIsServedWithoutAFetch) {
  const auto expires = kNow + 1;
  auto doc = catalog_doc(kNow - 60, "de-fra", expires);
  ASSERT_TRUE(cache_catalog(dir_.path(), VerifiedCatalog{{}, doc, signer_.sig_doc(doc)}));
  trust_catalog_keys({signer_.spki});
  std::atomic<int> asked = 0;
  const CatalogSources sources = sources_reaching_nothing(asked);

  auto fresh = fetch_catalog(dir_.path(), expires - 1, false, access_deadline(), sources);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->locations.at(0).id, "de-fra");
  EXPECT_EQ(asked, 0);
  // Expired, or a refresh asked for: fetched, and a failed fetch is its code.
  EXPECT_EQ(fetch_catalog(dir_.path(), expires, false, access_deadline(), sources).error(),
            proto::ReasonCode::CpUnreachable);
  EXPECT_EQ(fetch_catalog(dir_.path(), expires - 1, true, access_deadline(), sources).error(),
            proto::ReasonCode::CpUnreachable);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(load_cached_catalog_only(dir_.path())->expires_at, expires);
  trust_catalog_keys({});
  EXPECT_FALSE(load_cached_catalog(dir_.path())) << "the build's keys did not sign it";
}

// The stored pair is verified once, when it is taken (or at the first use
// of the files a former run left) and then served from memory: what the
// files turn into afterwards is never read again, and a bad pair offered
// for storing is refused and changes nothing.
TEST_F(CatalogStore, AStoredCatalogueIsHeldVerifiedAndTheFilesAreNotReadAgain) {
  trust_catalog_keys({signer_.spki});
  std::atomic<int> asked = 0;
  const CatalogSources sources = sources_reaching_nothing(asked);
  auto served_location = [&](const std::string& dir) -> std::string {
    auto served = fetch_catalog(dir, kNow, false, access_deadline(), sources);
    return served ? served->locations.at(0).id : std::string(proto::reason_code_text(served.error()));
  };

  const std::string doc = catalog_doc(kNow - 60);
  ASSERT_TRUE(take(doc));
  std::string tampered = doc;
  tampered.replace(tampered.find("de-fra"), 6, "xx-evl");
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"tampered document", [&] { write_file(dir_ / "catalog.json", tampered); }},
      {"signature gone", [&] { ASSERT_EQ(::unlink((dir_ / "catalog.json.sig").c_str()), 0); }},
      {"document gone", [&] { ASSERT_EQ(::unlink((dir_ / "catalog.json").c_str()), 0); }},
  };
  for (const auto& c : changes) {
    c.change();
    EXPECT_EQ(served_location(dir_.path()), "de-fra") << c.name;
    auto held = held_catalog(dir_.path());
    ASSERT_TRUE(held) << c.name;
    EXPECT_EQ((*held)->document, doc) << c.name;
  }
  EXPECT_EQ(asked, 0);

  // Offered for storing: a tampered pair is refused, memory and files stay.
  auto refused = take(tampered, signer_.sig_doc(doc));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CatalogRejection(ClientReasonCode::CpCatalogUnsigned));
  EXPECT_EQ(served_location(dir_.path()), "de-fra");
  EXPECT_FALSE(file_exists(dir_ / "catalog.json"));
  // A newer good pair replaces both.
  ASSERT_TRUE(take(catalog_doc(kNow, "se-sto")));
  EXPECT_EQ(served_location(dir_.path()), "se-sto");
  EXPECT_EQ(stored_doc(), catalog_doc(kNow, "se-sto"));

  // Files a former run left: read and verified at the first use only. A
  // pair that does not verify is no catalogue, and stays none.
  TempDir left, bad;
  write_file(left / "catalog.json", doc);
  write_file(left / "catalog.json.sig", signer_.sig_doc(doc));
  write_file(bad / "catalog.json", tampered);
  write_file(bad / "catalog.json.sig", signer_.sig_doc(doc));
  EXPECT_EQ(served_location(left.path()), "de-fra");
  EXPECT_EQ(held_catalog(bad.path()).error(), ClientReasonCode::CpCatalogUnsigned);
  write_file(left / "catalog.json", tampered);
  write_file(bad / "catalog.json", doc);
  EXPECT_EQ(served_location(left.path()), "de-fra");
  EXPECT_EQ(held_catalog(bad.path()).error(), ClientReasonCode::CpCatalogUnsigned);
  trust_catalog_keys({});
}

// A fetch that takes a while must not undo one that ended meanwhile: its
// older catalogue was new when it started, but the store is checked again
// when it is written.
TEST_F(CatalogStore, AFetchThatEndsLastDoesNotRollBackTheStore) {
  trust_catalog_keys({signer_.spki});
  ASSERT_TRUE(take(catalog_doc(kNow - 7200, "oldest", kNow - 1)));
  const std::string older = catalog_doc(kNow - 3600, "older");
  const std::string newer = catalog_doc(kNow - 60, "newer");
  ResolverWorkers nowhere{[](const std::string&, std::uint16_t) { return std::vector<core::SocketAddress>{}; },
                          [](const std::string&, std::uint16_t) { return std::vector<core::SocketAddress>{}; },
                          {}, std::chrono::milliseconds(50), std::chrono::milliseconds(10)};
  CatalogSources sources;
  std::once_flag other_fetch;
  sources.primary = [&](const CpRequest& request, transport::Deadline) -> std::expected<CpAnswer, proto::ReasonCode> {
    // While this fetch runs, another one stores the newer catalogue.
    std::call_once(other_fetch, [&] { ASSERT_TRUE(take(newer)); });
    const bool sig = request.kind == CpKind::catalog_sig;
    return CpAnswer{200, sig ? signer_.sig_doc(older) : older, std::nullopt};
  };
  sources.mirror.workers = &nowhere;
  sources.mirror_host = "mirror.test.invalid";

  auto served = fetch_catalog(dir_.path(), kNow, false, access_deadline(), sources);
  ASSERT_TRUE(served) << proto::reason_code_text(served.error());
  EXPECT_EQ(served->locations.at(0).id, "newer");
  EXPECT_EQ(stored_doc(), newer);
  trust_catalog_keys({});
}

// The access stack (its holds, the ladder's rungs, the engine) gets only
// what the store took: a fetched catalogue the store refused for a newer
// one stored meanwhile is applied nowhere.
TEST_F(CatalogStore, OnlyWhatTheStoreTookReachesTheAccessStack) {
  trust_catalog_keys({signer_.spki});
  AccessOptions options;
  options.state_dir = dir_.path();
  auto stack = AccessStack::build(std::move(options));
  ASSERT_TRUE(stack);
  auto applied = [&]() -> std::string {
    auto copy = (*stack)->catalog_copy();
    return copy ? copy->locations.at(0).id : "none";
  };
  ASSERT_TRUE(take(catalog_doc(kNow - 7200, "oldest", kNow - 1)));
  std::string served_doc = catalog_doc(kNow - 3600, "older");
  std::function<void()> meanwhile = [&] { ASSERT_TRUE(take(catalog_doc(kNow - 60, "newer"))); };
  CatalogSources sources;
  sources.stack = stack->get();
  sources.primary = [&](const CpRequest& request, transport::Deadline) -> std::expected<CpAnswer, proto::ReasonCode> {
    static std::mutex mu;
    {
      std::lock_guard lock(mu);
      if (meanwhile) std::exchange(meanwhile, nullptr)();
    }
    const bool sig = request.kind == CpKind::catalog_sig;
    return CpAnswer{200, sig ? signer_.sig_doc(served_doc) : served_doc, std::nullopt};
  };
  sources.mirror.workers = &nowhere_;
  sources.mirror_host = "mirror.test.invalid";

  auto served = fetch_catalog(dir_.path(), kNow, false, access_deadline(), sources);
  ASSERT_TRUE(served) << proto::reason_code_text(served.error());
  EXPECT_EQ(served->locations.at(0).id, "newer");
  EXPECT_EQ(applied(), "none");

  served_doc = catalog_doc(kNow - 10, "newest");
  served = fetch_catalog(dir_.path(), kNow, true, access_deadline(), sources);
  ASSERT_TRUE(served) << proto::reason_code_text(served.error());
  EXPECT_EQ(served->locations.at(0).id, "newest");
  EXPECT_EQ(applied(), "newest");
  trust_catalog_keys({});
}

}  // namespace
}  // namespace qorv::service::access
