// Helpers shared by the crypto tests: hex, vector files and the node
// cross-check runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-testkit/skip.hpp"

namespace qorv::client::test {

// Bad hex records a non-fatal failure and yields empty bytes, so the calling test goes on and
// fails at its own comparisons.
inline core::Bytes unhex(std::string_view text) {
  auto bytes = core::hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in test data";
  return bytes.value_or(core::Bytes{});
}

// A file that cannot be opened gives an empty string rather than an error.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// On a parse failure the file name is reported and an empty Json is returned.
inline core::Json load_vectors(std::string_view name) {
  auto text = read_text(std::filesystem::path(QORV_TEST_DATA_DIR) / name);
  auto json = core::parse_strict(text);
  EXPECT_TRUE(json.has_value()) << name;
  return json.value_or(core::Json{});
}

inline std::string field(const core::Json& obj, const char* key) { return obj.at(key).get<std::string>(); }

inline bool node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// The node script and its npm packages sit in a crypto_interop directory beside the test data
// directory.
inline std::filesystem::path interop_dir() {
  return std::filesystem::path(QORV_TEST_DATA_DIR).parent_path() / "crypto_interop";
}

// Runs the node cross-check script on a list of tasks; one result per task.
inline core::Json run_interop(const core::Json& tasks) {
  const auto dir = interop_dir();
  // Without the npm packages the script cannot run, so the test fails here instead of being
  // skipped.
  if (!std::filesystem::exists(dir / "node_modules")) {
    ADD_FAILURE() << "npm packages missing in " << dir << ": run scripts/setup";
    return core::Json::array();
  }
  char in_path[] = "/tmp/qorv-interop-in-XXXXXX";
  char out_path[] = "/tmp/qorv-interop-out-XXXXXX";
  int in_fd = mkstemp(in_path);
  int out_fd = mkstemp(out_path);
  if (in_fd < 0 || out_fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return core::Json::array();
  }
  // Only the file paths reach the shell, which reopens them for redirection, so both descriptors
  // can be closed before node runs.
  const std::string body = tasks.dump();
  EXPECT_EQ(write(in_fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(in_fd);
  close(out_fd);
  const std::string cmd = "cd '" + dir.string() + "' && node interop.mjs < '" + in_path + "' > '" + out_path + "'";
  const int rc = std::system(cmd.c_str());
  // The output is read before the temporary files are removed; every failure path returns an empty
  // array, which makes the caller's size checks fail.
  const std::string out = read_text(out_path);
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  EXPECT_EQ(rc, 0) << "node failed: " << out;
  auto json = core::parse_strict(out);
  EXPECT_TRUE(json.has_value()) << out;
  // node must return a JSON array with exactly one entry per task; a result carrying an error key
  // is recorded as a failure but is still returned.
  if (!json || !json->is_array() || json->size() != tasks.size()) {
    ADD_FAILURE() << "unexpected node output: " << out;
    return core::Json::array();
  }
  for (const auto& result : *json) EXPECT_FALSE(result.contains("error")) << result.dump();
  return *json;
}

// The do/while(0) wrapper makes the macro behave as one statement, even after an if; use it before
// any work that needs node.
#define QORV_SKIP_WITHOUT_NODE()                                                    \
  do {                                                                              \
    if (!::qorv::client::test::node_available()) {                                  \
      QORV_SKIP() << "node is not installed: npm cross-check skipped";              \
    }                                                                               \
  } while (0)

}  // namespace qorv::client::test
