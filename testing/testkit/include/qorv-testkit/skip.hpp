// Skipping a test that cannot run here: a tool, package, vector file or
// kernel feature it needs is missing. On a developer's machine the test
// skips; when the environment variable CI is "true" it fails instead, so a CI
// run cannot pass with a required test silently left out.
//
//   if (!node_available()) QORV_SKIP() << "node is not installed";
//
// Like GTEST_SKIP(), it returns from the current function.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace qorv::testkit {

// True when CI is "true": a skip counts as a failure.
inline bool skips_fail() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string_view(v) == "true";
}

inline ::testing::TestPartResult::Type skip_result() {
  return skips_fail() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* skip_preamble() {
  return skips_fail() ? "CI=true turns this skip into a failure:" : "";
}

}  // namespace qorv::testkit

#define QORV_SKIP() return GTEST_MESSAGE_(::qorv::testkit::skip_preamble(), ::qorv::testkit::skip_result())
