// Keys made at run time for the tests, and documents signed with them.
#pragma once

#include <sodium.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "qorv-client/signed_document.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"

namespace qorv::client::testing {

// Each instance draws a fresh random seed, so no two signers share a key.
struct TestSigner {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> pub{};
  std::string spki;  // trusted-key text

  TestSigner() {
    // Aborts since a constructor cannot return an error and the key derivation below needs
    // libsodium started.
    if (!core::start_crypto()) std::abort();
    randombytes_buf(seed.data(), seed.size());
    auto k = keypair_from_secret(seed);
    pub = k.public_key();
    spki = ed25519_spki_base64(pub);
  }
  // Rebuilds the key pair from seed on each call; the seed is the only secret kept.
  std::array<std::uint8_t, 64> sign(std::string_view doc) const {
    auto k = keypair_from_secret(seed);
    return ed25519_sign_bytes(k, core::as_bytes(doc));
  }
  std::string sig_doc(std::string_view doc) const { return R"({"sig":")" + core::base64_encode(sign(doc)) + "\"}"; }
};

// A file that cannot be opened gives an empty string.
inline std::string read_data(const std::string& name) {
  std::ifstream f(std::string(QORV_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qorv::client::testing
