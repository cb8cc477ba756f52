// A private /etc for tests that rewrite /etc/resolv.conf: an overlay whose
// upper layer lives on a tmpfs of this test's mount namespace, so files
// created beside resolv.conf (its temporary sibling) never reach the
// machine's own /etc, and parallel tests never share them. A bind-mounted
// resolv.conf on top (as in containers) is laid over it like the launcher's.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "qorv-testkit/testkit.hpp"

namespace hostnet_test {

class PrivateEtc {
 public:
  explicit PrivateEtc(std::string_view resolv_conf) {
    if (::mount("tmpfs", layers_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      throw std::runtime_error("tmpfs for /etc layers");
    std::filesystem::create_directories(layers_ / "upper");
    std::filesystem::create_directories(layers_ / "work");
    std::string opts = "lowerdir=/etc,upperdir=" + (layers_ / "upper") + ",workdir=" + (layers_ / "work");
    if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) throw std::runtime_error("overlay over /etc");
    bind_.emplace("/etc/resolv.conf", resolv_conf);
  }
  ~PrivateEtc() {
    bind_.reset();
    ::umount2("/etc", MNT_DETACH);
    ::umount2(layers_.path().c_str(), MNT_DETACH);
  }
  PrivateEtc(const PrivateEtc&) = delete;
  PrivateEtc& operator=(const PrivateEtc&) = delete;

 private:
  qorv::testkit::TempDir layers_;
  std::optional<qorv::testkit::BindFile> bind_;
};

}  // namespace hostnet_test
