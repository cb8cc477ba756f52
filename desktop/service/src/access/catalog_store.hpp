// The last verified catalogue, kept in the state directory as the two files
// the backend sent: "catalog.json" (the document, byte for byte) and
// "catalog.json.sig" (its detached signature document).
//
// Nothing is used before its signature is checked. The process reads and
// verifies the stored pair once, at its first use, and then keeps the
// verified catalogue in memory: a pair accepted later replaces it there and
// in the files, and readers never go back to the files. A torn, tampered or
// foreign file only means "no cached catalogue". A pair is written only
// after it was accepted, document first, each file replaced whole (mode
// 0600). Every read and write of the pair in this process holds one lock,
// so two fetches finishing together can never leave one's document beside
// the other's signature, and a reader never sees a half-replaced pair.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "qorv-client/catalog.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-client/signed_document.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-proto/reason_code.hpp"
#include "qorv-transport/http.hpp"

namespace qorv::service::access {

inline constexpr std::string_view kCatalogFile = "catalog.json";
inline constexpr std::string_view kCatalogSigFile = "catalog.json.sig";
// No catalogue generated before this (2026-08-23 00:00:00 UTC) is taken.
inline constexpr std::int64_t kCatalogFloor = 1787443200;
inline constexpr std::size_t kMaxCatalogBytes = 10485760;
// A previous catalogue that claims to be generated further ahead than this
// is not trusted as the rollback reference.
inline constexpr std::int64_t kRollbackSkew = 86400;

std::string catalog_json_path(std::string_view state_dir);
std::string catalog_sig_path(std::string_view state_dir);

// The keys catalogues are checked with: those of the build. Only test
// programs (the test build of the daemon among them) can choose others, with
// keys their tests generate.
client::TrustedKeys catalog_keys();

// A catalogue whose signature was checked, with the bytes it came from.
struct VerifiedCatalog {
  client::Catalog catalog;
  std::string document;
  std::string signature;
};

// Why a fetched pair was not taken: refused (too old, or older than the one
// it would replace: nothing is wrong with the network or the backend), or
// a code (bad signature cp.catalog_unsigned, not a catalogue or no
// locations cp.bad_request).
struct CatalogRefused {
  bool operator==(const CatalogRefused&) const = default;
};
using CatalogRejection = std::variant<CatalogRefused, client::ClientReasonCode>;

// The acceptance rules of a fetched pair. `previous_generated_at` is that
// of the catalogue it would replace, if any.
std::expected<VerifiedCatalog, CatalogRejection> accept_catalog(std::string document, std::string signature,
                                                                std::optional<std::int64_t> previous_generated_at,
                                                                std::int64_t now, client::TrustedKeys keys);

// The stored files, read and verified again (what the process takes in at
// the first use): cp.catalog_unsigned when a file is missing, unreadable or
// too large, else the verification's code.
std::expected<VerifiedCatalog, client::ClientReasonCode> read_cached_catalog(const std::string& state_dir,
                                                                            client::TrustedKeys keys);

// The verified catalogue the process holds for `state_dir` (catalog_keys()),
// or why there is none; the files are read only at the first use.
std::expected<std::shared_ptr<const VerifiedCatalog>, client::ClientReasonCode> held_catalog(
    const std::string& state_dir);
// The same, with every failure meaning "no cached catalogue".
std::optional<VerifiedCatalog> load_cached_catalog(const std::string& state_dir);
std::optional<client::Catalog> load_cached_catalog_only(const std::string& state_dir);

// Writes a pair over the stored one: the document, then (when that worked)
// the signature. The pair is read and verified again at its next use.
std::expected<void, core::StateError> cache_catalog(const std::string& state_dir, const VerifiedCatalog& verified);

// Checks a fetched pair (verified and read by accept_catalog) against the
// cached one (the rollback reference) and, when accepted, holds it and
// caches it. A rejected pair leaves the held catalogue and the files alone.
std::expected<VerifiedCatalog, CatalogRejection> take_fetched_catalog(const std::string& state_dir,
                                                                      VerifiedCatalog fetched, std::int64_t now,
                                                                      client::TrustedKeys keys);

struct CatalogSources;
class AccessHandle;

// The catalogue for a reader: the cached one while `now` is before its
// expiry and nothing forces a fetch; otherwise a fetch from `sources`, whose
// accepted catalogue is cached. A refused fetch keeps serving the cached
// one, even stale (cp.catalog_unsigned without one); a failed fetch is its
// code; a fetch ends by `deadline`.
std::expected<client::Catalog, proto::ReasonCode> fetch_catalog(const std::string& state_dir, std::int64_t now,
                                                                bool force, transport::Deadline deadline,
                                                                const CatalogSources& sources);
// The same in the handle's state directory, from the daemon's sources (the
// handle's stack and the build's mirror); the stack is built only when a
// fetch is due.
std::expected<client::Catalog, proto::ReasonCode> fetch_catalog(AccessHandle& access, std::int64_t now, bool force,
                                                                transport::Deadline deadline);

}  // namespace qorv::service::access
