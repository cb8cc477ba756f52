/*
 * Checks server certificates with OpenSSL's X.509 code. parse_der and pin_of turn DER into
 * certificates and SHA-256 SPKI pins, add_trust_anchors and add_configured_anchors fill an
 * X509_STORE from PEM text, and ChainVerifier ties them together. create picks one mode from the
 * configuration: with pins it keeps only the pin list, otherwise it builds a store that must hold
 * at least one anchor. verify then either matches the end-entity key against the pins, or checks
 * the chain against the store for the given host name or IP address. The built-in anchor set is
 * parsed into a process-wide cache, guarded by a mutex, that every store filled from it shares.
 */
#include "x509_verify.hpp"
#include "qorv-transport/trust_anchors.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

namespace qorv::transport::detail {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves p past what it parsed, which is how trailing bytes are detected.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes mean it was not one certificate.
  if (cert != nullptr && p != der.data() + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return X509Ptr(cert);
}

}  // namespace

std::optional<SpkiPin> pin_of(X509* cert) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  if (key == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  // With der null, i2d allocates the encoding itself; it is freed with OPENSSL_free after hashing,
  // whether or not the digest succeeded.
  int len = i2d_X509_PUBKEY(key, &der);
  if (len <= 0) return std::nullopt;
  SpkiPin pin{};
  unsigned int out_len = 0;
  bool ok = EVP_Digest(der, static_cast<std::size_t>(len), pin.data(), &out_len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return std::nullopt;
  return pin;
}

int add_trust_anchors(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int added = 0;
  // PEM entries without a certificate, such as keys, have a null x509 and are skipped, and only
  // successful additions are counted; text with no entries leaves infos null, so the loop does not
  // run.
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return added;
}

int add_configured_anchors(X509_STORE* store, const TlsClientConfig& config) {
  // A configured ca_pem replaces the build's set rather than adding to it.
  if (!config.ca_pem.empty()) return add_trust_anchors(store, config.ca_pem);
  // The build's set is parsed once per process (again only when the text
  // changes, which the test build's may); a store takes its own reference
  // to each certificate.
  static std::mutex mu;
  static const char* parsed_from = nullptr;
  static std::vector<X509Ptr> built_in;
  std::lock_guard lock(mu);
  const std::string_view pem = built_in_trust_anchors();
  // The cache is keyed by the text's address. The test build hands out one stable string per
  // distinct text, so the same text is not parsed again and a new text replaces the cache.
  if (pem.data() != parsed_from) {
    parsed_from = pem.data();
    built_in.clear();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      // The extra reference keeps each certificate alive after pop_free releases the X509_INFO
      // entries.
      if (info->x509 && X509_up_ref(info->x509) == 1) built_in.emplace_back(info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  int added = 0;
  for (const auto& cert : built_in)
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  return added;
}

std::expected<ChainVerifier, TransportError> ChainVerifier::create(const TlsClientConfig& config) {
  ChainVerifier out;
  out.pins_ = config.pins;
  // With pins there is no store at all, and verify checks only the end-entity key.
  if (!config.pins.empty()) return out;
  out.store_.reset(X509_STORE_new(), X509_STORE_free);
  if (!out.store_) return std::unexpected(TransportError::of(TransportErrorKind::tls, "out of memory"));
  // A store with no anchors could verify nothing, so it is refused here rather than at each
  // handshake.
  if (add_configured_anchors(out.store_.get(), config) == 0)
    return std::unexpected(TransportError::of(TransportErrorKind::bad_certificate, "no trust anchor"));
  return out;
}

std::expected<void, TransportError> ChainVerifier::verify(std::span<const std::vector<std::uint8_t>> chain,
                                                          const std::string& name, bool name_is_ip) const {
  if (chain.empty()) return std::unexpected(TransportError::of(TransportErrorKind::bad_certificate));
  X509Ptr leaf = parse_der(chain.front());
  if (!leaf) return std::unexpected(TransportError::of(TransportErrorKind::bad_certificate));
  // Pin mode skips chain building and the name check entirely.
  if (!pins_.empty()) {
    auto pin = pin_of(leaf.get());
    if (!pin) return std::unexpected(TransportError::of(TransportErrorKind::bad_certificate));
    if (std::find(pins_.begin(), pins_.end(), *pin) == pins_.end())
      return std::unexpected(TransportError::of(TransportErrorKind::pin_mismatch));
    return {};
  }

  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& der : chain.subspan(1)) {
    // An intermediate that does not parse is left out, as a verifier
    // building the chain itself would ignore it.
    if (X509Ptr cert = parse_der(der); cert && sk_X509_push(untrusted, cert.get()) > 0) cert.release();
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int verified = 0;
  // Stays X509_V_ERR_UNSPECIFIED when the context cannot be set up or the name is not accepted, so
  // even that failure has a reason string.
  int error = X509_V_ERR_UNSPECIFIED;
  if (ctx && X509_STORE_CTX_init(ctx, store_.get(), leaf.get(), untrusted) == 1 &&
      X509_STORE_CTX_set_default(ctx, "ssl_server") == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // A length of 0 makes OpenSSL take the name's length from its terminating null.
    int set = name_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (set == 1) {
      verified = X509_verify_cert(ctx);
      error = X509_STORE_CTX_get_error(ctx);
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  if (verified == 1) return {};
  return std::unexpected(TransportError::of(TransportErrorKind::tls, X509_verify_cert_error_string(error)));
}

}  // namespace qorv::transport::detail
