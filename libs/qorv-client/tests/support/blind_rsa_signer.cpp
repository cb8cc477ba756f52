// The signer's side of RSA blind signatures (PrivateKey), for test programs
// only (qorv-client-test-signer): no shipped program signs.
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "blind_rsa/ossl.hpp"
#include "qorv-client/blind_rsa.hpp"

namespace qorv::client::blind_rsa {

// ---- PrivateKey ----

struct PrivateKey::Impl {
  // The OpenSSL key holding both the private and public parts. Copies of a PrivateKey share it
  // through the shared_ptr in impl_.
  PkeyPtr pkey;
};

// Builds a PrivateKey from a finished Impl and public key, so that private_from_pkey can fill the
// private fields.
struct PrivateKeyAccess {
  static PrivateKey make(std::shared_ptr<const PrivateKey::Impl> impl, PublicKey pub) {
    PrivateKey key;
    key.impl_ = std::move(impl);
    key.public_ = std::move(pub);
    return key;
  }
};

namespace {

// Declared ahead so that the factory methods below can call it before its definition.
std::expected<PrivateKey, BlindRsaError> private_from_pkey(PkeyPtr pkey);

}  // namespace

// Any failure of EVP_RSA_gen is reported as internal rather than as an invalid key.
std::expected<PrivateKey, BlindRsaError> PrivateKey::generate(unsigned bits) {
  PkeyPtr pkey(EVP_RSA_gen(bits));
  if (!pkey) return std::unexpected(BlindRsaError::internal);
  return private_from_pkey(std::move(pkey));
}

std::expected<PrivateKey, BlindRsaError> PrivateKey::from_der(ByteView der) {
  const unsigned char* p = der.data();
  // d2i_AutoPrivateKey advances p past what it parsed. The key is refused unless the whole buffer
  // was consumed, so trailing bytes give invalid_key.
  PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey || p != der.data() + der.size()) return std::unexpected(BlindRsaError::invalid_key);
  return private_from_pkey(std::move(pkey));
}

std::expected<PrivateKey, BlindRsaError> PrivateKey::from_pem(std::string_view pem) {
  // A read-only memory BIO over the PEM text. The int cast limits the input to INT_MAX bytes.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(BlindRsaError::internal);
  // Unlike from_der, any text after the first key block is not checked.
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return std::unexpected(BlindRsaError::invalid_key);
  return private_from_pkey(std::move(pkey));
}

// Only n, e, d, p and q are given. The CRT values dp = d mod (p-1), dq = d mod (q-1) and qinv =
// q^-1 mod p are derived here so that OpenSSL gets a full key pair.
std::expected<PrivateKey, BlindRsaError> PrivateKey::from_components(ByteView n_bytes, ByteView e_bytes,
                                                                     ByteView d_bytes, ByteView p_bytes,
                                                                     ByteView q_bytes) {
  // A secure-heap context, because it works on the private exponent and the factors.
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr n = bn_from(n_bytes), e = bn_from(e_bytes), d = bn_from(d_bytes), p = bn_from(p_bytes), q = bn_from(q_bytes);
  BnPtr dp = bn_new(), dq = bn_new(), qinv = bn_new(), p1 = bn_new(), q1 = bn_new();
  if (!ctx || !n || !e || !d || !p || !q || !dp || !dq || !qinv || !p1 || !q1) {
    return std::unexpected(BlindRsaError::internal);
  }
  // BN_mod_inverse fails when q has no inverse mod p, for example when p equals q. That case is
  // reported as invalid_key.
  if (BN_sub(p1.get(), p.get(), BN_value_one()) != 1 || BN_sub(q1.get(), q.get(), BN_value_one()) != 1 ||
      BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) != 1 || BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr) {
    return std::unexpected(BlindRsaError::invalid_key);
  }
  // The builder carries all eight values under OpenSSL's RSA parameter names, with FACTOR1 as p
  // and COEFFICIENT1 as the inverse of q mod p.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
    return std::unexpected(BlindRsaError::internal);
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  // On success EVP_PKEY_fromdata allocates pkey as a full key pair, and it is wrapped in a PkeyPtr
  // only at the return.
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return std::unexpected(BlindRsaError::invalid_key);
  }
  return private_from_pkey(PkeyPtr(pkey));
}

namespace {

std::expected<PrivateKey, BlindRsaError> private_from_pkey(PkeyPtr pkey) {
  // Keys of any other type are refused, so blind_sign can rely on the key being RSA.
  if (!EVP_PKEY_is_a(pkey.get(), "RSA")) return std::unexpected(BlindRsaError::invalid_key);
  // The public half goes through the same path as a received key.
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->pkey = std::move(pkey);
  unsigned char* spki = nullptr;
  // i2d_PUBKEY allocates the SPKI DER buffer, which is freed right after the public key is parsed.
  int len = i2d_PUBKEY(impl->pkey.get(), &spki);
  if (len <= 0) return std::unexpected(BlindRsaError::internal);
  // An error from from_spki is passed on unchanged, so a key the client side would refuse cannot
  // be used to sign.
  auto pub = PublicKey::from_spki(ByteView(spki, static_cast<std::size_t>(len)));
  OPENSSL_free(spki);
  if (!pub) return std::unexpected(pub.error());
  return PrivateKeyAccess::make(std::move(impl), std::move(*pub));
}

}  // namespace

// Encodes the full key pair as DER PrivateKeyInfo, that is PKCS#8. On any encoder failure the
// result is an empty byte string rather than an error.
Bytes PrivateKey::pkcs8_der() const {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(impl_->pkey.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  if (ectx == nullptr) return {};
  unsigned char* data = nullptr;
  std::size_t len = 0;
  Bytes out;
  if (OSSL_ENCODER_to_data(ectx, &data, &len) == 1) {
    out.assign(data, data + len);
    // The encoded private key is wiped before it is freed.
    OPENSSL_clear_free(data, len);
  }
  OSSL_ENCODER_CTX_free(ectx);
  return out;
}

std::expected<Bytes, BlindRsaError> PrivateKey::blind_sign(ByteView blinded_message) const {
  // k is the modulus length in bytes. The blinded message must be exactly k bytes and, read as a
  // big-endian number, less than n.
  const std::size_t k = public_.modulus_len();
  if (blinded_message.size() != k) return std::unexpected(BlindRsaError::unexpected_input_size);
  const auto& pk = public_.impl();
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr m = bn_from(blinded_message);
  if (!ctx || !m) return std::unexpected(BlindRsaError::internal);
  // A value at or above n would be reduced mod n, and the signature would then not match the
  // message as given.
  if (BN_cmp(m.get(), pk.n.get()) >= 0) return std::unexpected(BlindRsaError::unexpected_input_size);

  // RSASP1: the raw private-key operation (CRT with OpenSSL's own blinding).
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr));
  Bytes sig(k);
  std::size_t sig_len = sig.size();
  if (!pctx || EVP_PKEY_decrypt_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(pctx.get(), sig.data(), &sig_len, blinded_message.data(), blinded_message.size()) != 1) {
    return std::unexpected(BlindRsaError::signing_failure);
  }
  // If fewer than k bytes come back, the result is left-padded with zeros. For example, with k =
  // 256 and sig_len = 255, one zero byte is put in front.
  if (sig_len != k) {
    // Right-align a short result.
    Bytes padded(k - sig_len, 0);
    padded.insert(padded.end(), sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(sig_len));
    sig = std::move(padded);
  }
  // RSAVP1 must give the blinded message back.
  BnPtr s = bn_from(sig);
  BnPtr check = bn_new();
  if (!s || !check || BN_mod_exp(check.get(), s.get(), pk.e.get(), pk.n.get(), ctx.get()) != 1) {
    return std::unexpected(BlindRsaError::internal);
  }
  // Checking s^e mod n against m before returning means a faulty private-key result is reported as
  // signing_failure instead of being handed out.
  if (BN_cmp(check.get(), m.get()) != 0) return std::unexpected(BlindRsaError::signing_failure);
  return sig;
}

}  // namespace qorv::client::blind_rsa
