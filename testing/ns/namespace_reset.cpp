// Linked into every test program that runs inside the namespace launcher:
// after each test case the namespace is put back as the launcher made it, so
// that several cases run in one process (a filter of several cases given by
// hand) each start from the same namespace as a case that runs alone. What
// a case added goes: links, addresses, rules and routes it left, the
// firewall ruleset, the namespaces it named and the files under the
// launcher's tmpfs directories; the network sysctls it changed get their
// values back. Whatever was there before the first case is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The command's standard output (the shell's; its errors are dropped).
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

void quietly(const std::string& command) { (void)std::system((command + " >/dev/null 2>&1").c_str()); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::set<std::string> link_names() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) out.insert(e.path().filename());
  return out;
}

// "ip -o addr" lines: the device (second word) and the address (fourth).
std::set<std::string> addresses() {
  std::set<std::string> out;
  for (const auto& line : lines_of(output_of("ip -o addr show"))) {
    std::istringstream words(line);
    std::string index, dev, family, address;
    words >> index >> dev >> family >> address;
    out.insert(dev + " " + address);
  }
  return out;
}

std::set<std::string> rules(const char* family) {
  std::set<std::string> out;
  for (const auto& line : lines_of(output_of(std::string("ip ") + family + " rule show"))) out.insert(line);
  return out;
}

std::set<std::string> routes(const char* family) {
  std::set<std::string> out;
  for (const auto& line : lines_of(output_of(std::string("ip ") + family + " route show table all"))) out.insert(line);
  return out;
}

// The namespace's network sysctls (per-device ones only for "all",
// "default" and lo), with their values.
std::map<std::string, std::string> net_sysctls() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  const std::filesystem::path root = "/proc/sys/net";
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    const std::string parent = path.parent_path().filename();
    if (it->is_directory() && (parent == "conf" || parent == "neigh")) {
      const std::string dev = path.filename();
      if (dev != "all" && dev != "default" && dev != "lo") it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // Some entries refuse reading (write-only, or an error): those are left out.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n >= 0) out.emplace(path.string(), std::string(buf, static_cast<std::size_t>(n)));
  }
  return out;
}

constexpr const char* kFamilies[] = {"-4", "-6"};
constexpr const char* kLauncherDirs[] = {"/run/qorv", "/var/lib/qorv", "/var/log/qorv", "/run/netns"};

class NamespaceReset final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    sysctls_ = net_sysctls();
    links_ = link_names();
    addresses_ = addresses();
    for (int f = 0; f < 2; ++f) {
      rules_[f] = rules(kFamilies[f]);
      routes_[f] = routes(kFamilies[f]);
    }
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    quietly("ip -all netns delete");
    for (const auto& name : link_names())
      if (!links_.contains(name)) quietly("ip link del dev " + name);
    for (const auto& entry : addresses())
      if (!addresses_.contains(entry)) {
        const auto space = entry.find(' ');
        quietly("ip addr del " + entry.substr(space + 1) + " dev " + entry.substr(0, space));
      }
    for (int f = 0; f < 2; ++f) {
      // "PREF:\tselector action": deleted by its text after the priority.
      for (const auto& line : rules(kFamilies[f]))
        if (!rules_[f].contains(line)) {
          const auto colon = line.find(':');
          // A rule whose interface went shows "[detached]", which `del` does not take.
          std::string selector = line.substr(colon + 1);
          for (const std::string_view mark : {" [detached]", " [unresolved]"})
            if (auto at = selector.find(mark); at != std::string::npos) selector.erase(at, mark.size());
          quietly(std::string("ip ") + kFamilies[f] + " rule del pref " + line.substr(0, colon) + " " + selector);
        }
      for (const auto& line : routes(kFamilies[f]))
        if (!routes_[f].contains(line)) quietly(std::string("ip ") + kFamilies[f] + " route del " + line);
    }
    quietly("nft flush ruleset");
    for (const auto& [path, value] : net_sysctls())
      if (auto was = sysctls_.find(path); was != sysctls_.end() && was->second != value) std::ofstream(path) << was->second;
    for (const char* dir : kLauncherDirs) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
    }
  }

 private:
  std::map<std::string, std::string> sysctls_;
  std::set<std::string> links_, addresses_;
  std::set<std::string> rules_[2], routes_[2];
};

bool install() {
  const char* inside = std::getenv("QORV_NS");
  if (inside == nullptr || std::string_view(inside) != "1") return false;
  ::testing::UnitTest::GetInstance()->listeners().Append(new NamespaceReset);
  return true;
}

[[maybe_unused]] const bool installed = install();

}  // namespace
