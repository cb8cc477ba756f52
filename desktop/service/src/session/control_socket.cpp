#include "session/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "qorv-core/thread.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::session {

namespace {
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Until the request server is part of this daemon, the socket is bound so
// that clients and a second instance see the service, and each connection
// is closed at once: no request is answered, and none is claimed to be.
class ClosingControlSocket final : public ControlSocket {
 public:
  explicit ClosingControlSocket(std::string path) : path_(std::move(path)) {}
  ~ClosingControlSocket() override {
    if (fd_ >= 0 && !started_) ::close(fd_);
  }
  std::expected<void, std::string> bind() override {
    auto fd = bind_listening_socket(path_);
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    return {};
  }
  std::expected<void, std::string> start() override {
    note_not_built("control request server");
    int fd = fd_;
    auto t = core::spawn({}, [fd] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
        else if (errno != EINTR && errno != ECONNABORTED) ::usleep(100000);
      }
    });
    if (!t) return std::unexpected(t.error().message());
    t->detach();
    started_ = true;
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool started_ = false;
};
}  // namespace

std::expected<int, std::string> bind_listening_socket(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::chmod(p.parent_path().c_str(), 0755) != 0) return std::unexpected(errno_text(errno));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(errno_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::chmod(path.c_str(), 0666) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  return fd;
}

std::unique_ptr<ControlSocket> make_control_socket(const ControlSocketContext& context) {
  return std::make_unique<ClosingControlSocket>(context.path);
}

}  // namespace qorv::service::session
