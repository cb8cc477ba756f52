// The trust anchors of every TLS context whose configuration names none of
// its own: data of the build, made from the PEM bundle (or the directory of
// Debian's ca-certificates) that config/build.json names. The host's trust
// store, SSL_CERT_FILE and SSL_CERT_DIR are never read.
//
// A test program may link the qorv-transport-test-anchors object, which
// reads them from the PEM file QORV_TEST_TRUST_ANCHORS names instead (the
// build's set when that is unset); nothing else changes them.
#pragma once

#include <string_view>

namespace qorv::transport {

std::string_view built_in_trust_anchors();

}  // namespace qorv::transport
