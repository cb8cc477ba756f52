// HPKE base-mode sender on OpenSSL primitives: X25519 agreement, HMAC-SHA256
// for the labelled HKDF, AES-128-GCM and ChaCha20-Poly1305 for sealing.
#include "qorv-client/hpke.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <fmt/format.h>

namespace qorv::client::hpke {
namespace {

// Prefix of every labelled HKDF input. kHashLen is the SHA-256 output size, so it is the size of
// each extract result and the most that one expand block can give.
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::size_t kHashLen = 32;

// Deleters for the OpenSSL key and context objects, so they are freed on every early error return.
struct HpkePkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct HpkePkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using HpkePkeyPtr = std::unique_ptr<EVP_PKEY, HpkePkeyFree>;
using HpkePkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, HpkePkeyCtxFree>;

// Builds labelled HKDF inputs by concatenation. The string_view overload appends only the label's
// characters, with no terminator.
void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }
void append(Bytes& out, std::string_view part) { append(out, core::as_bytes(part)); }

// Zeroes a byte vector before it goes away.
struct WipeOnExit {
  Bytes& bytes;
  // The guard holds a reference, so it must be declared after the vector it wipes. Locals are
  // destroyed in reverse order, so the zeroing runs before the vector releases its storage.
  ~WipeOnExit() { core::secure_zero(bytes.data(), bytes.size()); }
};

// Suite id for the DHKEM labels: the text "KEM" followed by a two-byte KEM identifier.
std::array<std::uint8_t, 5> kem_suite_id() { return {'K', 'E', 'M', 0x00, 0x20}; }

// The text "HPKE" followed by three two-byte identifiers. Only the last two bytes vary; they come
// from aead_id(), so the two senders derive different keys from the same shared secret.
std::array<std::uint8_t, 10> hpke_suite_id(const HpkeSender& sender) {
  auto aead = sender.aead_id();
  return {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, aead[0], aead[1]};
}

// Any id other than aes128_gcm selects ChaCha20-Poly1305. key_len() and aead_name() make the same
// split.
const EVP_CIPHER* cipher_of(AeadId id) {
  return id == AeadId::aes128_gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
}

}  // namespace

std::string_view to_string(HpkeError error) {
  switch (error) {
    case HpkeError::keygen: return "keygen";
    case HpkeError::pubkey: return "pubkey";
    case HpkeError::dh: return "dh";
    case HpkeError::hkdf_length: return "hkdf length";
    case HpkeError::aead_key: return "aead key";
    case HpkeError::seq_overflow: return "seq overflow";
    case HpkeError::seal: return "seal";
    case HpkeError::receiver_not_supported: return "hpke receiver not supported";
  }
  // Reached only for a value outside the listed enumerators.
  return "hpke";
}

// HMAC-SHA256 keyed by salt over "HPKE-v1" || suite_id || label || ikm. The result is resized to
// the length HMAC reports, which is normally kHashLen.
Bytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes message;
  WipeOnExit wipe{message};
  // Reserving the exact total means the appends never reallocate, so no unwiped copy of ikm is
  // left behind in a freed buffer.
  message.reserve(kVersionLabel.size() + suite_id.size() + label.size() + ikm.size());
  append(message, kVersionLabel);
  append(message, suite_id);
  append(message, label);
  append(message, ikm);
  Bytes prk(kHashLen);
  unsigned int len = 0;
  // An empty salt is an empty HMAC key; HMAC() needs a non-null pointer.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size()), message.data(),
       message.size(), prk.data(), &len);
  prk.resize(len);
  return prk;
}

// Expands with a single HMAC block keyed by prk, then truncates. For example, length 12 gives the
// prefix bytes 0x00 0x0C and keeps the first 12 of the 32 output bytes.
std::expected<Bytes, HpkeError> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                               std::size_t length) {
  // Every length the sender asks for fits in one HMAC block.
  if (length >= 65536 || length > kHashLen) return std::unexpected(HpkeError::hkdf_length);
  Bytes message;
  WipeOnExit wipe{message};
  // Two-byte big-endian output length, followed by the labelled info and the block counter 0x01.
  message.push_back(static_cast<std::uint8_t>(length >> 8));
  message.push_back(static_cast<std::uint8_t>(length & 0xff));
  append(message, kVersionLabel);
  append(message, suite_id);
  append(message, label);
  append(message, info);
  message.push_back(0x01);
  Bytes block(kHashLen);
  unsigned int len = 0;
  HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), message.data(), message.size(), block.data(), &len);
  block.resize(length);
  return block;
}

// ---- Sealer ----

struct Sealer::Cipher {
  // Owned by this wrapper and freed when the Sealer's cipher_ is destroyed. The key is already
  // loaded into this context.
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

// sender_ is not owned, so the sender must outlive the Sealer. The file-level senders below live
// for the whole program.
Sealer::Sealer(const HpkeSender* sender, std::unique_ptr<Cipher> cipher, std::array<std::uint8_t, kNonceLen> base_nonce,
               std::uint64_t seq)
    : sender_(sender), cipher_(std::move(cipher)), base_nonce_(base_nonce), seq_(seq) {}

// Zeroes the base nonce. The key material inside the cipher context is released by Cipher's
// destructor.
Sealer::~Sealer() { core::secure_zero(base_nonce_.data(), base_nonce_.size()); }
// A moved-from Sealer has a null cipher_, so seal() on it returns HpkeError::seal.
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;

// The key must match both sender.key_len() and the cipher's own key length. The first init selects
// the cipher, then the IV length is set to kNonceLen, and only then is the key loaded. Any failed
// step gives aead_key.
std::expected<Sealer, HpkeError> Sealer::from_key_schedule(const HpkeSender& sender, ByteView key,
                                                           std::span<const std::uint8_t, kNonceLen> base_nonce,
                                                           std::uint64_t sequence) {
  if (key.size() != sender.key_len()) return std::unexpected(HpkeError::aead_key);
  auto cipher = std::make_unique<Cipher>();
  cipher->ctx = EVP_CIPHER_CTX_new();
  // The key is set once here; each seal only sets the nonce.
  if (cipher->ctx == nullptr ||
      EVP_EncryptInit_ex(cipher->ctx, cipher_of(sender.id()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher->ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_CIPHER_CTX_get_key_length(cipher->ctx) != static_cast<int>(key.size()) ||
      EVP_EncryptInit_ex(cipher->ctx, nullptr, nullptr, key.data(), nullptr) != 1) {
    return std::unexpected(HpkeError::aead_key);
  }
  std::array<std::uint8_t, kNonceLen> nonce{};
  std::copy(base_nonce.begin(), base_nonce.end(), nonce.begin());
  return Sealer(&sender, std::move(cipher), nonce, sequence);
}

std::expected<Bytes, HpkeError> Sealer::seal(ByteView aad, ByteView plaintext) {
  // UINT64_MAX is refused, so ++seq_ below never wraps back to 0 and reuses the first nonce.
  if (seq_ == UINT64_MAX) return std::unexpected(HpkeError::seq_overflow);
  // OpenSSL lengths are int, so the plaintext plus the appended tag must fit in INT32_MAX.
  if (!cipher_ || aad.size() > INT32_MAX || plaintext.size() > INT32_MAX - kTagLen) {
    return std::unexpected(HpkeError::seal);
  }
  std::array<std::uint8_t, kNonceLen> nonce = base_nonce_;
  // XORs seq_ as an 8-byte big-endian number into the last 8 nonce bytes. For example, seq_ 0x0102
  // flips the last byte by 0x02 and the one before it by 0x01.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kNonceLen - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
  // Encrypts in place. The buffer starts as a copy of the plaintext and carries kTagLen extra
  // bytes for the tag.
  Bytes out(plaintext.begin(), plaintext.end());
  out.resize(plaintext.size() + kTagLen);
  EVP_CIPHER_CTX* ctx = cipher_->ctx;
  int len = 0;
  // Only the nonce is reset here; the cipher and key were set once in from_key_schedule.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  // AAD goes in with a null output buffer, and the call is skipped when the AAD is empty.
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  int written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, out.data(), &len, out.data(), static_cast<int>(plaintext.size())) == 1;
    written = len;
  }
  if (ok) {
    // written sums the Update and Final output, and must equal the plaintext size for the seal to
    // count.
    ok = EVP_EncryptFinal_ex(ctx, out.data() + written, &len) == 1;
    written += len;
  }
  if (ok) ok = static_cast<std::size_t>(written) == plaintext.size();
  if (ok) {
    // The tag lands directly after the ciphertext, so the output is ciphertext || tag.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), out.data() + plaintext.size()) == 1;
  }
  core::secure_zero(nonce.data(), nonce.size());
  // On any failure the partial output is wiped and seq_ is left unchanged.
  if (!ok) {
    core::secure_zero(out.data(), out.size());
    return std::unexpected(HpkeError::seal);
  }
  ++seq_;
  return out;
}

// ---- HpkeSender ----

std::string_view HpkeSender::aead_name() const {
  return id_ == AeadId::aes128_gcm ? "AES-128-GCM" : "ChaCha20-Poly1305";
}

// Key length in bytes: 16 for AES-128-GCM, 32 otherwise.
std::size_t HpkeSender::key_len() const { return id_ == AeadId::aes128_gcm ? 16 : 32; }

std::string HpkeSender::debug() const {
  auto aead = aead_id();
  // Doubled braces are literal braces in fmt.
  return fmt::format("HpkeSender {{ aead: {}, id: {}, aead_id: [{}, {}] }}", aead_name(),
                     id_ == AeadId::aes128_gcm ? "Aes128Gcm" : "ChaCha20Poly1305", aead[0], aead[1]);
}

// One-shot seal: a fresh ephemeral key is made for each call, one message is sealed at sequence 0,
// and enc is returned with the ciphertext.
std::expected<SealOutput, HpkeError> HpkeSender::seal(ByteView info, ByteView aad, ByteView plaintext,
                                                      ByteView receiver_public_key) const {
  auto setup = setup_sealer(info, receiver_public_key);
  if (!setup) return std::unexpected(setup.error());
  auto ciphertext = setup->sealer->seal(aad, plaintext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return SealOutput{setup->enc, std::move(*ciphertext)};
}

std::expected<SealerSetup, HpkeError> HpkeSender::setup_sealer(ByteView info, ByteView receiver_public_key) const {
  HpkePkeyCtxPtr kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  // Generates a random X25519 key pair as the ephemeral sender key.
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1) {
    return std::unexpected(HpkeError::keygen);
  }
  HpkePkeyPtr ephemeral(raw);
  X25519Key sk{};
  std::size_t sk_len = sk.size();
  // The raw private key is zeroed both on the failure path and after the delegate returns.
  if (EVP_PKEY_get_raw_private_key(ephemeral.get(), sk.data(), &sk_len) != 1 || sk_len != sk.size()) {
    core::secure_zero(sk.data(), sk.size());
    return std::unexpected(HpkeError::keygen);
  }
  // setup_sealer_with_ephemeral takes the private key directly, so a caller can also supply a
  // fixed key.
  auto result = setup_sealer_with_ephemeral(info, receiver_public_key, sk);
  core::secure_zero(sk.data(), sk.size());
  return result;
}

std::expected<SealerSetup, HpkeError> HpkeSender::setup_sealer_with_ephemeral(
    ByteView info, ByteView receiver_public_key,
    std::span<const std::uint8_t, kX25519KeyLen> ephemeral_private_key) const {
  HpkePkeyPtr ephemeral(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ephemeral_private_key.data(), ephemeral_private_key.size()));
  if (!ephemeral) return std::unexpected(HpkeError::keygen);
  X25519Key enc{};
  std::size_t enc_len = enc.size();
  // enc is the ephemeral public key; the receiver needs it to derive the same secret.
  if (EVP_PKEY_get_raw_public_key(ephemeral.get(), enc.data(), &enc_len) != 1 || enc_len != enc.size()) {
    return std::unexpected(HpkeError::pubkey);
  }

  // X25519 agreement; OpenSSL refuses the all-zero result of a small-order
  // receiver key.
  if (receiver_public_key.size() != kX25519KeyLen) return std::unexpected(HpkeError::dh);
  HpkePkeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, receiver_public_key.data(), receiver_public_key.size()));
  if (!peer) return std::unexpected(HpkeError::dh);
  HpkePkeyCtxPtr dctx(EVP_PKEY_CTX_new(ephemeral.get(), nullptr));
  Bytes dh(kX25519KeyLen);
  WipeOnExit wipe_dh{dh};
  std::size_t dh_len = dh.size();
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), dh.data(), &dh_len) != 1 || dh_len != kX25519KeyLen) {
    return std::unexpected(HpkeError::dh);
  }
  static const std::array<std::uint8_t, kX25519KeyLen> kZero{};
  // Refuses an all-zero shared value, compared in constant time.
  if (CRYPTO_memcmp(dh.data(), kZero.data(), kX25519KeyLen) == 0) return std::unexpected(HpkeError::dh);

  // DHKEM encapsulation.
  const auto kem_id = kem_suite_id();
  // DHKEM: extract from the DH output with an empty salt, then expand over kem_context into a
  // 32-byte shared secret.
  Bytes eae_prk = labeled_extract(kem_id, {}, "eae_prk", dh);
  WipeOnExit wipe_eae{eae_prk};
  // kem_context is enc || receiver public key, 64 bytes.
  Bytes kem_context(enc.begin(), enc.end());
  append(kem_context, receiver_public_key);
  auto shared_secret = labeled_expand(kem_id, eae_prk, "shared_secret", kem_context, kHashLen);
  if (!shared_secret) return std::unexpected(shared_secret.error());
  WipeOnExit wipe_ss{*shared_secret};

  // Key schedule, base mode: no pre-shared key, no exporter secret.
  const auto suite_id = hpke_suite_id(*this);
  // Base mode: psk_id and psk are empty. The context is the mode byte 0x00 || psk_id_hash ||
  // info_hash, 65 bytes in total.
  Bytes psk_id_hash = labeled_extract(suite_id, {}, "psk_id_hash", {});
  Bytes info_hash = labeled_extract(suite_id, {}, "info_hash", info);
  Bytes context{0x00};
  append(context, psk_id_hash);
  append(context, info_hash);
  // The shared secret is the salt and the empty psk is the input keying material.
  Bytes secret = labeled_extract(suite_id, *shared_secret, "secret", {});
  WipeOnExit wipe_secret{secret};
  // The key (key_len() bytes) and the kNonceLen base nonce come from the same secret under
  // different labels.
  auto key = labeled_expand(suite_id, secret, "key", context, key_len());
  if (!key) return std::unexpected(key.error());
  WipeOnExit wipe_key{*key};
  auto base_nonce = labeled_expand(suite_id, secret, "base_nonce", context, kNonceLen);
  if (!base_nonce) return std::unexpected(base_nonce.error());
  WipeOnExit wipe_nonce{*base_nonce};

  // The sequence starts at 0, so the first seal uses the base nonce unchanged.
  auto sealer = Sealer::from_key_schedule(*this, *key, std::span<const std::uint8_t, kNonceLen>(base_nonce->data(), kNonceLen), 0);
  if (!sealer) return std::unexpected(sealer.error());
  return SealerSetup{enc, std::make_unique<Sealer>(std::move(*sealer))};
}

// No receiver side exists: this and the two methods below always return receiver_not_supported.
std::expected<Bytes, HpkeError> HpkeSender::open(ByteView, ByteView, ByteView, ByteView, ByteView) const {
  return std::unexpected(HpkeError::receiver_not_supported);
}

std::expected<void, HpkeError> HpkeSender::setup_opener(ByteView, ByteView, ByteView) const {
  return std::unexpected(HpkeError::receiver_not_supported);
}

std::expected<std::pair<Bytes, Bytes>, HpkeError> HpkeSender::generate_key_pair() const {
  return std::unexpected(HpkeError::receiver_not_supported);
}

namespace {
// Both senders are constant-initialised and live for the whole program, so pointers to them handed
// to Sealer or callers stay valid.
constinit const HpkeSender kAes128Gcm{AeadId::aes128_gcm};
constinit const HpkeSender kChaCha20Poly1305{AeadId::chacha20_poly1305};
constinit const HpkeSender* const kSenders[] = {&kAes128Gcm, &kChaCha20Poly1305};
}  // namespace

const HpkeSender& aes128_gcm_sender() { return kAes128Gcm; }
const HpkeSender& chacha20_poly1305_sender() { return kChaCha20Poly1305; }
std::span<const HpkeSender* const> senders() { return kSenders; }

// Linear scan in kSenders order, AES-128-GCM first; returns nullptr when no sender's suite()
// equals suite.
const HpkeSender* sender_for(const Suite& suite) {
  for (const HpkeSender* sender : kSenders) {
    if (sender->suite() == suite) return sender;
  }
  return nullptr;
}

}  // namespace qorv::client::hpke
