#include "quorvane-quantum/crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <cstring>

#include "crypto/evp_cache.hpp"
#include "qorv-core/crypto.hpp"

namespace qorv::quantum::crypto {
namespace {

void make_nonce(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// EVP lengths are int; the tunnel never comes near this, refuse rather than truncate.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// The key a thread's context holds: a call with the same key sets only the
// nonce, which spares the key set-up on every packet of a session.
struct HeldKey {
  std::array<std::uint8_t, 32> bytes{};
  bool set = false;
  ~HeldKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  // The key to hand to the context: none when it holds this one already.
  const std::uint8_t* to_set(const std::uint8_t* key) {
    if (set && std::memcmp(bytes.data(), key, bytes.size()) == 0) return nullptr;
    std::memcpy(bytes.data(), key, bytes.size());
    set = true;
    return key;
  }
  // After a failed step the context's state is unknown: set the key again.
  bool forget() {
    set = false;
    return false;
  }
};

// One seal or open on this thread's reusable context: the nonce is set per
// call, the key when it changed.
bool evp_seal(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
              std::span<std::uint8_t> data, std::uint8_t* tag) {
  if (!fits_int(ad.size()) || !fits_int(data.size())) return false;
  thread_local HeldKey held;
  EVP_CIPHER_CTX* ctx = detail::thread_seal_ctx();
  if (EVP_EncryptInit_ex2(ctx, nullptr, held.to_set(key), nonce, nullptr) != 1) return held.forget();
  int len = 0;
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return held.forget();
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
    return held.forget();
  if (EVP_EncryptFinal_ex(ctx, nullptr, &len) != 1) return held.forget();
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag) == 1 || held.forget();
}

bool evp_open(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
              std::span<std::uint8_t> data, const std::uint8_t* tag) {
  if (!fits_int(ad.size()) || !fits_int(data.size())) return false;
  thread_local HeldKey held;
  EVP_CIPHER_CTX* ctx = detail::thread_open_ctx();
  if (EVP_DecryptInit_ex2(ctx, nullptr, held.to_set(key), nonce, nullptr) != 1) return held.forget();
  int len = 0;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return held.forget();
  if (!data.empty() &&
      EVP_DecryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
    return held.forget();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, const_cast<std::uint8_t*>(tag)) != 1)
    return held.forget();
  return EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1 || held.forget();
}

}  // namespace

bool ChaChaPoly::seal(std::uint64_t counter, std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                      std::span<std::uint8_t, kAeadTagSize> tag) const {
  std::uint8_t nonce[12];
  make_nonce(counter, nonce);
  return evp_seal(key_.data(), nonce, ad, data, tag.data());
}

bool ChaChaPoly::open(std::uint64_t counter, std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                      std::span<const std::uint8_t, kAeadTagSize> tag) const {
  std::uint8_t nonce[12];
  make_nonce(counter, nonce);
  return evp_open(key_.data(), nonce, ad, data, tag.data());
}

bool chacha20poly1305_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                           std::span<std::uint8_t> out) {
  if (out.size() < plaintext.size() + kAeadTagSize) return false;
  if (!plaintext.empty() && out.data() != plaintext.data()) std::memmove(out.data(), plaintext.data(), plaintext.size());
  return evp_seal(key.data(), nonce.data(), ad, out.first(plaintext.size()), out.data() + plaintext.size());
}

bool chacha20poly1305_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad,
                           std::span<std::uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize) return false;
  std::size_t n = ciphertext.size() - kAeadTagSize;
  if (out.size() < n) return false;
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ciphertext.data() + n, kAeadTagSize);
  if (n != 0 && out.data() != ciphertext.data()) std::memmove(out.data(), ciphertext.data(), n);
  if (evp_open(key.data(), nonce.data(), ad, out.first(n), tag)) return true;
  wipe(out.data(), n);
  return false;
}

bool ChaChaPoly::seal_to(std::uint64_t counter, std::span<const std::uint8_t> ad,
                         std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) const {
  if (out.size() < plaintext.size() + kAeadTagSize) return false;
  if (!plaintext.empty() && out.data() != plaintext.data())
    std::memmove(out.data(), plaintext.data(), plaintext.size());
  return seal(counter, ad, out.first(plaintext.size()),
              std::span<std::uint8_t, kAeadTagSize>(out.data() + plaintext.size(), kAeadTagSize));
}

bool ChaChaPoly::open_to(std::uint64_t counter, std::span<const std::uint8_t> ad,
                         std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) const {
  if (ciphertext.size() < kAeadTagSize) return false;
  std::size_t n = ciphertext.size() - kAeadTagSize;
  if (out.size() < n) return false;
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ciphertext.data() + n, kAeadTagSize);
  if (n != 0 && out.data() != ciphertext.data()) std::memmove(out.data(), ciphertext.data(), n);
  if (open(counter, ad, out.first(n), tag)) return true;
  wipe(out.data(), n);
  return false;
}

bool xchacha_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                  std::span<std::uint8_t> out) {
  if (out.size() < plaintext.size() + kAeadTagSize) return false;
  if (!core::start_crypto()) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                                    ad.data(), ad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool xchacha_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad,
                  std::span<std::uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize || out.size() < ciphertext.size() - kAeadTagSize) return false;
  if (!core::start_crypto()) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, 32> key,
                                       std::span<const std::uint8_t, 16> input) {
  std::array<std::uint8_t, 32> out{};
  crypto_core_hchacha20(out.data(), input.data(), key.data(), nullptr);
  return out;
}

}  // namespace qorv::quantum::crypto
