// Checksums, TSO splitting, and coalescing plus flushing of one flow's
// segments (written to /dev/null, so the figures are the engine's own work).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "../tests/offload/packets.hpp"
#include "quorvane-quantum/device/event_poll.hpp"
#include "quorvane-quantum/device/offload.hpp"

using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;

namespace {

void checksum_bench(benchmark::State& state) {
  auto data = stream_bytes(0, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(checksum::sum(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(checksum_bench)->Arg(1500)->Arg(65000);

// One 64 KB TSO frame into segments of 1,400 payload bytes.
void split_bench(benchmark::State& state) {
  const bool v6 = state.range(0) != 0;
  Flow f = v6 ? Flow{true, "fd00:9::2", "fd00:9::1"} : Flow{};
  auto frame = tcp_packet(f, tcp_fields(1), stream_bytes(0, 65000));
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gso_type = v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4;
  h.gso_size = 1400;
  std::vector<std::uint8_t> area(81920);
  for (auto _ : state) {
    auto s = SegmentSplitter::prepare(h, frame);
    std::size_t used = 0;
    while (auto len = s->next(std::span(area).subspan(used))) used += *len;
    benchmark::DoNotOptimize(used);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65000);
}
BENCHMARK(split_bench)->Arg(0)->Arg(1);

// 42 segments of 1,400 bytes (a full coalescing buffer) merged and flushed:
// copied into the frame (second argument 0) or left where they are (1).
void coalesce_flush_bench(benchmark::State& state) {
  const bool v6 = state.range(0) != 0;
  const bool in_place = state.range(1) != 0;
  Flow f = v6 ? Flow{true, "fd00:9::2", "fd00:9::1"} : Flow{};
  std::vector<std::vector<std::uint8_t>> segs;
  for (std::uint32_t n = 0; n < 42; ++n)
    segs.push_back(tcp_packet(f, tcp_fields(1 + n * 1400, 5), stream_bytes(n * 1400, 1400)));
  TunQueue sink;
  sink.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  sink.vnet_hdr = true;
  Coalescer c;
  for (auto _ : state) {
    for (const auto& s : segs)
      if (!(in_place ? c.coalesce_in_place(s) : c.coalesce(s))) state.SkipWithError("segment not taken");
    c.flush(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 42 * 1400);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 42);
}
BENCHMARK(coalesce_flush_bench)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

}  // namespace
