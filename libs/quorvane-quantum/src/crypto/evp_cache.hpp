// Process-wide fetched OpenSSL algorithms and per-thread reusable contexts.
#pragma once

#include <openssl/evp.h>

namespace qorv::quantum::crypto::detail {

// Fetched once per process; never freed.
EVP_CIPHER* chacha20();
EVP_MAC* poly1305_mac();
const EVP_MD* blake2s256();
EVP_MAC* hmac_mac();
EVP_MAC* blake2s_mac();

// Per-thread contexts, made on first use in a thread and freed at its exit.
EVP_CIPHER_CTX* thread_chacha20_ctx(bool sealing);  // keystream (encrypting zeros), one per direction
EVP_MAC_CTX* thread_poly1305_ctx();
EVP_MD_CTX* thread_md_ctx();
EVP_MAC_CTX* thread_hmac_ctx();
EVP_MAC_CTX* thread_blake2s_mac_ctx();

[[noreturn]] void backend_failure(const char* what);

}  // namespace qorv::quantum::crypto::detail
