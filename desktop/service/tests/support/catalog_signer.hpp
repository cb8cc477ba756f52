// A catalogue signing key made at run time, and the signature documents it
// gives, for tests that hand the daemon catalogues of their own.
#pragma once

#include <array>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>

#include "qorv-client/signed_document.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/random.hpp"

namespace qorv::service::testing {

struct CatalogSigner {
  std::array<std::uint8_t, 32> seed{};
  std::string spki;  // the trusted-key text of its public key

  CatalogSigner() {
    if (!core::start_crypto()) std::abort();
    core::Random::system().fill(seed);
    spki = client::ed25519_spki_base64(client::keypair_from_secret(seed).public_key());
  }
  std::string sig_doc(std::string_view document) const {
    auto sig = client::ed25519_sign_bytes(client::keypair_from_secret(seed), core::as_bytes(document));
    return R"({"sig":")" + core::base64_encode(sig) + "\"}";
  }
};

}  // namespace qorv::service::testing
