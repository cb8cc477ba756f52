// ML-KEM-1024 after FIPS 203. Polynomials hold coefficients in [0, q).
#include "quorvane-quantum/crypto/ml_kem.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "crypto/evp_cache.hpp"

namespace qorv::quantum::crypto::mlkem1024 {
namespace {

constexpr int kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr int kK = 4;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
constexpr int kDu = 11;
constexpr int kDv = 5;
constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
// This is the byte size of t-hat in ek and of s-hat in dk_pke: 384 * 4 = 1536. In ek, rho follows
// at this offset.
constexpr std::size_t kPkeKeyBytes = kPolyBytes * kK;

using Poly = std::array<std::uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// floor(a / q) for a < 41,522,342 without a division instruction
// (m = ceil(2^36 / q)), so secret values take no data-dependent time.
constexpr std::uint32_t div_q(std::uint32_t a) {
  // Example: a = 6658 gives 6658 * 20642679 >> 36 = 2, so reduce returns 0. a = 6657 gives 1.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * 20642679ULL) >> 36);
}
// reduce maps a into [0, q) only while a stays under the div_q bound. add, sub and mul keep their
// sums below 3328 * 3328 = 11,075,584, so the bound holds when their inputs are below q.
constexpr std::uint16_t reduce(std::uint32_t a) { return static_cast<std::uint16_t>(a - kQ * div_q(a)); }
constexpr std::uint16_t add(std::uint16_t a, std::uint16_t b) { return reduce(std::uint32_t(a) + b); }
// Adding q before subtracting keeps the unsigned value from wrapping, e.g. sub(0, 1) reduces 3328
// and returns 3328.
constexpr std::uint16_t sub(std::uint16_t a, std::uint16_t b) { return reduce(std::uint32_t(a) + kQ - b); }
constexpr std::uint16_t mul(std::uint16_t a, std::uint16_t b) { return reduce(std::uint32_t(a) * b); }

constexpr std::uint16_t pow_mod(std::uint32_t base, unsigned exp) {
  std::uint32_t r = 1;
  // The plain % loop runs only to build the constant tables at compile time, and r * base stays
  // below 3329 * 17.
  for (unsigned i = 0; i < exp; ++i) r = (r * base) % kQ;
  return static_cast<std::uint16_t>(r);
}

constexpr unsigned bitrev7(unsigned x) {
  unsigned r = 0;
  // Reverses the low 7 bits, e.g. 1 (0000001) becomes 64 (1000000).
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1u) << (6 - i);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for zeta = 17.
constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  // Index 0 holds 17^0 = 1. ntt reads entries 1 to 127 in order, and ntt_inverse reads them back
  // from 127 down to 1.
  for (unsigned i = 0; i < 128; ++i) z[i] = pow_mod(17, bitrev7(i));
  return z;
}();
constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  // multiply_ntts_acc uses one entry for each of its 128 coefficient pairs.
  for (unsigned i = 0; i < 128; ++i) g[i] = pow_mod(17, 2 * bitrev7(i) + 1);
  return g;
}();

// ---- hashing ---------------------------------------------------------------

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const EVP_MD* fetch_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) detail::backend_failure(name);
  return md;
}
const EVP_MD* sha3_256() {
  static const EVP_MD* md = fetch_md("SHA3-256");
  return md;
}
const EVP_MD* sha3_512() {
  static const EVP_MD* md = fetch_md("SHA3-512");
  return md;
}
const EVP_MD* shake128() {
  static const EVP_MD* md = fetch_md("SHAKE128");
  return md;
}
const EVP_MD* shake256() {
  static const EVP_MD* md = fetch_md("SHAKE256");
  return md;
}

EVP_MD_CTX* thread_ctx() {
  // This thread-local context is separate from detail::thread_md_ctx, so SHA-3 work here never
  // shares state with the BLAKE2s hashing in primitives.
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) detail::backend_failure("sha3 context");
  return ctx.get();
}

// One-shot hash or XOF over the concatenated parts.
bool hash(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out,
          bool xof) {
  // Reinitialising on every call discards whatever an earlier hash left in this thread's context.
  // Empty parts are skipped. For fixed-length digests, out must match the digest length (32 for H,
  // 64 for G), or the call returns false.
  EVP_MD_CTX* ctx = thread_ctx();
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return false;
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) return false;
  // An XOF fills exactly out.size() bytes, whatever that size is.
  if (xof) return EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
}

// H, G, J and PRF of FIPS 203.
bool H(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) { return hash(sha3_256(), {in}, out, false); }
bool G(std::initializer_list<std::span<const std::uint8_t>> in, std::span<std::uint8_t, 64> out) {
  return hash(sha3_512(), in, out, false);
}
bool J(std::span<const std::uint8_t> z, std::span<const std::uint8_t> c, std::span<std::uint8_t, 32> out) {
  return hash(shake256(), {z, c}, out, true);
}
template <int Eta>
bool prf(std::span<const std::uint8_t, 32> s, std::uint8_t b, std::span<std::uint8_t, 64 * Eta> out) {
  // The PRF is SHAKE256(s || b) with 64 * Eta bytes of output, so Eta = 2 gives 128 bytes.
  const std::uint8_t nb[1] = {b};
  return hash(shake256(), {s, nb}, out, true);
}

// ---- sampling ----------------------------------------------------------------

// SampleNTT(rho || j || i): rejection sampling from SHAKE128 (public data).
bool sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i, Poly& out) {
  EVP_MD_CTX* ctx = thread_ctx();
  // The bytes go in the order j then i, so expand_matrix passes the column index first.
  const std::uint8_t ji[2] = {j, i};
  if (EVP_DigestInit_ex2(ctx, shake128(), nullptr) != 1 || EVP_DigestUpdate(ctx, rho.data(), 32) != 1 ||
      EVP_DigestUpdate(ctx, ji, 2) != 1)
    return false;
  // OpenSSL 3.0 has no incremental squeeze; 4 blocks of 168 bytes give 448
  // candidates and almost always suffice, more are drawn in the rare case.
  std::size_t want = 168 * 4;
  // The buffer holds 16 SHAKE128 blocks. want grows 672 bytes at a time (672, 1344, 2016, 2688),
  // so there are at most four squeezes.
  std::uint8_t buf[168 * 16];
  int n = 0;
  std::size_t pos = 0;
  if (EVP_DigestFinalXOF(ctx, buf, want) != 1) return false;
  while (n < kN) {
    // When fewer than 3 unread bytes remain, the whole stream is squeezed again, 672 bytes longer.
    // pos is kept because the earlier bytes come out unchanged.
    if (pos + 3 > want) {
      // Redo with a longer output; the prefix is the same stream.
      if (want >= sizeof(buf)) return false;
      want += 168 * 4;
      if (EVP_DigestInit_ex2(ctx, shake128(), nullptr) != 1 || EVP_DigestUpdate(ctx, rho.data(), 32) != 1 ||
          EVP_DigestUpdate(ctx, ji, 2) != 1 || EVP_DigestFinalXOF(ctx, buf, want) != 1)
        return false;
    }
    // Each 3 bytes yield two 12-bit candidates, e.g. bytes 0x01 0x23 0x45 give d1 = 0x301 = 769
    // and d2 = 0x452 = 1106.
    std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    // Candidates of q or more are dropped. The n < kN check keeps the second candidate from
    // writing past the 256th slot.
    if (d1 < kQ) out[n++] = d1;
    if (d2 < kQ && n < kN) out[n++] = d2;
  }
  return true;
}

// SamplePolyCBD_eta: branch-free over secret bits.
template <int Eta>
void sample_cbd(std::span<const std::uint8_t, 64 * Eta> b, Poly& out) {
  // Bits are numbered least significant first within each byte.
  auto bit = [&](int idx) -> std::uint32_t { return (b[idx >> 3] >> (idx & 7)) & 1u; };
  for (int i = 0; i < kN; ++i) {
    std::uint32_t x = 0, y = 0;
    for (int j = 0; j < Eta; ++j) {
      // Coefficient i uses 2 * Eta consecutive bits: the first Eta sum to x and the next Eta to y.
      // With Eta = 2, x - y lies in [-2, 2] and is stored as x + q - y reduced, so -2 becomes
      // 3327.
      x += bit(2 * i * Eta + j);
      y += bit(2 * i * Eta + Eta + j);
    }
    out[i] = reduce(x + kQ - y);
  }
}

// ---- NTT ---------------------------------------------------------------------

void ntt(Poly& f) {
  // Seven layers run with len from 128 down to 2. Each block of 2 * len coefficients takes the
  // next zeta, so the layers use 1 + 2 + ... + 64 = 127 entries.
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::uint16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        std::uint16_t t = mul(zeta, f[j + len]);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

void ntt_inverse(Poly& f) {
  // The layers run with len from 2 up to 128, reading zetas from 127 down to 1, so each layer
  // undoes the matching forward layer.
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::uint16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        std::uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(zeta, sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mul(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain.
void multiply_ntts_acc(const Poly& f, const Poly& g, Poly& acc) {
  for (int i = 0; i < 128; ++i) {
    // Each of the 128 pairs is a degree-one product modulo X^2 - gamma_i: c0 = a0*b0 +
    // a1*b1*gamma_i and c1 = a0*b1 + a1*b0.
    std::uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    std::uint16_t c0 = add(mul(a0, b0), mul(mul(a1, b1), kGammas[i]));
    std::uint16_t c1 = add(mul(a0, b1), mul(a1, b0));
    // Results are added into acc, so callers must zero or preload it first. This lets a
    // matrix-vector row be summed in place.
    acc[2 * i] = add(acc[2 * i], c0);
    acc[2 * i + 1] = add(acc[2 * i + 1], c1);
  }
}

// ---- encodings ---------------------------------------------------------------

template <int D>
void byte_encode(const Poly& f, std::uint8_t* out) {
  // The output is 32 * D bytes and is zeroed first because bits are ORed in. Only the low D bits
  // of each coefficient are written, least significant bit first.
  std::memset(out, 0, 32 * D);
  int bitpos = 0;
  for (int i = 0; i < kN; ++i) {
    std::uint32_t a = f[i];
    for (int j = 0; j < D; ++j, ++bitpos) out[bitpos >> 3] |= static_cast<std::uint8_t>(((a >> j) & 1u) << (bitpos & 7));
  }
}

// Raw D-bit values (no reduction); ByteDecode_12 callers check or reduce.
template <int D>
void byte_decode(const std::uint8_t* in, Poly& f) {
  // With D = 12 a coefficient can reach 4095, above q. That is why check_encapsulation_key rejects
  // such keys and secret-key decoding reduces them.
  int bitpos = 0;
  for (int i = 0; i < kN; ++i) {
    std::uint32_t a = 0;
    for (int j = 0; j < D; ++j, ++bitpos) a |= static_cast<std::uint32_t>((in[bitpos >> 3] >> (bitpos & 7)) & 1u) << j;
    f[i] = static_cast<std::uint16_t>(a);
  }
}

void byte_decode12_reduced(const std::uint8_t* in, Poly& f) {
  byte_decode<12>(in, f);
  for (auto& c : f) c = reduce(c);
}

// Example with D = 1: x = 1665 gives (3330 + 1664) / 3329 = 1, and x = 832 gives (1664 + 1664) /
// 3329 = 0. Because x is below q, (x << 11) + 1664 stays under the div_q bound.
template <int D>
std::uint16_t compress(std::uint16_t x) {
  // round(2^D / q * x) mod 2^D; q is odd so there are no ties.
  return static_cast<std::uint16_t>(div_q((static_cast<std::uint32_t>(x) << D) + kQ / 2) & ((1u << D) - 1));
}
template <int D>
std::uint16_t decompress(std::uint16_t y) {
  // Adding 2^(D-1) before the shift rounds y * q / 2^D to the nearest integer, e.g. D = 1 and y =
  // 1 give (3329 + 1) >> 1 = 1665.
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

// ---- K-PKE ---------------------------------------------------------------------

bool expand_matrix(std::span<const std::uint8_t, 32> rho, std::array<PolyVec, kK>& a) {
  // Entry a[i][j] is sampled from rho || j || i. pke_encrypt reads the transpose by indexing
  // a[j][i].
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      if (!sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j])) return false;
  return true;
}

// Wipes polynomial workspace holding secrets.
template <typename T>
struct Wiped {
  T v{};
  ~Wiped() { core::secure_zero(&v, sizeof(T)); }
};

bool pke_keygen(std::span<const std::uint8_t, 32> d, std::uint8_t* ek, std::uint8_t* dk_pke) {
  // G(d || k) yields 64 bytes: the first 32 are rho, the public matrix seed, and the last 32 are
  // sigma, the noise seed.
  Secret<64> rs;
  const std::uint8_t k_byte[1] = {static_cast<std::uint8_t>(kK)};
  if (!G({d, k_byte}, rs.span())) return false;
  std::span<const std::uint8_t, 32> rho(rs.data(), 32);
  std::span<const std::uint8_t, 32> sigma(rs.data() + 32, 32);

  // The matrix is heap-allocated to keep it off the stack: 16 polynomials of 512 bytes each, 8 KiB
  // in all.
  auto a = std::make_unique<std::array<PolyVec, kK>>();
  if (!expand_matrix(rho, *a)) return false;
  Wiped<PolyVec> s, e;
  Secret<64 * kEta1> buf;
  // A single counter runs across s and e, so s uses PRF inputs 0 to 3 and e uses 4 to 7.
  std::uint8_t n = 0;
  for (int i = 0; i < kK; ++i) {
    if (!prf<kEta1>(sigma, n++, buf.span())) return false;
    sample_cbd<kEta1>(buf.span(), s.v[i]);
  }
  for (int i = 0; i < kK; ++i) {
    if (!prf<kEta1>(sigma, n++, buf.span())) return false;
    sample_cbd<kEta1>(buf.span(), e.v[i]);
  }
  for (auto& p : s.v) ntt(p);
  for (auto& p : e.v) ntt(p);
  Wiped<PolyVec> t;
  for (int i = 0; i < kK; ++i) {
    // Starting t from e and accumulating into it gives t = A*s + e in the NTT domain with no
    // separate addition.
    t.v[i] = e.v[i];
    for (int j = 0; j < kK; ++j) multiply_ntts_acc((*a)[i][j], s.v[j], t.v[i]);
  }
  for (int i = 0; i < kK; ++i) {
    // ek is t-hat (1536 bytes) followed by rho. dk_pke is s-hat. Both are stored in NTT form.
    byte_encode<12>(t.v[i], ek + i * kPolyBytes);
    byte_encode<12>(s.v[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kPkeKeyBytes, rho.data(), 32);
  return true;
}

bool pke_encrypt(const std::uint8_t* ek, std::span<const std::uint8_t, 32> m, std::span<const std::uint8_t, 32> r,
                 std::uint8_t* c) {
  PolyVec t;
  // Reducing here keeps every decoded coefficient below q. encapsulate has already refused
  // out-of-range keys, and decapsulate passes the copy of ek stored inside dk.
  for (int i = 0; i < kK; ++i) byte_decode12_reduced(ek + i * kPolyBytes, t[i]);
  std::span<const std::uint8_t, 32> rho(ek + kPkeKeyBytes, 32);
  auto a = std::make_unique<std::array<PolyVec, kK>>();
  if (!expand_matrix(rho, *a)) return false;

  Wiped<PolyVec> y, e1;
  Wiped<Poly> e2;
  Secret<64 * kEta1> buf1;
  Secret<64 * kEta2> buf2;
  // The counter continues across y (0 to 3), e1 (4 to 7) and e2 (8).
  std::uint8_t n = 0;
  for (int i = 0; i < kK; ++i) {
    if (!prf<kEta1>(r, n++, buf1.span())) return false;
    sample_cbd<kEta1>(buf1.span(), y.v[i]);
  }
  for (int i = 0; i < kK; ++i) {
    if (!prf<kEta2>(r, n++, buf2.span())) return false;
    sample_cbd<kEta2>(buf2.span(), e1.v[i]);
  }
  if (!prf<kEta2>(r, n++, buf2.span())) return false;
  sample_cbd<kEta2>(buf2.span(), e2.v);
  // Only y is moved into the NTT domain, because e1 and e2 are added after the inverse transform.
  for (auto& p : y.v) ntt(p);

  Wiped<PolyVec> u;
  for (int i = 0; i < kK; ++i) {
    u.v[i].fill(0);
    // Indexing a[j][i] reads the transpose, so u = A^T * y + e1.
    for (int j = 0; j < kK; ++j) multiply_ntts_acc((*a)[j][i], y.v[j], u.v[i]);
    ntt_inverse(u.v[i]);
    for (int x = 0; x < kN; ++x) u.v[i][x] = add(u.v[i][x], e1.v[i][x]);
  }
  Wiped<Poly> v;
  v.v.fill(0);
  // v = t^T * y, transformed back, then plus e2 and the encoded message.
  for (int j = 0; j < kK; ++j) multiply_ntts_acc(t[j], y.v[j], v.v);
  ntt_inverse(v.v);
  for (int x = 0; x < kN; ++x) {
    // Decompress_1 of the message bit, branch-free: bit * ceil(q/2).
    std::uint16_t bit = (m[x >> 3] >> (x & 7)) & 1u;
    // Bit 1 makes 0u - 1 all ones, and masking gives 1665. Bit 0 gives 0.
    std::uint16_t mu = static_cast<std::uint16_t>((0u - bit) & 1665u);
    v.v[x] = add(add(v.v[x], e2.v[x]), mu);
  }
  Wiped<Poly> packed;
  for (int i = 0; i < kK; ++i) {
    for (int x = 0; x < kN; ++x) packed.v[x] = compress<kDu>(u.v[i][x]);
    // Each u polynomial packs to 32 * 11 = 352 bytes, so the four take 1408. v adds 32 * 5 = 160,
    // for 1568 bytes in all.
    byte_encode<kDu>(packed.v, c + i * 32 * kDu);
  }
  for (int x = 0; x < kN; ++x) packed.v[x] = compress<kDv>(v.v[x]);
  byte_encode<kDv>(packed.v, c + kK * 32 * kDu);
  return true;
}

void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* c, std::span<std::uint8_t, 32> m) {
  Wiped<PolyVec> u, s;
  for (int i = 0; i < kK; ++i) {
    // u is decompressed and transformed so s-hat times u-hat can be formed in the NTT domain,
    // while v stays in the normal domain.
    byte_decode<kDu>(c + i * 32 * kDu, u.v[i]);
    for (auto& x : u.v[i]) x = decompress<kDu>(x);
    ntt(u.v[i]);
    byte_decode12_reduced(dk_pke + i * kPolyBytes, s.v[i]);
  }
  Wiped<Poly> v, w;
  byte_decode<kDv>(c + kK * 32 * kDu, v.v);
  for (auto& x : v.v) x = decompress<kDv>(x);
  w.v.fill(0);
  for (int i = 0; i < kK; ++i) multiply_ntts_acc(s.v[i], u.v[i], w.v);
  ntt_inverse(w.v);
  // Each coefficient of v - s^T*u lies near 0 or near q/2, and compress<1> rounds it to the
  // message bit.
  for (int x = 0; x < kN; ++x) w.v[x] = compress<1>(sub(v.v[x], w.v[x]));
  byte_encode<1>(w.v, m.data());
}

// dk holds dk_pke, then ek, then H(ek) (32 bytes), then z (32 bytes).
constexpr std::size_t kEkOffsetInDk = kPkeKeyBytes;                      // 1536
constexpr std::size_t kHashOffsetInDk = kPkeKeyBytes + kEncapsulationKeySize;  // 3104
constexpr std::size_t kZOffsetInDk = kHashOffsetInDk + 32;                // 3136
// These asserts tie the offsets to the public sizes, so any mismatch in a size fails to compile.
static_assert(kZOffsetInDk + 32 == kDecapsulationKeySize);
static_assert(kK * 32 * kDu + 32 * kDv == kCiphertextSize);

}  // namespace

std::expected<KeyPair, KemError> keygen(std::span<const std::uint8_t, kSeedSize> seed) {
  KeyPair kp;
  // The seed is d || z. d drives K-PKE key generation, and z is stored at the end of dk for the
  // rejection secret.
  std::span<const std::uint8_t, 32> d(seed.data(), 32);
  std::span<const std::uint8_t, 32> z(seed.data() + 32, 32);
  std::uint8_t* dk = kp.decapsulation_key.data();
  // pke_keygen writes dk_pke into the first 1536 bytes of dk.
  if (!pke_keygen(d, kp.encapsulation_key.data(), dk)) return std::unexpected(KemError::Backend);
  std::memcpy(dk + kEkOffsetInDk, kp.encapsulation_key.data(), kEncapsulationKeySize);
  if (!H(kp.encapsulation_key, std::span<std::uint8_t, 32>(dk + kHashOffsetInDk, 32)))
    return std::unexpected(KemError::Backend);
  std::memcpy(dk + kZOffsetInDk, z.data(), 32);
  return kp;
}

bool check_encapsulation_key(std::span<const std::uint8_t> ek) {
  // Checks the length, then checks that every 12-bit coefficient of t-hat is below q. The trailing
  // 32 rho bytes are not examined.
  if (ek.size() != kEncapsulationKeySize) return false;
  Poly p;
  for (int i = 0; i < kK; ++i) {
    byte_decode<12>(ek.data() + i * kPolyBytes, p);
    for (auto c : p)
      if (c >= kQ) return false;
  }
  return true;
}

std::expected<Encapsulation, KemError> encapsulate(std::span<const std::uint8_t> ek,
                                                   std::span<const std::uint8_t, kMessageSize> m) {
  if (!check_encapsulation_key(ek)) return std::unexpected(KemError::InvalidEncapsulationKey);
  std::array<std::uint8_t, 32> h{};
  // Hashing ek into G makes the shared secret depend on the recipient key as well as on m.
  if (!H(ek, h)) return std::unexpected(KemError::Backend);
  Secret<64> kr;
  // The first 32 bytes of G(m || h) become the shared secret, and the last 32 become the
  // encryption randomness r.
  if (!G({m, h}, kr.span())) return std::unexpected(KemError::Backend);
  Encapsulation out;
  std::memcpy(out.shared_secret.data(), kr.data(), 32);
  if (!pke_encrypt(ek.data(), m, std::span<const std::uint8_t, 32>(kr.data() + 32, 32), out.ciphertext.data()))
    return std::unexpected(KemError::Backend);
  return out;
}

std::expected<SharedSecret, KemError> decapsulate(std::span<const std::uint8_t> dk,
                                                  std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() != kCiphertextSize) return std::unexpected(KemError::InvalidCiphertext);
  if (dk.size() != kDecapsulationKeySize) return std::unexpected(KemError::InvalidDecapsulationKey);
  std::array<std::uint8_t, 32> h{};
  // The stored H(ek) is compared in constant time against a fresh hash of the embedded ek. A
  // mismatch refuses the key before any decryption.
  if (!H(dk.subspan(kEkOffsetInDk, kEncapsulationKeySize), h)) return std::unexpected(KemError::Backend);
  if (CRYPTO_memcmp(h.data(), dk.data() + kHashOffsetInDk, 32) != 0)
    return std::unexpected(KemError::InvalidDecapsulationKey);

  Secret<32> m;
  // m may be wrong if the ciphertext was altered, so it is re-encrypted below and compared with
  // the input.
  pke_decrypt(dk.data(), ciphertext.data(), m.span());
  Secret<64> kr;
  if (!G({m.span(), std::span<const std::uint8_t>(dk.data() + kHashOffsetInDk, 32)}, kr.span()))
    return std::unexpected(KemError::Backend);
  SharedSecret rejected;
  // The rejection secret is computed for every ciphertext, so the work done is the same whether or
  // not the ciphertext is accepted.
  if (!J(dk.subspan(kZOffsetInDk, 32), ciphertext, rejected.span())) return std::unexpected(KemError::Backend);
  auto reencrypted = std::make_unique<Ciphertext>();
  if (!pke_encrypt(dk.data() + kEkOffsetInDk, m.span(), std::span<const std::uint8_t, 32>(kr.data() + 32, 32),
                   reencrypted->data()))
    return std::unexpected(KemError::Backend);
  // Constant-time choice between K' and the rejection secret.
  std::uint8_t differ = static_cast<std::uint8_t>(CRYPTO_memcmp(reencrypted->data(), ciphertext.data(), kCiphertextSize) != 0);
  std::uint8_t mask = static_cast<std::uint8_t>(0u - differ);  // 0xFF when the ciphertext is refused
  SharedSecret out;
  // Each byte takes kr[i] when mask is 0x00 and rejected[i] when mask is 0xFF. Only the first 32
  // bytes of kr, K', are used.
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>((kr[i] & static_cast<std::uint8_t>(~mask)) | (rejected[i] & mask));
  return out;
}

}  // namespace qorv::quantum::crypto::mlkem1024
