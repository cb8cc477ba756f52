/*
 * Remembers, for each control-plane host, the addresses it actually connected to, in
 * "cp-addrs.json" with an expiry rounded to whole days. The list is loaded lazily under the mutex
 * and filtered by expiry and by `is_cp`. `note_connected_cp_addr` feeds it after a connection, but
 * only when the connected address came from that host's resolution. The file also has route
 * probing through `ip route get` and family ordering. It maps engine memory slot numbers to files,
 * which are written or deleted under one shared lock.
 */
#include "access/address_memory.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "access/connectors.hpp"
#include "qorv-access/access_core.hpp"
#include "qorv-access/outbox.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {
namespace {

constexpr std::string_view kMemoryTarget = "qorv_service::access::memory";
constexpr std::string_view kCpAddrsFile = "cp-addrs.json";
// Seven days.
constexpr std::uint64_t kKeepSeconds = 7 * 86400;

// Route-lookup destinations only; never contacted.
constexpr std::string_view kRouteProbeV4 = "9.9.9.9";
constexpr std::string_view kRouteProbeV6 = "2620:fe::fe";

}  // namespace

bool is_cp_host(std::string_view host) {
  return host == build_config::backend_host_api || host == build_config::backend_host_session ||
         host == build_config::backend_host_catalog;
}

CpAddressMemory::CpAddressMemory(std::string state_dir, const core::Clock& clock,
                                 std::function<bool(std::string_view)> is_cp)
    : state_dir_(std::move(state_dir)), clock_(clock), is_cp_(std::move(is_cp)) {}

std::uint64_t CpAddressMemory::unix_now() const {
  const std::int64_t s = clock_.unix_seconds();
  // A clock at or before the epoch clamps to 0, and then every stored expiry above 0 counts as
  // unexpired.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

void CpAddressMemory::load_locked() {
  // `loaded_` is set before reading, so a missing or malformed file is read only once; the list
  // then starts empty and the next save overwrites the file.
  if (loaded_) return;
  loaded_ = true;
  auto text = core::read_file_in_dir_nofollow(state_dir_, kCpAddrsFile);
  if (!text || !*text) return;
  auto json = core::parse_strict(**text);
  if (!json || !json->is_array()) return;
  std::vector<Entry> read;
  for (const auto& item : *json) {
    auto fields = core::FieldReader::of(item);
    // Any malformed item aborts the whole load, and because `entries_` is filled only after the
    // loop, nothing from the file is kept.
    if (!fields) return;
    auto host = fields->string("host");
    auto addr = fields->string("addr");
    auto expiry = fields->u64("expiry");
    if (!host || !addr || !expiry) return;
    auto address = core::SocketAddress::parse(*addr, core::SocketText::plain);
    if (!address) return;
    read.push_back({*host, *address, *expiry});
  }
  const std::uint64_t now = unix_now();
  // Expired entries, and hosts that `is_cp_` no longer accepts, are dropped on load and vanish
  // from the file at the next save.
  for (auto& e : read)
    if (e.expiry > now && is_cp_(e.host)) entries_.push_back(std::move(e));
}

void CpAddressMemory::save_locked() const {
  // Keys in the order "host", "addr", "expiry" (nlohmann's default objects
  // would sort them).
  std::string text = "[";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    core::OrderedJson o;
    o["host"] = entries_[i].host;
    // The file keeps no IPv6 scope.
    o["addr"] = core::SocketAddress{entries_[i].address.ip, entries_[i].address.port}.to_string();
    o["expiry"] = entries_[i].expiry;
    text += (i ? "," : "") + core::dump_compact(o);
  }
  text += "]";
  // A failed write leaves the list in memory serving this process.
  (void)core::write_state_file(state_dir_, kCpAddrsFile, text);
}

void CpAddressMemory::remember(const std::string& host, const core::SocketAddress& address) {
  std::lock_guard lock(mu_);
  if (!is_cp_(host)) return;
  load_locked();
  const std::uint64_t now = unix_now();
  // The expiry saturates at the maximum instead of wrapping around.
  std::uint64_t expiry = now > std::numeric_limits<std::uint64_t>::max() - kKeepSeconds
                             ? std::numeric_limits<std::uint64_t>::max()
                             : now + kKeepSeconds;
  // Rounding down to a multiple of 86400 gives the same expiry for every remember within one day,
  // so the check below can skip the rewrite. For example, now = 100000 gives 704800, minus 13600,
  // which is 691200.
  expiry -= expiry % 86400;
  // Inserts always go to the front, so the first entry for a host is its newest.
  auto newest = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.host == host; });
  if (newest != entries_.end() && newest->expiry == expiry && newest->address == address) return;
  // Any older copy of the same host and address is removed before the entry moves to the front, so
  // no pair appears twice.
  std::erase_if(entries_, [&](const Entry& e) { return e.host == host && e.address == address; });
  entries_.insert(entries_.begin(), Entry{host, address, expiry});
  // Trimming cuts from the back, so the oldest entries across all hosts go first.
  if (entries_.size() > kMaxEntries) entries_.resize(kMaxEntries);
  save_locked();
}

std::vector<core::SocketAddress> CpAddressMemory::addresses_for(const std::string& host) {
  std::lock_guard lock(mu_);
  load_locked();
  const std::uint64_t now = unix_now();
  std::vector<core::SocketAddress> out;
  for (const auto& e : entries_)
    if (e.host == host && e.expiry > now) out.push_back(e.address);
  return out;
}

void note_connected_cp_addr(const std::string& host, CpAddressMemory* memory) {
  auto note = take_resolution_note();
  auto connected = take_connected_address();
  if (!memory || !note || !connected || note->host != host) return;
  // Only an address that the lookup for this same host returned is remembered.
  if (std::find(note->addresses.begin(), note->addresses.end(), *connected) == note->addresses.end()) return;
  memory->remember(host, *connected);
}

bool family_has_route(int family) {
  // Runs `ip -j -4|-6 route get <probe> mark <control-plane mark>`. An exit code of 0 means a
  // route exists for marked traffic, and a tool that fails to run or exceeds 250 ms counts as no
  // route.
  const std::vector<std::string> args = {"-j",    family == AF_INET6 ? "-6" : "-4",
                                         "route", "get",
                                         std::string(family == AF_INET6 ? kRouteProbeV6 : kRouteProbeV4),
                                         "mark",  std::to_string(hostnet::kControlPlaneMark)};
  auto r = core::run_host_tool("ip", args, std::nullopt, std::chrono::milliseconds(250));
  return r && r->code == 0;
}

std::vector<core::SocketAddress> prefer_routed_family(std::vector<core::SocketAddress> addresses,
                                                      bool v4_route, bool v6_route) {
  // When both families are routed, or neither is, the order is unchanged.
  if (v4_route == v6_route) return addresses;
  const int first = v4_route ? AF_INET : AF_INET6;
  // The partition is stable, so order within each family is kept. For example, [v6a, v4a, v6b]
  // with only IPv4 routed becomes [v4a, v6a, v6b].
  std::stable_partition(addresses.begin(), addresses.end(),
                        [&](const core::SocketAddress& a) { return a.family() == first; });
  return addresses;
}

// ---- engine memory slots ---------------------------------------------------

namespace {
// All slot files share one lock: both engines save "reach.json", and a save
// never overlaps another.
std::mutex& slot_mutex() {
  static std::mutex mu;
  return mu;
}

void save_slot(const std::string& state_dir, const std::string& name, std::optional<std::string_view> bytes) {
  std::lock_guard lock(slot_mutex());
  // With bytes present the file is written; with none it is deleted, and a file that is already
  // missing is not an error.
  if (bytes) {
    if (auto w = core::write_state_file(state_dir, name, *bytes); !w)
      QORV_WARN(kMemoryTarget, "saving the engine's reach memory failed", {"error", w.error().message()});
    return;
  }
  if (::unlink(core::join_path(state_dir, name).c_str()) != 0 && errno != ENOENT)
    QORV_WARN(kMemoryTarget, "saving the engine's reach memory failed",
              {"error", std::error_code(errno, std::generic_category()).message()});
}
}  // namespace

// An unknown slot number yields none, and callers skip it.
std::optional<std::string> slot_file_name(std::uint8_t slot) {
  switch (slot) {
    case qorv::access::kReachMemorySlot: return "reach.json";
    case qorv::access::kSupportOutboxSlot: return "access_report_outbox.json";
    case qorv::access::kEchGateSlot: return "access_ech_gate.json";
    case qorv::access::kNetCountrySlot: return "access_net_cc.json";
    case qorv::access::kEdgesSlot: return "access_edges.json";
    case qorv::access::kHintSlot: return "access_hint.json";
    case qorv::access::kRouteOutboxSlot: return "access_route_outbox.json";
    default: return std::nullopt;
  }
}

std::vector<SavedSlot> load_saved_slots(const std::string& state_dir, std::span<const std::uint8_t> slots) {
  std::vector<SavedSlot> out;
  std::error_code ec;
  // When the directory cannot be created, no slot is loaded.
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return out;
  for (std::uint8_t slot : slots) {
    auto name = slot_file_name(slot);
    if (!name) continue;
    auto bytes = core::read_file_in_dir_nofollow(state_dir, *name);
    // Files that are missing or unreadable are skipped, so the result holds only the slots
    // actually read back.
    if (bytes && *bytes) out.push_back({std::move(**bytes), slot});
  }
  return out;
}

void persist_reach_memory(const std::string& state_dir, std::optional<std::string_view> bytes) {
  // This uses the same name as `slot_file_name` gives the reach slot, and the same lock, so both
  // engines' saves of "reach.json" never overlap.
  save_slot(state_dir, "reach.json", bytes);
}

void persist_access_memory(const std::string& state_dir, std::uint8_t slot, bool skip,
                           std::optional<std::string_view> bytes) {
  // With `skip` set, nothing is written or deleted.
  if (skip) return;
  auto name = slot_file_name(slot);
  if (!name) return;
  save_slot(state_dir, *name, bytes);
}

}  // namespace qorv::service::access
