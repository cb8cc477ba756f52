// qorv-tunnel-server: runs the tunnel engine on a TUN interface from a
// configuration text file, for interoperability tests and benchmarks.
//
//   qorv-tunnel-server --tun NAME --config FILE [--workers N]
//                    [--ready-file FILE] [--status-file FILE]
//
// The configuration file holds "set" lines of the engine's text interface
// (private_key=..., listen_port=..., public_key=..., endpoint=...,
// allowed_ip=..., ...). Blank lines and lines starting with '#' are skipped.
// Once the device runs and the configuration is applied, the listen port is
// written to the ready file (if given). SIGUSR1 writes the "get" text to the
// status file (mode 0600, it holds keys) or to standard output. SIGTERM or
// SIGINT closes the device and ends the program. The TUN interface is left
// to the caller to address and bring up.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "qorv-core/encoding.hpp"
#include "qorv-core/state_file.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"

namespace {

namespace dev = qorv::quantum::device;

void usage() {
  std::fprintf(stderr,
               "usage: qorv-tunnel-server --tun NAME --config FILE [--workers N] [--ready-file FILE]"
               " [--status-file FILE]\n");
}

// The configuration text with comments and blank lines removed (a blank line
// would end the request early).
std::string request_text(const std::string& raw) {
  std::string out;
  std::istringstream in(raw);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    out.append(line, start, std::string::npos);
    out.push_back('\n');
  }
  qorv::core::secure_zero(line.data(), line.size());
  return out;
}

bool write_private(const std::string& path, std::string_view text) {
  return qorv::core::write_file_atomic(path, text, 0600).has_value();
}

// Closes the device and waits for its workers: they are detached and hold the
// device until they leave their loops, and the process must not run its exit
// handlers (OpenSSL's clean-up among them) while a worker still runs.
void shut_down(std::shared_ptr<dev::DeviceHandle> handle) {
  std::weak_ptr<dev::DeviceLock> device = handle->weak_lock();
  handle->close();
  handle.reset();
  for (int i = 0; i < 500 && device.lock(); ++i) ::usleep(10'000);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tun, config_path, ready_file, status_file;
  unsigned workers = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tun") tun = value();
    else if (a == "--config") config_path = value();
    else if (a == "--ready-file") ready_file = value();
    else if (a == "--status-file") status_file = value();
    else if (a == "--workers") {
      std::string v = value();
      char* end = nullptr;
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n == 0 || n > 64) {
        usage();
        return 2;
      }
      workers = static_cast<unsigned>(n);
    } else {
      usage();
      return 2;
    }
  }
  if (tun.empty() || config_path.empty()) {
    usage();
    return 2;
  }

  qorv::log::install_log_subscriber({.log_dir = {}, .console = true});

  std::string raw;
  {
    std::ifstream in(config_path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "qorv-tunnel-server: cannot read %s\n", config_path.c_str());
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    raw = ss.str();
  }
  std::string request = request_text(raw);
  qorv::core::secure_zero(raw.data(), raw.size());

  // The signals are taken synchronously below; block them before the
  // workers start so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dev::DeviceConfig config;
  config.worker_count = workers;
  auto handle = dev::DeviceHandle::create(tun, config);
  if (!handle) {
    std::fprintf(stderr, "qorv-tunnel-server: cannot create the device on %s: %s\n", tun.c_str(),
                 handle.error().debug().c_str());
    return 1;
  }
  std::uint32_t err = dev::engine_set_config(**handle, request);
  qorv::core::secure_zero(request.data(), request.size());
  if (err != 0) {
    std::fprintf(stderr, "qorv-tunnel-server: configuration refused: errno=%u\n", err);
    shut_down(std::move(*handle));
    return 1;
  }
  if (!ready_file.empty()) {
    std::string port = std::to_string((*handle)->listen_port()) + "\n";
    if (!write_private(ready_file, port)) {
      std::fprintf(stderr, "qorv-tunnel-server: cannot write %s\n", ready_file.c_str());
      shut_down(std::move(*handle));
      return 1;
    }
  }

  while (true) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      dev::SecretText status = dev::engine_write_status(**handle);
      if (status_file.empty()) {
        std::fwrite(status.view().data(), 1, status.view().size(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
      } else if (!write_private(status_file, status.view())) {
        std::fprintf(stderr, "qorv-tunnel-server: cannot write %s\n", status_file.c_str());
      }
      continue;
    }
    break;
  }
  shut_down(std::move(*handle));
  return 0;
}
