// The few DER structures the RSA key encodings need, written by hand: an
// RSAPublicKey and a SubjectPublicKeyInfo under id-RSASSA-PSS.
#pragma once

#include "qorv-core/encoding.hpp"

namespace qorv::client::der {

using core::Bytes;
using core::ByteView;

// DER lengths: below 0x80 in one byte; up to 0xff as 0x81 and one byte; otherwise 0x82 and two
// big-endian bytes. For example, 270 is written as 82 01 0e.
inline void put_length(Bytes& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len <= 0xff) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  }
}

inline Bytes tlv(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A non-negative INTEGER from big-endian bytes.
inline Bytes integer(ByteView value) {
  std::size_t start = 0;
  while (start + 1 < value.size() && value[start] == 0) ++start;
  Bytes content;
  // A zero byte is prepended when the top bit is set, so DER reads the value as non-negative. For
  // example, a modulus starting 0xc3 becomes 00 c3 …, while e = 01 00 01 gives 02 03 01 00 01.
  // Empty input gives the single content byte 00.
  if (value.empty() || (value[start] & 0x80) != 0) content.push_back(0);
  content.insert(content.end(), value.begin() + static_cast<std::ptrdiff_t>(start), value.end());
  if (content.empty()) content.push_back(0);
  return tlv(0x02, content);
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
inline Bytes rsa_public_key(ByteView n, ByteView e) {
  Bytes body = integer(n);
  Bytes exp = integer(e);
  body.insert(body.end(), exp.begin(), exp.end());
  return tlv(0x30, body);
}

// SubjectPublicKeyInfo with AlgorithmIdentifier id-RSASSA-PSS and
// RSASSA-PSS-params { SHA-384, MGF1(SHA-384), saltLength 48 }.
inline Bytes rsassa_pss_spki(ByteView rsa_public_key_der) {
  static constexpr std::uint8_t kAlgorithm[] = {
      0x30, 0x3d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a, 0x30, 0x30, 0xa0,
      0x0d, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0xa1, 0x1a,
      0x30, 0x18, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08, 0x30, 0x0b, 0x06,
      0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0xa2, 0x03, 0x02, 0x01, 0x30};
  // The leading 0x00 is the BIT STRING's count of unused bits; the RSAPublicKey DER follows it.
  Bytes bits{0x00};
  bits.insert(bits.end(), rsa_public_key_der.begin(), rsa_public_key_der.end());
  // The SubjectPublicKeyInfo body is the fixed algorithm identifier followed by the BIT STRING,
  // and the whole is wrapped in an outer SEQUENCE.
  Bytes body(std::begin(kAlgorithm), std::end(kAlgorithm));
  Bytes bit_string = tlv(0x03, bits);
  body.insert(body.end(), bit_string.begin(), bit_string.end());
  return tlv(0x30, body);
}

}  // namespace qorv::client::der
