#include <cstdio>
#include <string_view>
#include <vector>

#include "qorv-hostnet/recovery_verbs.hpp"

// The recovery verbs ("firewall reset", "dns reset", "adapter remove",
// "routes reset", "firewall release-boot-guard"), with or without --json;
// the daemon's commands come later.
int main(int argc, char** argv) {
  bool json = false;
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--json")
      json = true;
    else
      words.push_back(a);
  }
  if (words.size() == 2) {
    if (auto verb = qorv::hostnet::parse_recovery_verb(words[0], words[1]))
      return qorv::hostnet::run_recovery_verb(*verb, json, stdout, stderr);
  }
  std::fprintf(stderr, "qorvctl: no commands yet\n");
  return 2;
}
