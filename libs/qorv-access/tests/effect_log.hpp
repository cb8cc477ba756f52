// What the engine core leaves for its host, collected in order, and a
// catalogue command signed with a test key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qorv-client/signed_document.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-access/core.hpp"

namespace qorv::access::test {

// Effects are only seen after drain, which pulls next_effect until it comes back empty and appends
// each one in arrival order, so call it after every core step whose effects a test checks.
struct EffectLog {
  std::vector<EngineEffect> effects;

  void drain(EngineCore& core) {
    while (auto e = core.next_effect()) effects.push_back(std::move(*e));
  }
  // Copies out each logged effect holding alternative T, keeping log order; an empty log or no
  // match gives an empty vector.
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : effects)
      if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  // Narrows all<CoreNotice> to one kind byte.
  std::vector<CoreNotice> notices(std::uint8_t kind) const {
    std::vector<CoreNotice> out;
    for (const auto& n : all<CoreNotice>())
      if (n.kind == kind) out.push_back(n);
    return out;
  }
};

inline std::string catalogue_key(const std::array<std::uint8_t, 32>& seed) {
  return client::ed25519_spki_base64(client::keypair_from_secret(seed).public_key());
}

// Signs the exact document bytes with the seed's Ed25519 key; the signature travels base64-encoded
// as {"sig":"..."}, and catalogue_key of the same seed gives the matching public key.
inline CatalogCommand signed_catalogue(const std::array<std::uint8_t, 32>& seed, std::string document,
                                       std::string country = "de") {
  const auto sig = client::ed25519_sign_bytes(client::keypair_from_secret(seed), core::as_bytes(document));
  return CatalogCommand{std::move(document), R"({"sig":")" + core::base64_encode(sig) + "\"}", std::move(country)};
}

}  // namespace qorv::access::test
