// Route lookups and the configuration text round trip.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <random>

#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/status.hpp"

using namespace qorv::quantum::device;

namespace {

// Peer creation logs a few lines per peer; keep them off the terminal.
const bool quiet = [] { return std::freopen("/dev/null", "w", stderr) != nullptr; }();

// Random bytes fill the first 4 bytes for IPv4 or all 16 for IPv6.
IpAddress random_ip(std::mt19937_64& rng, bool v6) {
  IpAddress a;
  a.v6 = v6;
  for (unsigned i = 0; i < (v6 ? 16u : 4u); ++i) a.bytes[i] = static_cast<std::uint8_t>(rng());
  return a;
}

// Builds a table of n random prefixes shared round-robin among 64 peers, then times lookups over a
// probe list that alternates each inserted address with a fresh random one; the hit_ratio counter
// reports how many of them matched.
void route_lookup_bench(benchmark::State& state, bool v6) {
  std::mt19937_64 rng(42);
  RouteTable table;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::shared_ptr<Peer>> peers;
  for (std::size_t i = 0; i < 64; ++i) {
    Key32 k{};
    k[0] = static_cast<std::uint8_t>(i);
    peers.push_back(std::make_shared<Peer>(PeerIdentity::Session, k, static_cast<std::uint32_t>(i)));
  }
  // Prefix lengths typical of allowed IPs: hosts and a spread of networks.
  const std::uint8_t lens4[] = {8, 12, 16, 20, 24, 24, 28, 32, 32, 32};
  // Half of the probes are inserted addresses and so always match their own prefix; the random
  // ones mostly miss unless a short prefix covers them.
  const std::uint8_t lens6[] = {32, 48, 56, 64, 64, 96, 120, 128, 128, 128};
  std::vector<IpAddress> probes;
  for (std::size_t i = 0; i < n; ++i) {
    IpAddress a = random_ip(rng, v6);
    std::uint8_t len = v6 ? lens6[rng() % 10] : lens4[rng() % 10];
    // With a single route the prefix length is 0, so it covers everything and every probe hits.
    if (n == 1) len = 0;
    table.insert(a, len, {peers[i % peers.size()], false});
    probes.push_back(a);  // half the probes hit a network
    probes.push_back(random_ip(rng, v6));
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const RouteEntry* e = route_lookup(table, probes[i], false);
    hits += e != nullptr;
    benchmark::DoNotOptimize(e);
    // Wraps round so the probe list is reused for as many iterations as the benchmark runs.
    if (++i == probes.size()) i = 0;
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_RouteLookupV4(benchmark::State& s) { route_lookup_bench(s, false); }
void BM_RouteLookupV6(benchmark::State& s) { route_lookup_bench(s, true); }
BENCHMARK(BM_RouteLookupV4)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_RouteLookupV6)->Arg(1)->Arg(100)->Arg(10000);

// Sets only the fields the set and status paths in these benchmarks touch: an event poll, an index
// generator with fixed seeds, an empty route table, a data path and a tun with no device behind
// it.
std::unique_ptr<Device> bare_device() {
  auto d = std::make_unique<Device>();
  d->name = "bench";
  d->main_queue = *EventPoll::create();
  d->local_indexes.generator = IndexGenerator(0x123456, 0x654321);
  d->route_table.store(std::make_shared<const RouteTable>());
  d->data_path = std::make_shared<DataPath>();
  d->tun = std::make_shared<TunInterface>(TunInterface{nullptr, 1420});
  return d;
}

std::string request_with_peers(std::size_t n) {
  std::string text = "private_key=" + std::string(64, '1') + "\nmesh_private_key=" + std::string(64, '2') +
                     "\nfwmark=0\nreplace_peers=true\n";
  for (std::size_t i = 0; i < n; ++i) {
    Key32 k{};
    randombytes_buf(k.data(), k.size());
    text += "public_key=" + key_hex(k) + "\n";
    if (i % 10 == 0) {
      text += "identity=mesh\nrelay_endpoint=192.0.2.9:443\n";
    } else {
      text += "preshared_key=" + key_hex(k) + "\npersistent_keepalive_interval=25\n";
    }
    text += "endpoint=198.51.100." + std::to_string(i % 250) + ":" + std::to_string(1000 + i) + "\n";
    text += "allowed_ip=10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24\n";
    text += "allowed_ip=fd00::" + std::to_string(i) + "/128\n";
  }
  return text + "\n";
}

void BM_SetGetParse(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  const std::string request = request_with_peers(peers);
  for (auto _ : state) {
    // Building and destroying the device are left out of the timing, so only set, status write and
    // parse are measured.
    state.PauseTiming();
    auto d = bare_device();
    state.ResumeTiming();
    if (apply_set_request(*d, request) != 0) state.SkipWithError("set failed");
    auto reply = write_status(*d);
    auto status = engine_parse_status_reply(reply.view());
    // The peer count checks that the text round trip kept every peer that was set.
    if (!status || status->peers.size() != peers) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(status);
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  // Items are counted as peers, so the rate reads per peer configured.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(peers));
}
BENCHMARK(BM_SetGetParse)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The once-a-second status read of a configured device.
void BM_GetParse(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  // The device is configured once, outside the timed loop.
  auto d = bare_device();
  if (apply_set_request(*d, request_with_peers(peers)) != 0) state.SkipWithError("set failed");
  for (auto _ : state) {
    auto reply = write_status(*d);
    auto status = engine_parse_status_reply(reply.view());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GetParse)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
