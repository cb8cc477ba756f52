// Time to arm and disarm the kill switch with the real nft, each call a
// whole operation: bridge scan (ip), bridge-mark sync and table listing
// (nft), the transaction and its read-back (nft).
//
// It changes the firewall of the namespace it runs in, so it only runs
// inside the test launcher: bench/kill-switch.sh starts it there.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <benchmark/benchmark.h>

#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/kill_switch.hpp"

namespace {

using namespace qorv::hostnet;

bool in_throwaway_namespace() {
  const char* ns = std::getenv("QORV_NS");
  return ns && std::string_view(ns) == "1";
}

void BM_ArmKillSwitch(benchmark::State& state) {
  AppliedTables applied;
  const KillSwitchConfig config{1, state.range(0) != 0, false};
  for (auto _ : state) {
    if (auto r = arm_kill_switch(applied, config, ExitServing::Off); !r) state.SkipWithError(r.error().text().c_str());
  }
  (void)disarm_kill_switch(applied);
}
BENCHMARK(BM_ArmKillSwitch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArmThenDisarm(benchmark::State& state) {
  AppliedTables applied;
  for (auto _ : state) {
    if (auto r = arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off); !r)
      state.SkipWithError(r.error().text().c_str());
    if (auto r = disarm_kill_switch(applied); !r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_ArmThenDisarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DisarmKillSwitch(benchmark::State& state) {
  AppliedTables applied;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto r = arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off); !r)
      state.SkipWithError(r.error().text().c_str());
    state.ResumeTiming();
    if (auto r = disarm_kill_switch(applied); !r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_DisarmKillSwitch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyGuard(benchmark::State& state) {
  AppliedTables applied;
  for (auto _ : state) {
    if (auto r = apply_guard_table(applied); !r) state.SkipWithError(r.error().text().c_str());
  }
  (void)remove_guard_table(applied);
}
BENCHMARK(BM_ApplyGuard)->Unit(benchmark::kMillisecond)->UseRealTime();

// The text alone, without any tool.
void BM_BuildKillSwitchTable(benchmark::State& state) {
  BridgeScan scan{{"br-lan"}, std::nullopt, true};
  for (auto _ : state) {
    auto chains = build_kill_switch_table(KillSwitchConfig{1, true, false}, scan, ExitServing::Off);
    benchmark::DoNotOptimize(render_nft_table("qorv", chains));
  }
}
BENCHMARK(BM_BuildKillSwitchTable);

}  // namespace

int main(int argc, char** argv) {
  if (!in_throwaway_namespace()) {
    std::fprintf(stderr, "this benchmark changes the firewall; run it through bench/kill-switch.sh\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
