// RSA blind signatures (RSABSSA-SHA384-PSS-Deterministic) on OpenSSL's
// big-number API. EMSA-PSS encoding is written out here because the salt must
// be injectable for known-answer tests; the RSA operations on secrets use
// constant-time exponentiation and Montgomery multiplication.
#include "qorv-client/blind_rsa.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

#include "blind_rsa/der.hpp"
#include "blind_rsa/ossl.hpp"

namespace qorv::client::blind_rsa {

namespace {

// Gives the minimal big-endian bytes of the number, with no leading zeros; zero gives an empty
// result.
Bytes bn_bytes(const BIGNUM* b) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

// Left-pads with zeros to exactly `len` bytes. BN_bn2binpad returns -1 when the number needs more
// than `len` bytes, so a value that does not fit gives an empty result, which callers check for.
Bytes bn_bytes_padded(const BIGNUM* b, std::size_t len) {
  Bytes out(len);
  if (BN_bn2binpad(b, out.data(), static_cast<int>(len)) != static_cast<int>(len)) return {};
  return out;
}

std::array<std::uint8_t, kHashLen> sha384(ByteView data) {
  std::array<std::uint8_t, kHashLen> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

// MGF1 with SHA-384, XORed into `out`.
void mgf1_xor(ByteView seed, std::uint8_t* out, std::size_t len) {
  // The block is seed || 4-byte counter; only the counter bytes change between rounds.
  Bytes block(seed.begin(), seed.end());
  block.resize(seed.size() + 4);
  std::size_t done = 0;
  // Each round XORs one 48-byte SHA-384 block into `out`, with a big-endian counter starting at 0.
  // For a 207-byte mask that is five rounds, the last using only 15 of its bytes.
  for (std::uint32_t counter = 0; done < len; ++counter) {
    block[seed.size() + 0] = static_cast<std::uint8_t>(counter >> 24);
    block[seed.size() + 1] = static_cast<std::uint8_t>(counter >> 16);
    block[seed.size() + 2] = static_cast<std::uint8_t>(counter >> 8);
    block[seed.size() + 3] = static_cast<std::uint8_t>(counter);
    auto digest = sha384(block);
    for (std::size_t i = 0; i < digest.size() && done < len; ++i, ++done) out[done] ^= digest[i];
  }
}

// EMSA-PSS-ENCODE (RFC 8017 section 9.1.1) with SHA-384 and the given salt.
std::expected<Bytes, BlindRsaError> emsa_pss_encode(ByteView message, std::size_t em_bits, ByteView salt) {
  const std::size_t em_len = (em_bits + 7) / 8;
  // The encoded message must hold the hash, the salt, the 0x01 separator and the 0xbc trailer.
  // With a 48-byte hash and salt, that is at least 98 bytes.
  if (em_len < kHashLen + salt.size() + 2) return std::unexpected(BlindRsaError::message_too_long);
  const auto m_hash = sha384(message);
  // M' = eight zero bytes || mHash || salt, hashed below into H.
  Bytes m_prime(8, 0);
  m_prime.insert(m_prime.end(), m_hash.begin(), m_hash.end());
  m_prime.insert(m_prime.end(), salt.begin(), salt.end());
  const auto h = sha384(m_prime);

  Bytes em(em_len, 0);
  // Worked layout for a 2048-bit modulus: em_bits 2047 and em_len 256, so db_len is 207. The 0x01
  // goes at index 158, the salt at 159..206, H at 207..254 and 0xbc at 255. Every byte before
  // index 158 is a zero PS byte.
  const std::size_t db_len = em_len - kHashLen - 1;
  // DB = PS || 0x01 || salt
  em[db_len - salt.size() - 1] = 0x01;
  std::copy(salt.begin(), salt.end(), em.begin() + static_cast<std::ptrdiff_t>(db_len - salt.size()));
  // The mask is derived from H and applied over the whole DB before H itself is copied in after
  // it.
  mgf1_xor(h, em.data(), db_len);
  // Clears the leading bits beyond em_bits so the encoded value stays below the modulus. For
  // em_bits 2047 the shift is 1 and the mask is 0x7f. When em_bits is a multiple of 8 the mask is
  // 0xff.
  em[0] &= static_cast<std::uint8_t>(0xff >> (8 * em_len - em_bits));
  std::copy(h.begin(), h.end(), em.begin() + static_cast<std::ptrdiff_t>(db_len));
  em[em_len - 1] = 0xbc;
  return em;
}

// Builds an OpenSSL RSA public key from n and e through the parameter-builder API. Any failing
// step gives nullptr.
PkeyPtr rsa_public_pkey(const BIGNUM* n, const BIGNUM* e) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(pkey);
}

// Montgomery product a*b mod n; a and b below n.
bool mont_mul(BIGNUM* out, const BIGNUM* a, const BIGNUM* b, BN_MONT_CTX* mont, BN_CTX* ctx) {
  // BN_to_montgomery turns a into a·R. Montgomery multiplication by b then removes one R, which
  // leaves the plain product a·b mod n in `out`.
  BnPtr a_mont = bn_new();
  if (!a_mont) return false;
  BN_set_flags(a_mont.get(), BN_FLG_CONSTTIME);
  return BN_to_montgomery(a_mont.get(), a, mont, ctx) == 1 &&
         BN_mod_mul_montgomery(out, a_mont.get(), b, mont, ctx) == 1;
}

}  // namespace

std::string_view to_string(BlindRsaError error) {
  switch (error) {
    case BlindRsaError::invalid_key: return "invalid key";
    case BlindRsaError::message_too_long: return "message too long";
    case BlindRsaError::invalid_input: return "invalid input";
    case BlindRsaError::invalid_blind: return "invalid blind";
    case BlindRsaError::random_failure: return "random source failure";
    case BlindRsaError::unexpected_input_size: return "unexpected input size";
    case BlindRsaError::signing_failure: return "signing failure";
    case BlindRsaError::verification_failed: return "verification failed";
    case BlindRsaError::internal: return "internal error";
  }
  // Reached only for a value outside the listed enumerators.
  return "blind rsa error";
}

// ---- PublicKey ----

namespace {

std::expected<std::shared_ptr<const PublicKey::Impl>, BlindRsaError> make_public(BnPtr n, BnPtr e) {
  // SHA-384 PSS with a 48-byte salt needs an encoded message of at least
  // 98 bytes; e must be odd and greater than 1.
  if (!n || !e || BN_num_bits(n.get()) < 1024 || !BN_is_odd(n.get()) || !BN_is_odd(e.get()) || BN_is_one(e.get()) ||
      BN_cmp(e.get(), n.get()) >= 0) {
    return std::unexpected(BlindRsaError::invalid_key);
  }
  // n and e are moved into the key only once the EVP key has been built from them. A failure
  // leaves nothing half-filled.
  auto impl = std::make_shared<PublicKey::Impl>();
  impl->pkey = rsa_public_pkey(n.get(), e.get());
  if (!impl->pkey) return std::unexpected(BlindRsaError::invalid_key);
  impl->n = std::move(n);
  impl->e = std::move(e);
  return impl;
}

}  // namespace

std::expected<PublicKey, BlindRsaError> PublicKey::from_spki(ByteView der) {
  const unsigned char* p = der.data();
  // d2i_PUBKEY advances p past what it parsed. Requiring p to reach the end rejects DER with
  // trailing bytes.
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey || p != der.data() + der.size()) return std::unexpected(BlindRsaError::invalid_key);
  // Both plain RSA and RSA-PSS keys are accepted. Only n and e are taken from either.
  if (!EVP_PKEY_is_a(pkey.get(), "RSA") && !EVP_PKEY_is_a(pkey.get(), "RSA-PSS")) {
    return std::unexpected(BlindRsaError::invalid_key);
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // EVP_PKEY_get_bn_param allocates the numbers it returns. Both are freed here when either read
  // fails, because no owner has taken them yet.
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    BN_free(e);
    return std::unexpected(BlindRsaError::invalid_key);
  }
  auto impl = make_public(BnPtr(n), BnPtr(e));
  if (!impl) return std::unexpected(impl.error());
  PublicKey key;
  // The bit length of n sets modulus_bits and, from it, the byte length used for padding blinded
  // messages and signatures.
  key.bits_ = static_cast<std::size_t>(BN_num_bits((*impl)->n.get()));
  key.impl_ = std::move(*impl);
  return key;
}

Bytes PublicKey::modulus() const { return bn_bytes_padded(impl_->n.get(), modulus_len()); }
Bytes PublicKey::public_exponent() const { return bn_bytes(impl_->e.get()); }

// i2d_PUBKEY allocates the output buffer itself. It is copied and then released with OPENSSL_free.
// An encoding failure gives an empty result.
Bytes PublicKey::spki_der() const {
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(impl_->pkey.get(), &out);
  if (len <= 0) return {};
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// Re-encodes n and e under the id-RSASSA-PSS identifier, whichever of the two key types from_spki
// read.
Bytes PublicKey::spki_pss_der() const {
  return der::rsassa_pss_spki(der::rsa_public_key(modulus(), public_exponent()));
}

// ---- BlindingState ----

struct BlindingState::Impl {
  BnPtr inverse;  // r^-1 mod n, flagged constant-time
};

// Reaches into BlindingState's private Impl so the blinding code can create a state and read its
// inverse.
struct BlindAccess {
  static BlindingState make(BnPtr inverse) {
    auto impl = std::make_unique<BlindingState::Impl>();
    impl->inverse = std::move(inverse);
    return BlindingState(std::move(impl));
  }
  // A moved-from or default state has no Impl and gives nullptr. finalize turns that into
  // invalid_blind.
  static const BIGNUM* inverse(const BlindingState& s) { return s.impl_ ? s.impl_->inverse.get() : nullptr; }
};

BlindingState::BlindingState() = default;
BlindingState::BlindingState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlindingState::~BlindingState() { wipe(); }
BlindingState::BlindingState(BlindingState&&) noexcept = default;
BlindingState& BlindingState::operator=(BlindingState&& other) noexcept {
  if (this != &other) {
    // The state being overwritten is wiped first, so its inverse is not leaked by the assignment.
    wipe();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
bool BlindingState::empty() const { return !impl_ || !impl_->inverse; }
void BlindingState::wipe() {
  // BN_clear_free overwrites the limbs before freeing them.
  impl_.reset();
}

// ---- client operations ----

namespace {

std::expected<BlindResult, BlindRsaError> blind_impl(const PublicKey& key, ByteView message, ByteView salt,
                                                     const BIGNUM* given, BlindForm form) {
  const auto& pk = key.impl();
  const BIGNUM* n = pk.n.get();
  // The PSS encoding uses one bit fewer than the modulus, as EMSA-PSS requires for verification to
  // succeed.
  auto encoded = emsa_pss_encode(message, key.modulus_bits() - 1, salt);
  if (!encoded) return std::unexpected(encoded.error());

  BnCtxPtr ctx(BN_CTX_secure_new());
  MontPtr mont(BN_MONT_CTX_new());
  BnPtr m = bn_from(*encoded);
  BnPtr gcd = bn_new();
  BnPtr r = bn_new();
  BnPtr inverse = bn_new();
  BnPtr x = bn_new();
  BnPtr z = bn_new();
  if (!ctx || !mont || !m || !gcd || !r || !inverse || !x || !z || BN_MONT_CTX_set(mont.get(), n, ctx.get()) != 1) {
    return std::unexpected(BlindRsaError::internal);
  }
  BN_set_flags(r.get(), BN_FLG_CONSTTIME);
  BN_set_flags(inverse.get(), BN_FLG_CONSTTIME);
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);

  // The encoded message must be invertible modulo n.
  if (BN_gcd(gcd.get(), m.get(), n, ctx.get()) != 1) return std::unexpected(BlindRsaError::internal);
  if (!BN_is_one(gcd.get())) return std::unexpected(BlindRsaError::invalid_input);

  // A caller-supplied blind is either r or its inverse, as `form` says. The other one is derived
  // by modular inversion. Zero, values not below n and values not invertible modulo n give
  // invalid_blind.
  if (given != nullptr) {
    if (BN_is_zero(given) || BN_cmp(given, n) >= 0) return std::unexpected(BlindRsaError::invalid_blind);
    BIGNUM* known = form == BlindForm::r ? r.get() : inverse.get();
    BIGNUM* derived = form == BlindForm::r ? inverse.get() : r.get();
    if (BN_copy(known, given) == nullptr) return std::unexpected(BlindRsaError::internal);
    BN_set_flags(known, BN_FLG_CONSTTIME);
    if (BN_mod_inverse(derived, known, n, ctx.get()) == nullptr) return std::unexpected(BlindRsaError::invalid_blind);
  } else {
    // r uniform in [1, n)
    do {
      // BN_priv_rand_range_ex draws from [0, n). The loop rejects zero.
      if (BN_priv_rand_range_ex(r.get(), n, 0, ctx.get()) != 1) return std::unexpected(BlindRsaError::random_failure);
    } while (BN_is_zero(r.get()));
    if (BN_mod_inverse(inverse.get(), r.get(), n, ctx.get()) == nullptr) {
      return std::unexpected(BlindRsaError::invalid_blind);
    }
  }

  // x = r^e mod n; z = m * x mod n
  if (BN_mod_exp_mont_consttime(x.get(), r.get(), pk.e.get(), n, ctx.get(), mont.get()) != 1 ||
      !mont_mul(z.get(), x.get(), m.get(), mont.get(), ctx.get())) {
    return std::unexpected(BlindRsaError::internal);
  }
  Bytes blinded = bn_bytes_padded(z.get(), key.modulus_len());
  if (blinded.empty()) return std::unexpected(BlindRsaError::internal);
  core::secure_zero(encoded->data(), encoded->size());
  // Only the inverse is kept in the blinding state, because finalize needs nothing else. r itself
  // is dropped with the local numbers.
  return BlindResult{std::move(blinded), BlindAccess::make(std::move(inverse))};
}

}  // namespace

std::expected<BlindResult, BlindRsaError> blind(const PublicKey& key, ByteView message) {
  std::array<std::uint8_t, kSaltLen> salt{};
  // Each call uses a fresh random 48-byte salt, so blinding the same message twice gives different
  // encodings. The salt is wiped after use, on success and failure alike.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::unexpected(BlindRsaError::random_failure);
  auto result = blind_impl(key, message, salt, nullptr, BlindForm::r);
  core::secure_zero(salt.data(), salt.size());
  return result;
}

std::expected<BlindResult, BlindRsaError> blind_with(const PublicKey& key, ByteView message, ByteView salt,
                                                     ByteView blind, BlindForm form) {
  // Lets callers fix both the salt and the blind. The blind bytes are read as a big-endian number.
  if (salt.size() != kSaltLen) return std::unexpected(BlindRsaError::unexpected_input_size);
  BnPtr given = bn_from(blind);
  if (!given) return std::unexpected(BlindRsaError::internal);
  BN_set_flags(given.get(), BN_FLG_CONSTTIME);
  return blind_impl(key, message, salt, given.get(), form);
}

std::expected<Bytes, BlindRsaError> finalize(const PublicKey& key, ByteView message, ByteView blind_signature,
                                             BlindingState&& state) {
  // Taking ownership here means the inverse is wiped on every return path, including the early
  // failures.
  BlindingState owned = std::move(state);  // wiped when this returns
  const BIGNUM* inverse = BlindAccess::inverse(owned);
  if (inverse == nullptr) return std::unexpected(BlindRsaError::invalid_blind);
  if (blind_signature.size() != key.modulus_len()) return std::unexpected(BlindRsaError::unexpected_input_size);
  const BIGNUM* n = key.impl().n.get();

  BnCtxPtr ctx(BN_CTX_secure_new());
  MontPtr mont(BN_MONT_CTX_new());
  BnPtr z = bn_from(blind_signature);
  BnPtr s = bn_new();
  if (!ctx || !mont || !z || !s || BN_MONT_CTX_set(mont.get(), n, ctx.get()) != 1) {
    return std::unexpected(BlindRsaError::internal);
  }
  // A blind signature not below n is refused before it is multiplied.
  if (BN_cmp(z.get(), n) >= 0) return std::unexpected(BlindRsaError::unexpected_input_size);
  BN_set_flags(s.get(), BN_FLG_CONSTTIME);
  // s = z * inv mod n, with the secret inverse in Montgomery form.
  if (!mont_mul(s.get(), inverse, z.get(), mont.get(), ctx.get())) return std::unexpected(BlindRsaError::internal);
  Bytes sig = bn_bytes_padded(s.get(), key.modulus_len());
  if (sig.empty()) return std::unexpected(BlindRsaError::internal);
  // The unblinded signature is checked with a standard PSS verifier before it is returned. A wrong
  // answer from the signer comes back as verification_failed and not as a signature.
  if (auto ok = verify(key, message, sig); !ok) return std::unexpected(ok.error());
  return sig;
}

std::expected<void, BlindRsaError> verify(const PublicKey& key, ByteView message, ByteView signature) {
  // A signature whose length differs from the modulus length fails at once, without reaching
  // OpenSSL.
  if (signature.size() != key.modulus_len()) return std::unexpected(BlindRsaError::verification_failed);
  const auto digest = sha384(message);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.impl().pkey.get(), nullptr));
  // The verifier is pinned to PSS with SHA-384, MGF1 with SHA-384 and a salt length of kSaltLen. A
  // signature made with any other parameters fails.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha384()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha384()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(kSaltLen)) != 1) {
    return std::unexpected(BlindRsaError::internal);
  }
  // EVP_PKEY_verify is given the SHA-384 digest of the message, not the message itself.
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    return std::unexpected(BlindRsaError::verification_failed);
  }
  return {};
}

}  // namespace qorv::client::blind_rsa
