/*
 * Table test of parse_command_line, where each argument list maps either to a run mode or to an
 * exact error text. No arguments means systemd. Flags must match exactly, so "--Console",
 * "--console=1", "--cons" and "" are unrecognized. A second argument is refused as unexpected and
 * named, even when the first is not a known flag.
 */
#include <gtest/gtest.h>

#include "service_lifecycle/command_line.hpp"

using qorv::service::parse_command_line;
using qorv::service::RunMode;

TEST(CommandLine, ParsesEachModeAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    // An empty mode marks a case that must fail, with error as its exact text.
    std::optional<RunMode> mode;
    std::string error;
  };
  const Case cases[] = {
      {{}, RunMode::systemd, ""},
      {{"--console"}, RunMode::console, ""},
      {{"--boot-guard"}, RunMode::boot_guard, ""},
      {{"--install"}, RunMode::install_hint, ""},
      {{"--uninstall"}, RunMode::install_hint, ""},
      {{"--version"}, RunMode::version, ""},
      {{"-V"}, RunMode::version, ""},
      {{"--help"}, RunMode::help, ""},
      {{"-h"}, RunMode::help, ""},
      {{"--Console"}, std::nullopt, "unrecognized argument '--Console'"},
      {{"--console=1"}, std::nullopt, "unrecognized argument '--console=1'"},
      {{"--cons"}, std::nullopt, "unrecognized argument '--cons'"},
      {{""}, std::nullopt, "unrecognized argument ''"},
      {{"--console", "--console"}, std::nullopt, "unexpected argument '--console'"},
      {{"--help", "me"}, std::nullopt, "unexpected argument 'me'"},
      {{"x", "y", "z"}, std::nullopt, "unexpected argument 'y'"},
  };
  for (const auto& c : cases) {
    auto r = parse_command_line(c.args);
    if (c.mode) {
      // Stops at the first case that fails to parse and prints the parser's reason.
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.mode);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}
