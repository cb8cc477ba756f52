// scripts/build.sh's progress line, on a small project of its own with the
// tree's layout (a preset, globbed sources): the steps it announces are the
// steps the build then runs, and a build with nothing to do announces none.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

namespace tk = qorv::testkit;

class BuildScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tk::sh("command -v cmake && command -v ninja && command -v cc").ok())
      QORV_SKIP() << "cmake, ninja or a C compiler is missing (scripts/setup installs them)";
    tk::write_file(project_ / "CMakeLists.txt",
                   "cmake_minimum_required(VERSION 3.25)\n"
                   "project(steps LANGUAGES C)\n"
                   "file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)\n"
                   "add_executable(steps ${srcs})\n");
    tk::write_file(project_ / "CMakePresets.json",
                   R"({"version": 6, "configurePresets": [{"name": "default", "generator": "Ninja",)"
                   R"( "binaryDir": "${sourceDir}/build/${presetName}"}],)"
                   R"( "buildPresets": [{"name": "default", "configurePreset": "default"}]})");
    tk::sh_ok("mkdir '" + project_ / "src" + "'");
    tk::write_file(project_ / "src/main.c", "int one(void);\nint two(void);\nint main(void) { return one() + two(); }\n");
    tk::write_file(project_ / "src/one.c", "int one(void) { return 0; }\n");
    tk::write_file(project_ / "src/two.c", "int two(void) { return 0; }\n");
  }

  // The script's progress line and the number of steps the build ran.
  struct Build {
    std::string announced;
    int ran = 0;
  };
  Build build() {
    tk::RunOptions options;
    options.timeout = std::chrono::minutes(5);
    // The scripts that source it are bash scripts.
    auto r = tk::run({"bash", "-c",
                      "cd '" + project_.path() + "' && . '" + std::string(QORV_SOURCE_DIR) +
                          "/scripts/build.sh' && CMAKE_BUILD_PARALLEL_LEVEL=1 qorv_build default"},
                     options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    Build b;
    static const std::regex announced(R"(build \(default\): \d+ steps)");
    std::smatch m;
    if (std::regex_search(r.err, m, announced)) b.announced = m.str();
    // Ninja's status "[finished/total ...]"; the re-check of the globs runs
    // before the build proper and is no step of it.
    static const std::regex step(R"((?:^|\n)\[\d+/\d+ [^\n]*\] (?!Re-checking globbed directories))");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), step); it != std::sregex_iterator(); ++it) ++b.ran;
    return b;
  }

  tk::TempDir project_;
};

TEST_F(BuildScript, AnnouncesTheStepsTheBuildRuns) {
  // Three compiles and a link.
  Build first = build();
  EXPECT_EQ(first.ran, 4);
  EXPECT_EQ(first.announced, "build (default): 4 steps");
  // Nothing to do: no line at all.
  Build again = build();
  EXPECT_EQ(again.ran, 0);
  EXPECT_EQ(again.announced, "");
  // One source changed: its compile and the link.
  tk::write_file(project_ / "src/two.c", "int two(void) { return 2 - 2; }\n");
  Build changed = build();
  EXPECT_EQ(changed.ran, 2);
  EXPECT_EQ(changed.announced, "build (default): 2 steps");
}

}  // namespace
