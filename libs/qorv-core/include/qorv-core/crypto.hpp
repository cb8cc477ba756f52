// libsodium start-up.
//
// start_crypto() is the one place that initialises libsodium. It runs the
// initialisation once per process; later calls, from any thread, return the
// first outcome. A failure is an error value, never an abort: a function that
// uses libsodium's keys, signatures or ciphers and has an error value of its
// own calls start_crypto() and turns a failure into that value (no key, no
// verification, a device that did not open). A function whose result cannot
// carry an error (deriving a public key, signing) needs start_crypto() to have
// succeeded first; its owner starts it where a failure can still be reported,
// and its header says so. libsodium's plain helpers (base64, wiping memory)
// keep no state and need no start.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace qorv::core {

enum class CryptoError : std::uint8_t {
  unavailable,  // libsodium could not initialise
};

std::string_view to_string(CryptoError error);

std::expected<void, CryptoError> start_crypto();

}  // namespace qorv::core
