// Cost of a log statement that the filter drops, and of a line written to
// the log file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "quorvane-log/log.hpp"
#include "quorvane-log/subscriber.hpp"

using namespace qorv::log;

static void BM_FilteredOutEvent(benchmark::State& state) {
  Subscriber sub(LogConfig{"", false}, Filter::from_env_value("info"));
  Subscriber* old = swap_subscriber(&sub);
  int i = 0;
  for (auto _ : state) {
    QORV_DEBUG("qorv::net::noise", "not written", {"index", i});
    ++i;
  }
  swap_subscriber(old);
}
BENCHMARK(BM_FilteredOutEvent);

// WARN is not rate-limited, so every iteration formats, hides addresses and
// writes one line (the file rotates every MiB).
static void BM_WrittenLine(benchmark::State& state) {
  char tmpl[] = "/tmp/qorv-log-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  {
    Subscriber sub(LogConfig{dir, false}, Filter::from_env_value("info"));
    Subscriber* old = swap_subscriber(&sub);
    std::uint64_t n = 0;
    for (auto _ : state) {
      QORV_WARN("qorv_service::session::connect", "handshake retried", {"endpoint", "10.2.0.1:51820"},
                {"attempt", n}, {"ok", false});
      ++n;
    }
    swap_subscriber(old);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WrittenLine);
