/*
 * Fetches each OpenSSL algorithm once per process into a function-local static and hands out
 * per-thread contexts built over those algorithms, so callers reuse contexts instead of allocating
 * one per operation. Any failed fetch or context allocation goes to backend_failure, which logs
 * and aborts, so every pointer returned here is non-null. Each call on a thread returns that
 * thread's same context object, so callers must reinitialise it before each use.
 */
#include "crypto/evp_cache.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstdlib>
#include <memory>

#include "quorvane-log/log.hpp"

namespace qorv::quantum::crypto::detail {
namespace {

// Turns a C free function into a unique_ptr deleter, so thread_local contexts are released when
// their thread exits.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

EVP_CIPHER* fetch_cipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) backend_failure(name);
  return c;
}

EVP_MAC* fetch_mac(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (m == nullptr) backend_failure(name);
  return m;
}

}  // namespace

void backend_failure(const char* what) {
  QORV_ERROR("quorvane_quantum::crypto", "crypto backend unavailable; aborting", {"algorithm", what});
  std::abort();
}

EVP_CIPHER* chacha20() {
  // Function-local static initialisation runs once even when several threads make the first call
  // at the same time.
  static EVP_CIPHER* cipher = fetch_cipher("ChaCha20");
  return cipher;
}

EVP_MAC* poly1305_mac() {
  static EVP_MAC* mac = fetch_mac("POLY1305");
  return mac;
}

const EVP_MD* blake2s256() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) backend_failure("BLAKE2S-256");
    return m;
  }();
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = fetch_mac("HMAC");
  return mac;
}

EVP_MAC* blake2s_mac() {
  static EVP_MAC* mac = fetch_mac("BLAKE2SMAC");
  return mac;
}

EVP_CIPHER_CTX* thread_chacha20_ctx(bool sealing) {
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
  auto make = [] {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The context is bound to ChaCha20 here with no key or IV, so it must be given both before it
    // produces output.
    if (c == nullptr || EVP_EncryptInit_ex2(c, chacha20(), nullptr, nullptr, nullptr) != 1)
      backend_failure("cipher context");
    return Ctx(c);
  };
  // Two independent contexts, one per direction, are made on the thread's first call, so resetting
  // one never disturbs the other.
  thread_local Ctx seal = make(), open = make();
  return sealing ? seal.get() : open.get();
}

EVP_MAC_CTX* thread_poly1305_ctx() {
  thread_local std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>> ctx(
      EVP_MAC_CTX_new(poly1305_mac()));
  if (!ctx) backend_failure("poly1305 context");
  return ctx.get();
}

EVP_MD_CTX* thread_md_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  if (!ctx) backend_failure("digest context");
  return ctx.get();
}

EVP_MAC_CTX* thread_hmac_ctx() {
  thread_local std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>> ctx = [] {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(hmac_mac());
    if (c == nullptr) backend_failure("hmac context");
    // The buffer is non-const because the OSSL_PARAM builder takes a char pointer, and a length of
    // 0 makes OpenSSL take the length from the terminator.
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(c, params) != 1) backend_failure("hmac digest");
    return std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>(c);
  }();
  return ctx.get();
}

EVP_MAC_CTX* thread_blake2s_mac_ctx() {
  thread_local std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>> ctx(
      EVP_MAC_CTX_new(blake2s_mac()));
  if (!ctx) backend_failure("blake2s mac context");
  return ctx.get();
}

}  // namespace qorv::quantum::crypto::detail
