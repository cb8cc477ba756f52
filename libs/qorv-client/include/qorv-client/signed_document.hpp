// Detached Ed25519 signatures of backend documents (the catalogue).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qorv-client/catalog.hpp"
#include "qorv-client/reason.hpp"

namespace qorv::client {

// Trusted keys: standard base64 of a 44-byte Ed25519 SubjectPublicKeyInfo
// each, tried in order.
using TrustedKeys = std::span<const std::string_view>;

// The keys built into the program.
TrustedKeys builtin_catalog_keys();

// The signature document {"sig": base64 of 64 bytes}, or ["..."]; none when
// unreadable.
std::optional<std::string> read_sig_doc(std::string_view sig_document);

// Succeeds when one trusted key signed exactly these document bytes; every
// failure is cp.catalog_unsigned.
std::expected<void, ClientReasonCode> verify_signed_document(std::string_view document, std::string_view sig_document,
                                                             TrustedKeys keys);
std::expected<void, ClientReasonCode> verify_signed_document(std::string_view document, std::string_view sig_document);

// Verifies, then reads the catalogue; a signed document that does not read
// gives cp.bad_request.
std::expected<Catalog, ClientReasonCode> verify_and_decode_catalog(std::string_view document,
                                                                   std::string_view sig_document, TrustedKeys keys);
std::expected<Catalog, ClientReasonCode> verify_and_decode_catalog(std::string_view document,
                                                                   std::string_view sig_document);

// The SubjectPublicKeyInfo text of a raw 32-byte Ed25519 public key, as the
// trusted-key list holds it.
std::string ed25519_spki_base64(std::span<const std::uint8_t, 32> public_key);

}  // namespace qorv::client
