// The shipped systemd units, checked by systemd-analyze against the built
// daemon: they must load without a single complaint, and their sandbox must
// not silently loosen. A staged install of this build puts every file
// where the others name it, under whichever prefix it is given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

namespace tk = qorv::testkit;

// What the install puts in a unit's ExecStart.
constexpr std::string_view kProgramSlot = "@QORV_SERVICE_PROGRAM@";

// The unit template with ExecStart pointing at the built binary (verify
// refuses a command that does not exist).
std::string with_built_binary(std::string text) {
  for (auto at = text.find(kProgramSlot); at != std::string::npos; at = text.find(kProgramSlot, at))
    text.replace(at, kProgramSlot.size(), QORV_SERVICE_BIN);
  return text;
}

bool have_systemd_analyze() { return tk::sh("command -v systemd-analyze").ok(); }

class UnitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (have_systemd_analyze()) return;
    QORV_SKIP() << "systemd-analyze is missing (package systemd)";
  }

  std::string copy(const std::string& name) {
    const std::string path = dir_ / name;
    const std::string source = std::string(QORV_SOURCE_DIR) + "/desktop/service/systemd/" + name + ".in";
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

// `cmake --install` of this build, staged with DESTDIR: under the configured
// prefix and under each one the units serve, the two programs and the two
// units land under the prefix, the polkit action where polkit reads it,
// and every program a unit starts is the one installed there.
TEST(Install, AStagedInstallPutsEachFileWhereTheOthersNameIt) {
  struct Case {
    std::string prefix;
    bool given;  // passed as --prefix; otherwise the configured one
  };
  for (const Case& c : {Case{QORV_INSTALL_PREFIX, false}, Case{"/usr", true}, Case{"/usr/local", true}}) {
    const std::string& prefix = c.prefix;
    SCOPED_TRACE("prefix " + prefix);
    tk::TempDir stage;
    tk::RunOptions options;
    options.env = {"DESTDIR=" + stage.path()};
    std::vector<std::string> argv = {QORV_CMAKE_COMMAND, "--install", QORV_BINARY_DIR};
    if (c.given) argv.insert(argv.end(), {"--prefix", prefix});
    auto r = tk::run(argv, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> want = {"." + prefix + "/bin/qorvctl",
                                     "." + prefix + "/lib/systemd/system/qorv-boot-guard.service",
                                     "." + prefix + "/lib/systemd/system/qorv.service",
                                     "." + prefix + "/sbin/qorv-service",
                                     "./usr/share/polkit-1/actions/com.quorvane.desktop.manage-account.policy"};
    std::sort(want.begin(), want.end());
    std::string listing;
    for (const auto& path : want) listing += path + "\n";
    EXPECT_EQ(tk::sh("cd '" + stage.path() + "' && find . -type f | LC_ALL=C sort").out, listing);

    const std::string units = stage.path() + prefix + "/lib/systemd/system/";
    for (const char* unit : {"qorv.service", "qorv-boot-guard.service"}) {
      const std::string text = tk::read_file(units + unit);
      const auto at = text.find("\nExecStart=");
      ASSERT_NE(at, std::string::npos) << unit;
      const auto start = at + std::string_view("\nExecStart=").size();
      const std::string program = text.substr(start, text.find_first_of(" \n", start) - start);
      EXPECT_EQ(program, prefix + "/sbin/qorv-service") << unit;
      EXPECT_EQ(::access((stage.path() + program).c_str(), X_OK), 0) << unit << " starts " << program;
    }
    // The service manager's own reading of the staged tree: each unit loads
    // and the program it starts is there. The units they are ordered
    // against come from this machine's own (copied to /lib of the stage).
    if (have_systemd_analyze()) {
      tk::sh_ok("mkdir -p '" + stage.path() + "/lib/systemd' && cp -a /lib/systemd/system '" + stage.path() +
                "/lib/systemd/'");
      auto verify = tk::run({"systemd-analyze", "verify", "--man=no", "--root=" + stage.path(),
                             units + "qorv.service", units + "qorv-boot-guard.service"});
      EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
      EXPECT_EQ(verify.out + verify.err, "");
    }
  }
}

// A prefix whose lib/systemd/system the service manager never reads is
// refused before anything is installed.
TEST(Install, APrefixTheUnitsCannotServeIsRefused) {
  tk::TempDir stage;
  tk::RunOptions options;
  options.env = {"DESTDIR=" + stage.path()};
  auto r = tk::run({QORV_CMAKE_COMMAND, "--install", QORV_BINARY_DIR, "--prefix", "/opt/qorv"}, options);
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("qorv installs under /usr or /usr/local only"), std::string::npos) << r.err;
  EXPECT_EQ(tk::sh("cd '" + stage.path() + "' && find . -type f").out, "");
}

}  // namespace
