#include "access/catalog_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "access/access_stack.hpp"
#include "access/catalog_fetch.hpp"
#include "qorv-core/state_file.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {

constexpr std::string_view kCatalogStoreTarget = "qorv_service::catalog";

// Held by every read and write of the pair in this process.
std::mutex& pair_mutex() {
  static std::mutex mu;
  return mu;
}

std::expected<VerifiedCatalog, client::ClientReasonCode> read_pair_locked(const std::string& state_dir,
                                                                         client::TrustedKeys keys) {
  auto document = core::read_file_nofollow(catalog_json_path(state_dir), kMaxCatalogBytes);
  if (!document || !*document) return std::unexpected(client::ClientReasonCode::CpCatalogUnsigned);
  auto signature = core::read_file_nofollow(catalog_sig_path(state_dir), kMaxCatalogBytes);
  if (!signature || !*signature) return std::unexpected(client::ClientReasonCode::CpCatalogUnsigned);
  auto catalog = client::verify_and_decode_catalog(**document, **signature, keys);
  if (!catalog) return std::unexpected(catalog.error());
  return VerifiedCatalog{std::move(*catalog), std::move(**document), std::move(**signature)};
}

std::expected<void, core::StateError> write_pair_locked(const std::string& state_dir, const VerifiedCatalog& verified) {
  if (auto r = core::write_state_file(state_dir, kCatalogFile, verified.document); !r) return r;
  return core::write_state_file(state_dir, kCatalogSigFile, verified.signature);
}

using HeldResult = std::expected<std::shared_ptr<const VerifiedCatalog>, client::ClientReasonCode>;

// What the process holds for one state directory, and the keys that
// verified it: other keys (a test program choosing its own) verify the
// files again.
struct HeldCatalogue {
  std::vector<std::string> keys;
  HeldResult pair;
};

// Guarded by pair_mutex().
std::map<std::string, HeldCatalogue>& held_catalogues() {
  static std::map<std::string, HeldCatalogue> held;
  return held;
}

bool same_keys(const std::vector<std::string>& held, client::TrustedKeys keys) {
  return std::equal(held.begin(), held.end(), keys.begin(), keys.end());
}

void hold_locked(const std::string& state_dir, client::TrustedKeys keys, HeldResult pair) {
  held_catalogues().insert_or_assign(state_dir, HeldCatalogue{{keys.begin(), keys.end()}, std::move(pair)});
}

// The held catalogue, read from the files and verified at the first use.
const HeldResult& held_locked(const std::string& state_dir, client::TrustedKeys keys) {
  auto& held = held_catalogues();
  if (auto it = held.find(state_dir); it != held.end() && same_keys(it->second.keys, keys)) return it->second.pair;
  HeldResult pair = std::unexpected(client::ClientReasonCode::CpCatalogUnsigned);
  if (auto read = read_pair_locked(state_dir, keys)) {
    pair = std::make_shared<const VerifiedCatalog>(std::move(*read));
  } else {
    pair = std::unexpected(read.error());
  }
  hold_locked(state_dir, keys, std::move(pair));
  return held.at(state_dir).pair;
}

// Older than the floor, or older than the catalogue it would replace
// (`previous`, unless that one claims to come from further ahead than the
// skew allows).
bool refused_by_age(const client::Catalog& catalog, std::optional<std::int64_t> previous, std::int64_t now) {
  if (catalog.generated_at < kCatalogFloor) return true;
  return previous && *previous <= now + kRollbackSkew && catalog.generated_at < *previous;
}

}  // namespace

std::string catalog_json_path(std::string_view state_dir) { return core::join_path(state_dir, kCatalogFile); }
std::string catalog_sig_path(std::string_view state_dir) { return core::join_path(state_dir, kCatalogSigFile); }

// Weak, so that the test programs' own keys, when a test program links
// them, are the ones that count.
[[gnu::weak]] client::TrustedKeys catalog_keys() { return client::builtin_catalog_keys(); }

std::expected<VerifiedCatalog, CatalogRejection> accept_catalog(std::string document, std::string signature,
                                                                std::optional<std::int64_t> previous_generated_at,
                                                                std::int64_t now, client::TrustedKeys keys) {
  if (auto v = client::verify_signed_document(document, signature, keys); !v) return std::unexpected(v.error());
  auto catalog = client::read_catalog(document);
  if (!catalog || catalog->locations.empty()) return std::unexpected(client::ClientReasonCode::CpBadRequest);
  if (refused_by_age(*catalog, previous_generated_at, now)) return std::unexpected(CatalogRefused{});
  return VerifiedCatalog{std::move(*catalog), std::move(document), std::move(signature)};
}

std::expected<VerifiedCatalog, client::ClientReasonCode> read_cached_catalog(const std::string& state_dir,
                                                                            client::TrustedKeys keys) {
  std::lock_guard lock(pair_mutex());
  return read_pair_locked(state_dir, keys);
}

std::expected<std::shared_ptr<const VerifiedCatalog>, client::ClientReasonCode> held_catalog(
    const std::string& state_dir) {
  std::lock_guard lock(pair_mutex());
  return held_locked(state_dir, catalog_keys());
}

std::optional<VerifiedCatalog> load_cached_catalog(const std::string& state_dir) {
  auto held = held_catalog(state_dir);
  if (!held) return std::nullopt;
  return **held;
}

std::optional<client::Catalog> load_cached_catalog_only(const std::string& state_dir) {
  auto held = held_catalog(state_dir);
  if (!held) return std::nullopt;
  return (*held)->catalog;
}

std::expected<void, core::StateError> cache_catalog(const std::string& state_dir, const VerifiedCatalog& verified) {
  std::lock_guard lock(pair_mutex());
  held_catalogues().erase(state_dir);
  return write_pair_locked(state_dir, verified);
}

std::expected<VerifiedCatalog, CatalogRejection> take_fetched_catalog(const std::string& state_dir,
                                                                      VerifiedCatalog fetched, std::int64_t now,
                                                                      client::TrustedKeys keys) {
  // The rollback check and the write share one hold of the lock: of two
  // fetches ending together, the older catalogue cannot land last.
  std::lock_guard lock(pair_mutex());
  std::optional<std::int64_t> previous;
  if (const auto& held = held_locked(state_dir, keys)) previous = (*held)->catalog.generated_at;
  if (refused_by_age(fetched.catalog, previous, now)) return std::unexpected(CatalogRefused{});
  if (auto w = write_pair_locked(state_dir, fetched); !w)
    QORV_WARN(kCatalogStoreTarget, "caching the verified catalog failed", {"error", w.error().message()});
  hold_locked(state_dir, keys, std::make_shared<const VerifiedCatalog>(fetched));
  return fetched;
}

namespace {

using SourcesFor = std::function<std::expected<CatalogSources, proto::ReasonCode>()>;

std::expected<client::Catalog, proto::ReasonCode> fetch_catalog_from(const std::string& state_dir, std::int64_t now,
                                                                     bool force, transport::Deadline deadline,
                                                                     const SourcesFor& sources_for) {
  auto cached = load_cached_catalog_only(state_dir);
  if (cached && !force && now < cached->expires_at) return std::move(*cached);
  auto sources = sources_for();
  if (!sources) return std::unexpected(sources.error());
  // A stale or forced cache still guards against a rollback.
  std::optional<std::int64_t> previous;
  if (cached) previous = cached->generated_at;
  // A fetched catalogue, verified and read by the fetch, is checked against
  // the held one again and stored under one hold of the store's lock before
  // anything uses it: another fetch may have stored a newer catalogue while
  // this one ran, and then that one stays and serves.
  CatalogSources keeping = std::move(*sources);
  keeping.keep = [&state_dir, now](VerifiedCatalog fetched) {
    return take_fetched_catalog(state_dir, std::move(fetched), now, catalog_keys());
  };
  auto fetched = fetch_catalog_now(keeping, previous, now, deadline, catalog_keys());
  if (fetched) return std::move(fetched->catalog);
  if (std::holds_alternative<CatalogRefused>(fetched.error())) {
    if (auto again = load_cached_catalog_only(state_dir)) return std::move(*again);
    return std::unexpected(proto::ReasonCode::CpCatalogUnsigned);
  }
  const auto code = std::get<client::ClientReasonCode>(fetched.error());
  QORV_WARN(kCatalogStoreTarget, "fetching the catalog failed", {"code", client::client_reason_name(code)});
  return std::unexpected(reason_from_api_code(code));
}

}  // namespace

std::expected<client::Catalog, proto::ReasonCode> fetch_catalog(const std::string& state_dir, std::int64_t now,
                                                                bool force, transport::Deadline deadline,
                                                                const CatalogSources& sources) {
  return fetch_catalog_from(state_dir, now, force, deadline,
                            [&sources]() -> std::expected<CatalogSources, proto::ReasonCode> { return sources; });
}

std::expected<client::Catalog, proto::ReasonCode> fetch_catalog(AccessHandle& access, std::int64_t now, bool force,
                                                                transport::Deadline deadline) {
  return fetch_catalog_from(access.state_dir(), now, force, deadline,
                            [&access]() -> std::expected<CatalogSources, proto::ReasonCode> {
                              auto stack = access.stack();
                              if (!stack) return std::unexpected(stack.error());
                              return daemon_catalog_sources(**stack);
                            });
}

}  // namespace qorv::service::access
