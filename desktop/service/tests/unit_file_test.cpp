// The shipped systemd units, checked by systemd-analyze against the built
// daemon: they must load without a single complaint, and their sandbox must
// not silently loosen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

namespace tk = qorv::testkit;

constexpr std::string_view kInstalledBin = "/usr/sbin/qorv-service";

// The unit text with ExecStart pointing at the built binary (verify refuses
// a command that does not exist).
std::string with_built_binary(std::string text) {
  for (auto at = text.find(kInstalledBin); at != std::string::npos; at = text.find(kInstalledBin, at))
    text.replace(at, kInstalledBin.size(), QORV_SERVICE_BIN);
  return text;
}

class UnitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tk::sh("command -v systemd-analyze").ok()) return;
    QORV_SKIP() << "systemd-analyze is missing (package systemd)";
  }

  std::string copy(const std::string& name) {
    const std::string path = dir_ / name;
    const std::string source = std::string(QORV_SOURCE_DIR) + "/desktop/service/systemd/" + name;
    tk::write_file(path, with_built_binary(tk::read_file(source)));
    return path;
  }

  tk::TempDir dir_;
};

TEST_F(UnitFiles, VerifyWithoutAWarning) {
  auto r = tk::run({"systemd-analyze", "verify", "--man=no", copy("qorv.service"), copy("qorv-boot-guard.service")});
  EXPECT_EQ(r.exit_code, 0);
  // Unknown keys and values that do not parse are only warnings.
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(UnitFiles, ExposureStaysAtTheHardenedLevel) {
  // systemd-analyze's exposure scale, times ten: 2.4 and 1.8 when written.
  struct Case {
    const char* unit;
    int threshold;
  };
  for (const Case& c : {Case{"qorv.service", 25}, Case{"qorv-boot-guard.service", 20}}) {
    auto r = tk::run({"systemd-analyze", "security", "--offline=true", "--threshold=" + std::to_string(c.threshold),
                      copy(c.unit)});
    EXPECT_EQ(r.exit_code, 0) << c.unit << "\n" << r.out << r.err;
  }
}

// `cmake --install` of this build, staged with DESTDIR: the two programs,
// the two units and the polkit action, and every program a unit starts is
// one that was installed.
TEST(Install, AStagedInstallPutsEachFileWhereTheOthersNameIt) {
  tk::TempDir stage;
  tk::RunOptions options;
  options.env = {"DESTDIR=" + stage.path()};
  auto r = tk::run({QORV_CMAKE_COMMAND, "--install", QORV_BINARY_DIR}, options);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(tk::sh("cd '" + stage.path() + "' && find . -type f | sort").out,
            "./usr/bin/qorvctl\n"
            "./usr/lib/systemd/system/qorv-boot-guard.service\n"
            "./usr/lib/systemd/system/qorv.service\n"
            "./usr/sbin/qorv-service\n"
            "./usr/share/polkit-1/actions/com.quorvane.desktop.manage-account.policy\n");
  for (const char* unit : {"qorv.service", "qorv-boot-guard.service"}) {
    const std::string text = tk::read_file(stage.path() + "/usr/lib/systemd/system/" + unit);
    const auto at = text.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos) << unit;
    const auto start = at + std::string_view("\nExecStart=").size();
    const std::string program = text.substr(start, text.find_first_of(" \n", start) - start);
    EXPECT_EQ(::access((stage.path() + program).c_str(), X_OK), 0) << unit << " starts " << program;
  }
}

}  // namespace
