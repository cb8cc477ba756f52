// The reach memory the core hands out is in Unix time although the core
// runs on the host's boot clock: it survives a reboot (the boot clock
// starting again near zero) with the right ages, and a wall clock that went
// back leaves no time in the future. The host engine's other saved slots
// are taken back at start.
#include <gtest/gtest.h>

#include "qorv-core/clock.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-access/access_core.hpp"
#include "qorv-access/reach_memory.hpp"
#include "effect_log.hpp"

namespace qorv::access {
namespace {

constexpr std::int64_t kWall = 1'700'000'000;  // Unix seconds when the first core runs

struct EngineRun : test::EffectLog {
  core::ManualClock clock;
  std::unique_ptr<EngineCore> core;

  std::int64_t last_t;

  EngineRun(std::int64_t wall_s, std::int64_t boot_ms, std::optional<std::string> saved)
      : clock(wall_s), last_t(boot_ms) {
    EXPECT_TRUE(core::start_crypto());
    AccessCoreSettings s;
    s.seed = 1;
    s.built_at = boot_ms;
    s.clock = &clock;
    s.reach_memory = std::move(saved);
    core = make_access_core(s);
  }
  // The wall clock runs with the host's time.
  void run(EngineCommand c, std::int64_t t) {
    clock.advance(std::chrono::milliseconds(t - last_t));
    last_t = t;
    core->handle(std::move(c), t);
    drain(*core);
  }
  void network(const char* name, std::int64_t t) { run(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string(name)}}, t); }
  // Wins the direct route with the first probe.
  void win(std::int64_t t) {
    for (const auto& e : effects)
      if (const auto* h = std::get_if<HttpRequestAction>(&e); h && h->request.path == "/healthz") {
        run(ExchangeAnswerCommand{h->id, HttpAnswer{200, {}, "ok"}}, t);
        return;
      }
    ADD_FAILURE() << "no probe was sent";
  }
  std::optional<std::string> saved() const {
    std::optional<std::string> out;
    for (const auto& e : effects)
      if (const auto* p = std::get_if<PersistAction>(&e); p && p->slot == 0) out = p->text;
    return out;
  }
  bool direct_winner() const {
    for (const auto& e : effects)
      if (const auto* n = std::get_if<CoreNotice>(&e);
          n && n->kind == kAccessStatusNotice &&
          unpack_access_status(n->value) == AccessStatusReport{AccessStatusKind::winner, 0})
        return true;
    return false;
  }
};

std::string first_run_memory() {
  EngineRun a(kWall, 5'000'000, std::nullopt);
  a.network("wifi.home", 5'000'000);
  a.run(RequestCommand{EngineRequest{"POST", "/v1/me", {}, "{}", client::endpoint::me}, 1, 5'030'000}, 5'000'000);
  a.win(5'001'000);
  const auto saved = a.saved();
  EXPECT_TRUE(saved);
  // Won one second after the core was built: Unix time, not boot time.
  EXPECT_NE(saved->find(R"("g":["d",)" + std::to_string(kWall + 1) + "]"), std::string::npos) << *saved;
  return *saved;
}

TEST(SavedMemory, RemembersAcrossARebootByWallTime) {
  const auto saved = first_run_memory();
  struct Case {
    std::int64_t later_s;
    bool adopted;  // a remembered winner younger than ten minutes is taken without a race
  };
  for (const auto& c : {Case{300, true}, Case{700, false}}) {
    SCOPED_TRACE(c.later_s);
    EngineRun b(kWall + c.later_s, 20'000, saved);  // the boot clock started again
    b.network("wifi.home", 20'000);
    EXPECT_EQ(b.direct_winner(), c.adopted);
  }
}

TEST(SavedMemory, WallClockGoneBackLeavesNoFutureTimes) {
  const auto saved = first_run_memory();
  EngineRun b(kWall - 3600, 20'000, saved);
  b.network("wifi.home", 20'000);
  EXPECT_TRUE(b.direct_winner());
  // A win on another network saves the memory again.
  b.network("wifi.other", 21'000);
  b.run(TickCommand{}, 22'100);
  b.run(RequestCommand{EngineRequest{"POST", "/v1/me", {}, "{}", client::endpoint::me}, 1, 50'000}, 22'100);
  b.win(22'200);
  const auto again = b.saved();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find(std::to_string(kWall + 1)), std::string::npos) << *again;
  EXPECT_NE(again->find(R"("g":["d",)" + std::to_string(kWall - 3600) + "]"), std::string::npos) << *again;
}

// The host engine starts from more than its reach memory: a remembered
// winner (the hint) is adopted at the first network change without a race,
// each network's country spares the verify probe that would learn it, and
// the network's ECH gate is back. Unusable entries are skipped one by one.
TEST(SavedMemory, HostEngineStartsFromTheHintTheCountriesAndTheEchGate) {
  const std::string home = network_key_text(*network_key_of_name("wifi.home"));
  const std::string cell = network_key_text(*network_key_of_name("cell"));
  struct Case {
    const char* what;
    std::optional<std::string> net_cc;
    bool verify_probe;
  };
  const Case cases[] = {
      {"country kept", R"({")" + home + R"(":"DE"})", false},
      {"no country file", std::nullopt, true},
      {"unusable countries", R"({")" + home + R"(":"XX","zz":"DE",")" + cell + R"(":"de"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(core::start_crypto());
    core::ManualClock clock(kWall);
    AccessCoreSettings s;
    s.own_network = true;
    s.seed = 1;
    s.built_at = 20'000;
    s.clock = &clock;
    s.hint = R"({"net":"wifi.home","rung":"d","at":)" + std::to_string(kWall * 1000 - 5000) + "}";
    s.net_cc = c.net_cc;
    s.ech_gate = R"({")" + home + R"(":[3,1234],"zz":[1,1],")" + cell + R"(":[300,5]})";
    auto core = make_access_core(s);
    test::EffectLog log;
    core->handle(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string("wifi.home")}}, 20'000);
    log.drain(*core);

    const auto statuses = log.notices(kAccessStatusNotice);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(unpack_access_status(statuses.back().value), (AccessStatusReport{AccessStatusKind::winner, 0}))
        << "the direct winner without a race";
    EXPECT_EQ(core->ech_gate(), (std::pair<std::uint32_t, std::int64_t>{3, 1234}));
    std::vector<std::uint64_t> probes;
    for (const auto& o : log.all<OpenStreamAction>())
      if (o.request.path == "/healthz") probes.push_back(o.stream);
    ASSERT_EQ(probes.size(), c.verify_probe ? 1u : 0u);
    if (!c.verify_probe) continue;
    // The country the probe learns is kept; the ECH gate is written out with
    // it, holding only the entry that was usable.
    StreamEvent answer;
    answer.kind = StreamEvent::Kind::answer;
    answer.answer = HttpAnswer{200, {}, "ok cc=FR"};
    core->handle(StreamCommand{probes[0], answer}, 20'100);
    log.drain(*core);
    std::optional<std::string> gate, countries;
    for (const auto& p : log.all<PersistAction>()) {
      if (p.slot == kEchGateSlot && !p.discard) gate = p.text;
      if (p.slot == kNetCountrySlot && p.discard) countries = p.text;
    }
    ASSERT_TRUE(gate && countries);
    EXPECT_EQ(*gate, R"({")" + home + R"(":[3,1234]})");
    EXPECT_EQ(*countries, R"({")" + home + R"(":"FR"})");
  }
}

}  // namespace
}  // namespace qorv::access
