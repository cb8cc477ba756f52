// Linked into every test program whose cases change links, routes or
// firewall tables. ctest starts such a program through the launcher; one
// started by hand re-runs itself through it, so that what its cases change
// lands in a throwaway namespace and never in the host's own network.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool run_through_launcher() {
  const char* inside = std::getenv("QORV_NS");
  if (inside != nullptr && std::string_view(inside) == "1") return false;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    words.emplace_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<char*> argv;
  std::string launcher = QORV_NS_LAUNCHER;
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) {
    std::perror("readlink /proc/self/exe");
    std::_Exit(125);
  }
  self.resize(static_cast<std::size_t>(n));
  argv.push_back(launcher.data());
  argv.push_back(self.data());
  for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
  argv.push_back(nullptr);
  ::execv(launcher.c_str(), argv.data());
  std::perror("this test program changes the network and runs only inside " QORV_NS_LAUNCHER);
  std::_Exit(125);
}

[[maybe_unused]] const bool ran_through_launcher = run_through_launcher();

}  // namespace
