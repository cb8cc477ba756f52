// The test programs' side of the daemon's weak defaults (see
// test_seams.hpp): each strong definition here replaces the daemon's own
// when a program links this file.
#include "test_seams.hpp"

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include "access/catalog_store.hpp"
#include "access/access_engine_path.hpp"
#include "session/start.hpp"

namespace qorv::service {

namespace {

template <typename T>
class Guarded {
 public:
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  // Starts value-initialized, so a get before any set returns an empty T. For the trace cell that
  // is an empty optional, which default_trace_sender replaces with the built-in pages.
  T value_{};
};

// The chosen catalogue keys; set before any check runs.
struct ChosenKeys {
  // Owns the key strings that the views point into. Reassigning it leaves the old views dangling,
  // so every trust_catalog_keys call rebuilds the views right after the move.
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
};
ChosenKeys& chosen_keys() {
  static ChosenKeys keys;
  return keys;
}

// A null pointer means no clock was chosen, and the readers fall back to Clock::system(). Only the
// pointer is stored, so the clock it names must outlive every reader.
std::atomic<const core::Clock*> session_clock{nullptr};
std::atomic<const core::Clock*> engine_clock{nullptr};

Guarded<mesh::SlotOptions>& slot_defaults_cell() {
  static Guarded<mesh::SlotOptions> cell;
  return cell;
}

Guarded<std::optional<std::pair<session::TraceEndpoint, session::TraceEndpoint>>>& trace_cell() {
  static Guarded<std::optional<std::pair<session::TraceEndpoint, session::TraceEndpoint>>> cell;
  return cell;
}

// Never destroyed: a device may still be opened while the program exits.
Guarded<tunnel::DeviceFactory>& factory_cell() {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // call the factory.
  static auto* cell = new Guarded<tunnel::DeviceFactory>;
  return *cell;
}

}  // namespace

namespace access {
void trust_catalog_keys(std::vector<std::string> keys) {
  auto& chosen = chosen_keys();
  chosen.texts = std::move(keys);
  // Each view is built from the strings now held in texts, never from the moved-from argument.
  chosen.views.assign(chosen.texts.begin(), chosen.texts.end());
}
client::TrustedKeys catalog_keys() {
  const auto& chosen = chosen_keys();
  // An empty list brings back the build's keys, so trust_catalog_keys({}) undoes an earlier
  // choice.
  return chosen.texts.empty() ? client::builtin_catalog_keys() : client::TrustedKeys(chosen.views);
}

void set_engine_wall_clock(const core::Clock& clock) { engine_clock.store(&clock); }
const core::Clock& engine_wall_clock() {
  const core::Clock* chosen = engine_clock.load();
  return chosen ? *chosen : core::Clock::system();
}
}  // namespace access

namespace session {
void set_default_session_clock(const core::Clock& clock) { session_clock.store(&clock); }
const core::Clock& default_session_clock() {
  const core::Clock* chosen = session_clock.load();
  return chosen ? *chosen : core::Clock::system();
}

void set_default_trace_endpoints(TraceEndpoint v4, TraceEndpoint v6) {
  trace_cell().set(std::pair{std::move(v4), std::move(v6)});
}
TraceSender default_trace_sender() {
  auto pages = trace_cell().get();
  // With nothing set, both families ask port 443 of the built-in addresses, with no extra PEM.
  if (!pages) {
    pages.emplace(TraceEndpoint{std::string(kTraceAddressV4), 443, {}},
                  TraceEndpoint{std::string(kTraceAddressV6), 443, {}});
  }
  return https_trace_sender(std::move(pages->first), std::move(pages->second));
}
}  // namespace session

namespace mesh {
void set_slot_defaults(SlotOptions defaults) { slot_defaults_cell().set(std::move(defaults)); }
SlotOptions slot_defaults() { return slot_defaults_cell().get(); }
}  // namespace mesh

namespace tunnel {
void set_device_factory(DeviceFactory factory) { factory_cell().set(std::move(factory)); }
DeviceFactory device_factory() { return factory_cell().get(); }
}  // namespace tunnel

}  // namespace qorv::service
