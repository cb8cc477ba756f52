/*
 * Holds the cryptographic pieces of the mesh messages and the JSON plaintexts they carry. BLAKE2s
 * from OpenSSL backs a plain hash and an HMAC, which derive keys from an X25519 shared secret.
 * Boxes are then sealed with XChaCha20-Poly1305, with a purpose string as associated data. A mesh
 * credential is a fixed byte layout followed by an Ed25519 signature over a label plus that
 * layout, checked with libsodium. Notes and labels are written as compact JSON and sealed into
 * boxes; on receipt they are opened and parsed, and notes are also checked against a per-sender
 * sequence table.
 */
#include "qorv-mesh-runtime/messages/sealed.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "messages/reader.hpp"
#include "qorv-core/crypto.hpp"

namespace qorv::mesh {

namespace {

// Domain-separation labels mixed into each derivation. Changing any one of them changes the keys,
// proofs or signed messages derived under it, so existing boxes, credentials and proofs stop
// verifying.
constexpr std::string_view kBoxLabel = "qorv box v1";
constexpr std::string_view kMeetLabel = "amxq tdgl e6";
constexpr std::string_view kCredentialLabel = "qorv mesh credential v1";
constexpr std::string_view kProofLabel = "wdjj xjzx kzhkz q6";
// XChaCha20 nonce and Poly1305 tag sizes, which fix the box layout used by seal and open.
constexpr std::size_t kNonceLen = 24;
constexpr std::size_t kTagLen = 16;

// The function-local static is initialized once, even under concurrent first calls. A failed fetch
// leaves it null, which both hash functions treat as fatal.
const EVP_MD* blake2s_md() {
  // Fetched once; the provider keeps it alive for the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

// These overloads view a string or fixed array as bytes without copying, so the view is valid only
// while its source lives.
ByteView bv(std::string_view s) { return core::as_bytes(s); }
template <std::size_t N>
ByteView bv(const std::array<std::uint8_t, N>& a) {
  return {a.data(), N};
}

// Zeroes a secret when it leaves scope.
template <typename T>
struct Wipe {
  // Holds a reference, so it must be declared after the value it wipes. Being destroyed first, it
  // runs on every return path, early returns included.
  T& v;
  ~Wipe() { core::secure_zero(v.data(), v.size()); }
};

}  // namespace

namespace detail {

// Hashes the parts as one concatenated stream; for example, parts {a, b} give the same digest as a
// single part holding a followed by b.
Bytes32 blake2s256(std::initializer_list<ByteView> parts) {
  Bytes32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && blake2s_md() && EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) == 1;
  for (auto p : parts)
    if (ok) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned len = 0;
  // The length check ensures that all 32 output bytes were filled.
  if (ok) ok = EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  // A missing BLAKE2s in the crypto library is a broken installation, not an
  // input problem; stop rather than hand out a zero key.
  if (!ok) std::abort();
  return out;
}

// HMAC built on BLAKE2s-256 with its 64-byte block. A key longer than 64 bytes is first hashed to
// 32 bytes, and any key is then zero-padded to 64. For example, a 32-byte pseudorandom key fills
// the first half of k0 and the rest stays zero.
Bytes32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  constexpr std::size_t block = 64;
  std::array<std::uint8_t, block> k0{};
  Wipe<std::array<std::uint8_t, block>> wipe_k0{k0};
  if (key.size() > block) {
    auto h = blake2s256({key});
    std::copy(h.begin(), h.end(), k0.begin());
  } else {
    std::copy(key.begin(), key.end(), k0.begin());
  }
  std::array<std::uint8_t, block> ipad{}, opad{};
  Wipe<std::array<std::uint8_t, block>> wipe_i{ipad}, wipe_o{opad};
  // Each padded key byte is XORed with the inner and outer pad constants.
  for (std::size_t i = 0; i < block; ++i) {
    ipad[i] = k0[i] ^ 0x36;
    opad[i] = k0[i] ^ 0x5c;
  }
  // inner = H(ipad || parts...)
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The inner digest gets its own context because the outer hash takes its full 32-byte result
  // after opad.
  bool ok = ctx && blake2s_md() && EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ipad.data(), block) == 1;
  for (auto p : parts)
    if (ok) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  Bytes32 inner{};
  unsigned len = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
  // The outer hash over opad and the inner digest is the tag; the inner digest is then wiped
  // because it depends on the key.
  auto out = blake2s256({bv(opad), bv(inner)});
  core::secure_zero(inner.data(), inner.size());
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Boxes

std::optional<Bytes32> box_shared_secret(const Bytes32& secret_key, const Key& public_key) {
  // Yields no secret when libsodium cannot be initialized.
  if (!core::start_crypto()) return std::nullopt;
  Bytes32 out{};
  // libsodium refuses (returns -1 for) an all-zero result; check anyway.
  if (crypto_scalarmult(out.data(), secret_key.data(), public_key.bytes.data()) != 0 ||
      sodium_is_zero(out.data(), out.size())) {
    core::secure_zero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

namespace {
// Derives the box key in two HMAC steps. First, the label-keyed HMAC of the X25519 secret gives a
// pseudorandom key. That key then keys an HMAC over "key", the sender's public key and the
// recipient's public key. Both ends reach the same shared secret and pass the public keys in
// sender-then-recipient order, so a box from A to B and one from B to A use different keys.
std::optional<Bytes32> box_key(const Bytes32& own_secret, const Key& other_public, const Key& sender_public,
                               const Key& recipient_public) {
  auto shared = box_shared_secret(own_secret, other_public);
  if (!shared) return std::nullopt;
  Wipe<Bytes32> wipe_shared{*shared};
  auto prk = detail::hmac_blake2s(bv(kBoxLabel), {bv(*shared)});
  Wipe<Bytes32> wipe_prk{prk};
  return detail::hmac_blake2s(bv(prk), {bv(std::string_view("key")), sender_public.view(), recipient_public.view()});
}
}  // namespace

namespace detail {
// Output is a version byte, the 24-byte nonce, then ciphertext with its 16-byte tag; a 10-byte
// plaintext gives 1 + 24 + 10 + 16 = 51 bytes. The purpose is authenticated as associated data, so
// opening under another purpose fails. The nonce must not repeat under the same key pair, as with
// any use of this cipher.
std::expected<Bytes, SealError> seal_box_with_nonce(const Bytes32& own_secret, const Key& own_public,
                                                    const Key& recipient_public, std::string_view purpose,
                                                    ByteView plaintext, const std::array<std::uint8_t, 24>& nonce) {
  if (plaintext.size() > kMaxBoxPlaintext) return std::unexpected(SealError::too_large);
  // Derives as the sender: own public key first and recipient second, the order open_box rebuilds
  // on the other side.
  auto key = box_key(own_secret, recipient_public, own_public, recipient_public);
  if (!key) return std::unexpected(SealError::zero_shared);
  Wipe<Bytes32> wipe_key{*key};
  Bytes box(1 + kNonceLen + plaintext.size() + kTagLen);
  box[0] = kSealedBoxVersion;
  std::copy(nonce.begin(), nonce.end(), box.begin() + 1);
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + 1 + kNonceLen, &clen, plaintext.data(), plaintext.size(),
                                                 reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(),
                                                 nullptr, nonce.data(), key->data()) != 0)
    return std::unexpected(SealError::cipher_failed);
  // The built box passes through SealedBox::make before it is returned, and a rejection there is
  // reported as too_large.
  auto checked = SealedBox::make(std::move(box));
  if (!checked) return std::unexpected(SealError::too_large);
  return checked->bytes();
}
}  // namespace detail

std::expected<Bytes, SealError> seal_box(const Bytes32& own_secret, const Key& own_public, const Key& recipient_public,
                                         std::string_view purpose, ByteView plaintext) {
  // Each box gets a fresh random nonce, and a failing random source is reported as an error
  // instead of producing a box.
  std::array<std::uint8_t, kNonceLen> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::unexpected(SealError::no_randomness);
  return detail::seal_box_with_nonce(own_secret, own_public, recipient_public, purpose, plaintext, nonce);
}

std::optional<Bytes> open_box(const Bytes32& own_secret, const Key& own_public, const Key& sender_public,
                              std::string_view purpose, ByteView box) {
  // 41 bytes is the shortest box, one holding an empty plaintext; this check also keeps ct_len -
  // kTagLen from underflowing below.
  if (box.size() < 1 + kNonceLen + kTagLen) return std::nullopt;
  // Sender first and own key second, so this reproduces the key seal_box_with_nonce derived.
  auto key = box_key(own_secret, sender_public, sender_public, own_public);
  if (!key) return std::nullopt;
  Wipe<Bytes32> wipe_key{*key};
  const std::uint8_t* nonce = box.data() + 1;
  const std::uint8_t* ct = box.data() + 1 + kNonceLen;
  std::size_t ct_len = box.size() - 1 - kNonceLen;
  Bytes plain(ct_len - kTagLen);
  unsigned long long plen = 0;
  // The tag covers ciphertext and purpose together, so any change to either, or a wrong key,
  // yields nothing.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, ct, ct_len,
                                                 reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(),
                                                 nonce, key->data()) != 0)
    return std::nullopt;
  // Trims the buffer to the length the cipher reports.
  plain.resize(plen);
  return plain;
}

// ---------------------------------------------------------------------------
// Credentials

std::array<std::uint8_t, kCredentialBodyLen> MeshCredential::body() const {
  // Fixed layout: byte 0 is the version, 1–16 mesh_id, 17–48 mesh_pk, 49–80 note_pk and 81–96
  // second_id. Byte 97 is reserved, 98 own_exit_max and 99 share_ok as 0 or 1, followed by expiry
  // big-endian in bytes 100–107.
  std::array<std::uint8_t, kCredentialBodyLen> b{};
  b[0] = kCredentialVersion;
  std::copy(mesh_id.begin(), mesh_id.end(), b.begin() + 1);
  std::copy(mesh_pk.bytes.begin(), mesh_pk.bytes.end(), b.begin() + 17);
  std::copy(note_pk.bytes.begin(), note_pk.bytes.end(), b.begin() + 49);
  std::copy(second_id.begin(), second_id.end(), b.begin() + 81);
  b[97] = reserved;
  b[98] = own_exit_max;
  b[99] = share_ok ? 1 : 0;
  // Writes the most significant byte first: expiry 256 puts 1 in byte 106 and 0 in byte 107, with
  // all earlier expiry bytes 0.
  for (int i = 0; i < 8; ++i) b[100 + i] = static_cast<std::uint8_t>(expiry >> (56 - 8 * i));
  return b;
}

std::optional<MeshCredential> parse_mesh_credential(ByteView bytes) {
  // Only the body prefix is read, so trailing bytes such as the signature are ignored here.
  if (bytes.size() < kCredentialBodyLen) return std::nullopt;
  // Rejects an unknown version, an own_exit_max above kMaxOwnExits, and a share flag other than 0
  // or 1. This is what lets body() reproduce the input bytes exactly.
  if (bytes[0] != kCredentialVersion || bytes[98] > kMaxOwnExits || bytes[99] > 1) return std::nullopt;
  MeshCredential c;
  std::copy_n(bytes.begin() + 1, 16, c.mesh_id.begin());
  std::copy_n(bytes.begin() + 17, 32, c.mesh_pk.bytes.begin());
  std::copy_n(bytes.begin() + 49, 32, c.note_pk.bytes.begin());
  std::copy_n(bytes.begin() + 81, 16, c.second_id.begin());
  c.reserved = bytes[97];
  c.own_exit_max = bytes[98];
  c.share_ok = bytes[99] == 1;
  c.expiry = 0;
  // Shifts in one byte at a time, the inverse of the encoding in body().
  for (int i = 0; i < 8; ++i) c.expiry = c.expiry << 8 | bytes[100 + i];
  return c;
}

std::optional<MeshCredential> verify_mesh_credential(ByteView credential, const Bytes32& issuer_public_key) {
  // Requires the exact total length, with the signature in the bytes after the body.
  if (credential.size() != kCredentialLen) return std::nullopt;
  auto parsed = parse_mesh_credential(credential);
  if (!parsed) return std::nullopt;
  if (!core::start_crypto()) return std::nullopt;
  // The signed message is the credential label followed by the body re-encoded from the parsed
  // fields. Because parsing keeps every body byte, this equals the received body.
  std::array<std::uint8_t, kCredentialLabel.size() + kCredentialBodyLen> msg{};
  std::copy(kCredentialLabel.begin(), kCredentialLabel.end(), msg.begin());
  auto body = parsed->body();
  std::copy(body.begin(), body.end(), msg.begin() + kCredentialLabel.size());
  // libsodium's detached verification is strict: it refuses a non-canonical
  // s, a public key or R of small order or not canonically encoded, and
  // compares the recomputed R byte for byte.
  if (crypto_sign_verify_detached(credential.data() + kCredentialBodyLen, msg.data(), msg.size(),
                                  issuer_public_key.data()) != 0)
    return std::nullopt;
  return parsed;
}

std::optional<MeshCredential> verify_mesh_credential_at(ByteView credential, const std::array<std::uint8_t, 16>& mesh_id,
                                                        const Bytes32& issuer_public_key, std::int64_t now_secs) {
  // Beyond the signature check, requires a matching mesh_id and an expiry strictly after now_secs:
  // with expiry 1000, now 999 passes and now 1000 fails.
  auto c = verify_mesh_credential(credential, issuer_public_key);
  if (!c) return std::nullopt;
  if (c->mesh_id != mesh_id) return std::nullopt;
  auto expiry = c->expiry_signed();
  if (expiry < 0 || expiry <= now_secs) return std::nullopt;
  return c;
}

// Puts the day as four big-endian bytes between the label and the input key. Day 19000 contributes
// 00 00 4A 38, and each different day yields a different hash input.
Bytes32 derive_meet_key(std::uint32_t day, const Bytes32& key) {
  std::array<std::uint8_t, 4> d = {static_cast<std::uint8_t>(day >> 24), static_cast<std::uint8_t>(day >> 16),
                                   static_cast<std::uint8_t>(day >> 8), static_cast<std::uint8_t>(day)};
  return detail::blake2s256({bv(kMeetLabel), bv(d), bv(key)});
}

// Same two-step HMAC as box_key under a different label, binding the challenge nonce and the
// caller's own credential. The holder of the worker's secret key can recompute it from the note
// public key, since both sides reach the same X25519 secret.
std::optional<Bytes32> mesh_proof(const Bytes32& note_secret, const Key& worker_pk, const ChallengeNonce& nonce,
                                  const CredentialBytes& own_credential) {
  auto shared = box_shared_secret(note_secret, worker_pk);
  if (!shared) return std::nullopt;
  Wipe<Bytes32> wipe_shared{*shared};
  auto prk = detail::hmac_blake2s(bv(kProofLabel), {bv(*shared)});
  Wipe<Bytes32> wipe_prk{prk};
  return detail::hmac_blake2s(bv(prk), {nonce.view(), own_credential.view()});
}

// ---------------------------------------------------------------------------
// Plaintexts

namespace {
using detail::Rec;

// Parses strictly, turning a parse failure into a Decoded error through detail::parse_error.
Decoded<Json> parse_object_text(std::string_view text) {
  auto j = core::parse_strict(text);
  if (!j) return std::unexpected(detail::parse_error(j.error()));
  return std::move(*j);
}

// Forwards to read::meet_host so it can be passed as the element reader for home_meet.
Decoded<MeetHost> opt_meet_host(const Json& v) { return read::meet_host(v); }
}  // namespace

// lan defaults to empty, while mapped and home_meet may be absent. This matches write_note_plain,
// which always writes lan and omits the other two when unset.
Decoded<NotePlain> read_note_plain(std::string_view text) {
  MESH_LET(j, parse_object_text(text));
  MESH_LET(r, Rec::of(j, "struct NotePlain"));
  MESH_LET(v, r.req("v", read::u8));
  MESH_LET(seq, r.req("seq", read::u64));
  MESH_LET(issued_at, r.req("issued_at", read::time));
  MESH_LET(lan, r.dflt("lan", read::lan_list, std::vector<LanAddr>{}));
  MESH_LET(mapped, r.opt("mapped", read::public_addr));
  MESH_LET(home_meet, r.opt("home_meet", opt_meet_host));
  return NotePlain{v, seq, issued_at, std::move(lan), mapped, std::move(home_meet)};
}

// Both address lists default to empty, so a note carrying neither still decodes.
Decoded<LiveNotePlain> read_live_note_plain(std::string_view text) {
  MESH_LET(j, parse_object_text(text));
  MESH_LET(r, Rec::of(j, "struct LiveNotePlain"));
  MESH_LET(v, r.req("v", read::u8));
  MESH_LET(seq, r.req("seq", read::u64));
  MESH_LET(issued_at, r.req("issued_at", read::time));
  MESH_LET(reflexive, r.dflt("reflexive", read::reflexive_list, std::vector<PublicAddr>{}));
  MESH_LET(ipv6, r.dflt("ipv6", read::ipv6_candidate_list, std::vector<Ipv6Candidate>{}));
  return LiveNotePlain{v, seq, issued_at, std::move(reflexive), std::move(ipv6)};
}

// The label is read as a Name, the type mesh_open_label returns.
Decoded<LabelPlain> read_label_plain(std::string_view text) {
  MESH_LET(j, parse_object_text(text));
  MESH_LET(r, Rec::of(j, "struct LabelPlain"));
  MESH_LET(v, r.req("v", read::u8));
  MESH_LET(label, r.req("label", read::text<Name>));
  return LabelPlain{v, std::move(label)};
}

// Writes the same keys read::meet_host reads.
OrderedJson meet_host_json(const MeetHost& h) {
  OrderedJson o = OrderedJson::object();
  o["host_id"] = h.host_id.str();
  o["region"] = h.region.str();
  o["direct_url"] = h.direct_url.str();
  o["meet_cdn_url"] = h.meet_cdn_url.str();
  o["server_box_pub"] = write::key(h.server_box_pub);
  o["echo_port"] = h.echo_port.value();
  return o;
}

std::string write_note_plain(const NotePlain& n) {
  OrderedJson o = OrderedJson::object();
  // Writes kPlainVersion rather than n.v, so every written note carries this writer's version.
  o["v"] = kPlainVersion;
  o["seq"] = n.seq;
  o["issued_at"] = n.issued_at;
  OrderedJson lan = OrderedJson::array();
  for (const auto& a : n.lan) lan.push_back(a.addr().to_string());
  o["lan"] = std::move(lan);
  if (n.mapped) o["mapped"] = n.mapped->addr().to_string();
  if (n.home_meet) o["home_meet"] = meet_host_json(*n.home_meet);
  return core::dump_compact(o);
}

std::string write_live_note_plain(const LiveNotePlain& n) {
  OrderedJson o = OrderedJson::object();
  o["v"] = kPlainVersion;
  o["seq"] = n.seq;
  o["issued_at"] = n.issued_at;
  OrderedJson refl = OrderedJson::array();
  for (const auto& a : n.reflexive) refl.push_back(a.addr().to_string());
  o["reflexive"] = std::move(refl);
  OrderedJson v6 = OrderedJson::array();
  for (const auto& a : n.ipv6) v6.push_back(a.addr().to_string());
  o["ipv6"] = std::move(v6);
  return core::dump_compact(o);
}

std::string write_label_plain(const LabelPlain& l) {
  OrderedJson o = OrderedJson::object();
  o["v"] = kPlainVersion;
  o["label"] = l.label.str();
  return core::dump_compact(o);
}

namespace {
// Reinterprets the bytes as text without copying, so the view is valid only while b lives.
std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
}  // namespace

// Opens and parses the note, then applies replay protection: a note is accepted only when its seq
// is above the last one stored for its sender. With 5 stored, seq 5 is refused while seq 6 is
// accepted and stored. The table changes only after the box opens and parses, so an unreadable box
// cannot advance it, and a sender with no entry is accepted at any seq.
std::optional<NotePlain> mesh_open_note(NoteReplayTable& replay, const Bytes32& own_note_secret,
                                        const Key& own_note_public, const MemberId& sender,
                                        const Key& sender_note_public, ByteView box) {
  auto plain = open_box(own_note_secret, own_note_public, sender_note_public, kPurposeNote, box);
  if (!plain) return std::nullopt;
  auto note = read_note_plain(as_text(*plain));
  if (!note) return std::nullopt;
  auto it = replay.find(sender);
  if (it != replay.end() && it->second >= note->seq) return std::nullopt;
  replay[sender] = note->seq;
  return std::move(*note);
}

// Opens and parses a box under the label purpose; unlike notes, labels have no sequence tracking.
std::optional<Name> mesh_open_label(const Bytes32& own_note_secret, const Key& own_note_public,
                                    const Key& sender_note_public, ByteView box) {
  auto plain = open_box(own_note_secret, own_note_public, sender_note_public, kPurposeLabel, box);
  if (!plain) return std::nullopt;
  auto label = read_label_plain(as_text(*plain));
  if (!label) return std::nullopt;
  return std::move(label->label);
}

// The label plaintext is serialized once and reused for every member's box. members is a
// non-owning span and must outlive the sealer.
LabelBoxSealer::LabelBoxSealer(std::span<const Member> members, const Context& ctx, const Name& label)
    : members_(members), ctx_(ctx), plaintext_(write_label_plain(LabelPlain{kPlainVersion, label})) {}

LabelBoxSealer::~LabelBoxSealer() = default;

// Produces one box per call, walking members in order. pos_ advances before any check, so a member
// whose credential fails at ctx_.now_secs, or whose sealing fails, is skipped for good. Stops
// after kMaxLabelBoxes boxes or at the end of the list, and keeps returning nothing after that.
std::optional<LabelBox> LabelBoxSealer::next() {
  while (made_ < kMaxLabelBoxes && pos_ < members_.size()) {
    const Member& m = members_[pos_++];
    auto cred = verify_mesh_credential_at(m.credential.view(), ctx_.mesh_id, ctx_.issuer_public_key, ctx_.now_secs);
    if (!cred) continue;
    // Seals to the note_pk from the verified credential, not to any other field of the member
    // record.
    auto box = seal_box(ctx_.own_note_secret.bytes(), ctx_.own_note_public, cred->note_pk, kPurposeLabel, bv(plaintext_));
    if (!box) continue;
    auto checked = SealedBox::make(std::move(*box));
    if (!checked) continue;
    ++made_;
    return LabelBox{ctx_.own_member, m.member_id, std::move(*checked)};
  }
  return std::nullopt;
}

// Drains a sealer, so the result follows the members' order and holds at most kMaxLabelBoxes
// boxes.
std::vector<LabelBox> seal_label_boxes(std::span<const Member> members, const LabelBoxSealer::Context& ctx,
                                       const Name& label) {
  std::vector<LabelBox> out;
  LabelBoxSealer sealer(members, ctx, label);
  while (auto b = sealer.next()) out.push_back(std::move(*b));
  return out;
}

}  // namespace qorv::mesh
