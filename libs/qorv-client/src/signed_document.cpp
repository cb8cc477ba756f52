/*
 * Checks a document against a detached Ed25519 signature using trusted keys given as base64 of a
 * 44-byte key form, and decodes a catalogue only after its signature verifies. The signature
 * document is read either as an object with a sig string or as a one-element array. Every failure
 * to find, decode or verify a signature reports CpCatalogUnsigned.
 */
#include "qorv-client/signed_document.hpp"

#include <sodium.h>

#include "json_doc.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"

namespace qorv::client {
namespace {

// A twelve-byte header placed before the 32-byte key to make the 44-byte form that
// verify_signed_document reads.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

std::unexpected<ClientReasonCode> unsigned_doc() { return std::unexpected(ClientReasonCode::CpCatalogUnsigned); }

}  // namespace

TrustedKeys builtin_catalog_keys() { return build_config::catalog_signing_keys; }

std::optional<std::string> read_sig_doc(std::string_view sig_document) {
  auto doc = detail::parse_document(sig_document, {"sig"});
  if (doc) {
    auto it = doc->find("sig");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  // The positional form: an array whose only element is the text.
  auto arr = detail::parse_lenient_keys(sig_document);
  // Reached when the object form does not parse; only an array holding exactly one string is
  // accepted.
  if (!arr || !arr->is_array() || arr->size() != 1 || !(*arr)[0].is_string()) return std::nullopt;
  return (*arr)[0].get<std::string>();
}

std::expected<void, ClientReasonCode> verify_signed_document(std::string_view document, std::string_view sig_document,
                                                             TrustedKeys keys) {
  auto sig_text = read_sig_doc(sig_document);
  if (!sig_text) return unsigned_doc();
  auto sig = core::base64_decode_exact<64>(*sig_text);
  if (!sig) return unsigned_doc();
  // A document that cannot be checked counts as unsigned.
  if (!core::start_crypto()) return unsigned_doc();
  // Keys are tried in order and the first that verifies wins. A key that does not decode to 44
  // bytes, or whose key bytes are not a valid curve point, is skipped, and an empty list ends in
  // CpCatalogUnsigned.
  for (std::string_view key_text : keys) {
    auto spki = core::base64_decode(key_text);
    if (!spki || spki->size() != 44) continue;
    std::array<std::uint8_t, 32> pk{};
    // The key is taken from bytes 12 to 43, the part after the header that ed25519_spki_base64
    // writes.
    std::copy(spki->begin() + 12, spki->end(), pk.begin());
    if (crypto_core_ed25519_is_valid_point(pk.data()) != 1) continue;
    if (ed25519_verify(pk, core::as_bytes(document), *sig)) return {};
  }
  return unsigned_doc();
}

std::expected<void, ClientReasonCode> verify_signed_document(std::string_view document, std::string_view sig_document) {
  return verify_signed_document(document, sig_document, builtin_catalog_keys());
}

std::expected<Catalog, ClientReasonCode> verify_and_decode_catalog(std::string_view document,
                                                                   std::string_view sig_document, TrustedKeys keys) {
  if (auto v = verify_signed_document(document, sig_document, keys); !v) return std::unexpected(v.error());
  auto c = read_catalog(document);
  // A valid signature over a document that read_catalog cannot decode gives CpBadRequest rather
  // than CpCatalogUnsigned.
  if (!c) return std::unexpected(ClientReasonCode::CpBadRequest);
  return std::move(*c);
}

std::expected<Catalog, ClientReasonCode> verify_and_decode_catalog(std::string_view document,
                                                                   std::string_view sig_document) {
  return verify_and_decode_catalog(document, sig_document, builtin_catalog_keys());
}

std::string ed25519_spki_base64(std::span<const std::uint8_t, 32> public_key) {
  std::array<std::uint8_t, 44> spki{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin());
  // Header first, then the key at offset 12, giving the 44 bytes the verifier expects.
  std::copy(public_key.begin(), public_key.end(), spki.begin() + 12);
  return core::base64_encode(spki);
}

}  // namespace qorv::client
