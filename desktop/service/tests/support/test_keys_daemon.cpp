// The daemon as the daemon tests run it when they hand it catalogues signed
// with a key they made: the trusted catalogue keys come from
// QORV_TEST_CATALOG_KEYS (comma-separated). The mesh tests point it at
// their own sync server and credential issuer: QORV_TEST_MESH_ISSUER (the
// issuer's key, standard base64), QORV_TEST_MESH_SYNC (the sync URL's base,
// "wss://host:port"), QORV_TEST_MESH_CA (a PEM file of trust anchors) and
// QORV_TEST_MESH_DIAL ("host=ip,..."). Its access engine dials backend
// names that resolve to loopback and private addresses, where the tests
// run their backends (it links the test build of the engine host's
// private-peers switch), and its TLS connections trust the PEM file
// QORV_TEST_TRUST_ANCHORS names in place of the build's anchors (the test
// build of qorv-transport's trust anchors). The tests that wait on the session's deadlines move
// its clocks: QORV_TEST_CLOCK_FILE names a file holding a number of seconds
// by which the session's clocks run ahead of the machine's, and
// QORV_TEST_ENGINE_CLOCK_FILE such a file for the wall clock by which the
// access engine counts its report days. QORV_TEST_TRACE ("ip:port") names
// the trace page of the public address probe, both families, trusted by
// the PEM file QORV_TEST_TRACE_CA. The tests of what a fault leaves behind
// inject one exception each: a file named by QORV_TEST_TIMING_FAULT_FILE,
// once it appears, makes the next clock read on the session timing thread
// throw, and one named by QORV_TEST_DEVICE_FAULT_FILE the next opening of
// the tunnel device (each file is taken away as its fault fires). Only the tests
// build this program; the daemon itself trusts the keys and anchors of its build alone,
// vets every address and runs on the machine's clocks.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/catalog_store.hpp"
#include "access/access_engine_path.hpp"
#include "mesh/slot.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/thread.hpp"
#include "service_lifecycle/command_line.hpp"
#include "session/address_report.hpp"
#include "session/start.hpp"
#include "session/timing.hpp"
#include "test_seams.hpp"

namespace {

using namespace std::chrono_literals;

// The machine's clocks moved on by the seconds the file holds, all three
// together as if that time had passed. The file is read again at most every
// 100 ms; a missing or unreadable file counts as 0.
class MovedClock final : public qorv::core::Clock {
 public:
  explicit MovedClock(std::string path) : path_(std::move(path)) {}
  qorv::core::WallTime wall() const override { return machine_.wall() + ahead(); }
  qorv::core::MonoTime monotonic() const override { return machine_.monotonic() + ahead(); }
  qorv::core::BootTime boot() const override { return machine_.boot() + ahead(); }

 private:
  std::chrono::seconds ahead() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto read = std::chrono::nanoseconds(read_at_.load());
    if (read.count() == 0 || now - read >= 100ms) {
      long long seconds = 0;
      std::ifstream in(path_);
      if (!(in >> seconds)) seconds = 0;
      seconds_.store(seconds);
      read_at_.store(now.count());
    }
    return std::chrono::seconds(seconds_.load());
  }

  std::string path_;
  qorv::core::SystemClock machine_;
  mutable std::atomic<long long> seconds_{0};
  mutable std::atomic<std::chrono::nanoseconds::rep> read_at_{0};
};

// Fires once for each appearance of the file: whoever takes the file away
// throws.
void fault_if_armed(const std::string& path, const char* what) {
  if (::unlink(path.c_str()) == 0) throw std::runtime_error(std::string("a fault the test injected: ") + what);
}

// A clock whose reads on the session timing thread throw once the fault
// file appears.
class TimingFaultClock final : public qorv::core::Clock {
 public:
  TimingFaultClock(const qorv::core::Clock& inner, std::string path) : inner_(inner), path_(std::move(path)) {}
  qorv::core::WallTime wall() const override {
    check();
    return inner_.wall();
  }
  qorv::core::MonoTime monotonic() const override {
    check();
    return inner_.monotonic();
  }
  qorv::core::BootTime boot() const override {
    check();
    return inner_.boot();
  }

 private:
  void check() const {
    if (qorv::core::current_thread_name() == qorv::service::session::kTimingThreadName)
      fault_if_armed(path_, "a clock read of the session timing thread");
  }

  const qorv::core::Clock& inner_;
  std::string path_;
};

std::vector<std::string> split(std::string_view rest) {
  std::vector<std::string> list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    list.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* keys = std::getenv("QORV_TEST_CATALOG_KEYS")) qorv::service::access::trust_catalog_keys(split(keys));
  qorv::service::mesh::SlotOptions mesh = qorv::service::mesh::slot_defaults();
  if (const char* issuer = std::getenv("QORV_TEST_MESH_ISSUER")) mesh.issuer_key = qorv::core::base64_decode_exact<32>(issuer);
  if (const char* sync = std::getenv("QORV_TEST_MESH_SYNC")) mesh.sync_host = sync;
  if (const char* ca = std::getenv("QORV_TEST_MESH_CA")) {
    std::ifstream in(ca);
    std::stringstream text;
    text << in.rdbuf();
    mesh.dial.ca_pem = text.str();
  }
  if (const char* dial = std::getenv("QORV_TEST_MESH_DIAL")) {
    mesh.dial.dial_map.emplace();
    for (const auto& entry : split(dial)) {
      const auto eq = entry.find('=');
      if (eq != std::string::npos) (*mesh.dial.dial_map)[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  qorv::service::mesh::set_slot_defaults(std::move(mesh));
  const qorv::core::Clock* session_clock = &qorv::core::Clock::system();
  if (const char* file = std::getenv("QORV_TEST_CLOCK_FILE")) {
    static const MovedClock moved(file);
    session_clock = &moved;
  }
  if (const char* file = std::getenv("QORV_TEST_TIMING_FAULT_FILE")) {
    static const TimingFaultClock faulting(*session_clock, file);
    session_clock = &faulting;
  }
  qorv::service::session::set_default_session_clock(*session_clock);
  if (const char* file = std::getenv("QORV_TEST_DEVICE_FAULT_FILE")) {
    qorv::service::tunnel::set_device_factory([path = std::string(file)](std::string_view ifname, unsigned workers) {
      fault_if_armed(path, "opening the tunnel device");
      return qorv::service::tunnel::open_engine_device(ifname, workers);
    });
  }
  if (const char* file = std::getenv("QORV_TEST_ENGINE_CLOCK_FILE")) {
    static const MovedClock moved(file);
    qorv::service::access::set_engine_wall_clock(moved);
  }
  if (const char* trace = std::getenv("QORV_TEST_TRACE")) {
    const std::string text = trace;
    const auto colon = text.rfind(':');
    qorv::service::session::TraceEndpoint page{text.substr(0, colon),
                                               static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))), {}};
    if (const char* ca = std::getenv("QORV_TEST_TRACE_CA")) {
      std::ifstream in(ca);
      std::stringstream pem;
      pem << in.rdbuf();
      page.ca_pem = pem.str();
    }
    qorv::service::session::set_default_trace_endpoints(page, page);
  }
  return qorv::service::daemon_main(argc, argv);
}
