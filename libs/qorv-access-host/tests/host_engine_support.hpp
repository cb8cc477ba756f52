// The host engine's context as the namespace tests set it up: DNS lanes
// that read the test's hosts and resolver files and trust the test PKI,
// and a TLS configuration with the same roots. The lanes keep a bypass
// state of their own, which stays off.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qorv-access-host/engine.hpp"
#include "qorv-access-host/resolver.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/tls_server.hpp"

namespace qorv::accesshost::test {

inline std::shared_ptr<EngineHostContext> test_engine_host(const testkit::TempDir& files,
                                                           const transport::test::TestPki& pki) {
  DnsLanesOptions options;
  options.builtin = {};
  options.lane_roots = TlsRoots{TlsRoots::Store{pki.ca_pem()}};
  options.files = {files / "hosts", files / "resolv.conf", files / "upstream.conf"};
  auto tls = backend_tls_config_build(TlsRoots{TlsRoots::Store{pki.ca_pem()}});
  EXPECT_TRUE(tls);
  return backend_engine_host_new(DnsLanes::create(std::move(options)), std::move(*tls));
}

inline std::int64_t boot_ms(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.boot().time_since_epoch()).count();
}

}  // namespace qorv::accesshost::test
