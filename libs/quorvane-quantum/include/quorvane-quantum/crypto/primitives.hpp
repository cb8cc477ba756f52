// The tunnel's cryptographic primitives: BLAKE2s hashing and keyed hashing,
// HMAC-BLAKE2s and the KDF chain built on it, X25519, TAI64N time stamps and
// the system random source. Hashing runs on OpenSSL 3 (algorithms fetched
// once, contexts kept per thread), X25519 on libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "quorvane-quantum/crypto/secret.hpp"

namespace qorv::quantum::crypto {

using ByteSpan = std::span<const std::uint8_t>;
using Mac16 = std::array<std::uint8_t, 16>;

inline ByteSpan as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- random source -------------------------------------------------------
// Fills `out` from the system random source. The engine treats the source as
// always available: a failure ends the process with
// "the OS refused to supply entropy".
void fill_random(std::span<std::uint8_t> out);
std::uint32_t random_u32();
std::uint64_t random_u64();

// ---- BLAKE2s -------------------------------------------------------------
// HASH: BLAKE2s-256 over the concatenation of the parts.
Key32 blake2s(std::initializer_list<ByteSpan> parts);

// Keyed BLAKE2s (key of 1..32 bytes) with an output of out.size() bytes
// (1..32) over the concatenation of the parts.
void keyed_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts, std::span<std::uint8_t> out);

// MAC: keyed BLAKE2s with a 16-byte output.
Mac16 mac(ByteSpan key, std::initializer_list<ByteSpan> parts);

// HMAC over BLAKE2s (64-byte block, 32-byte output).
Secret32 hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts);

// KDF chain: T0 = HMAC(ck, input); T1 = HMAC(T0, 0x01);
// T2 = HMAC(T0, T1 || 0x02); T3 = HMAC(T0, T2 || 0x03).
Secret32 kdf1(ByteSpan ck, ByteSpan input);
std::array<Secret32, 2> kdf2(ByteSpan ck, ByteSpan input);
std::array<Secret32, 3> kdf3(ByteSpan ck, ByteSpan input);

// ---- X25519 ---------------------------------------------------------------
// A fresh private key: 32 bytes from the system random source.
Secret32 x25519_generate();
// The public key of a private key. Needs core::start_crypto() to have
// succeeded (opening a device starts it).
Key32 x25519_public(const Secret32& private_key);
// The shared secret; nullopt when the peer key is refused, the result is all
// zero (a low-order point) or the crypto library could not start.
std::optional<Secret32> x25519(const Secret32& private_key, ByteSpan peer_public);

// ---- TAI64N ---------------------------------------------------------------
using Tai64n = std::array<std::uint8_t, 12>;
// Big-endian (seconds + 0x4000000000000025) followed by big-endian nanoseconds.
Tai64n tai64n(std::int64_t unix_seconds, std::uint32_t nanoseconds);

}  // namespace qorv::quantum::crypto
