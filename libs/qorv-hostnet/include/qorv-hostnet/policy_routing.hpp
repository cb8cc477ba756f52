// Policy routing while a session is up: everything without the bypass mark
// is routed into the daemon's own routing table, whose default routes lead
// into qorvd0; marked packets (the tunnel engine's sockets, control-plane
// connections while the bypass is active) keep the main table and leave
// through the underlay. Excluded destinations are "throw" routes in that
// table, so they fall back to the main table as well.
//
// Also the BindState that tells every new control-plane connection whether
// it must carry the bypass mark and which families have an underlay.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/json.hpp"
#include "qorv-core/run_dir.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/underlay.hpp"

namespace qorv::hostnet {

// The tunnel routing table. Its number is the bypass mark's value (1711279990
// in decimal); it is a table id, never a mark.
inline constexpr std::uint32_t kTunnelTable = kBypassMark;
inline constexpr std::uint32_t kPrefMain = 26200;
inline constexpr std::uint32_t kPrefTunnel = 26210;
inline constexpr std::uint32_t kPrefMesh = 26180;

inline constexpr std::string_view kSrcValidMarkPath = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
// The value src_valid_mark had before install set it to 1, kept until a
// clear puts it back (survives a crash of the daemon, not a reboot).
inline constexpr std::string_view kSrcValidMarkSaved = core::run_path<"src_valid_mark.saved">;

struct RoutingError {
  enum class Kind : std::uint8_t { Tool, ExclusionTooBroad, Failed };
  Kind kind = Kind::Failed;
  std::string context;  // Tool: the context phrase; Failed: the message
  std::optional<core::ToolError> tool;

  static RoutingError from_tool(std::string context, core::ToolError e);
  static RoutingError failed(std::string message);
  static RoutingError too_broad();

  // "routing: {context}: {tool error}", "routing: an exclusion is /1 or
  // broader", "routing: {message}".
  std::string text() const;
};

// `exit` shapes the route-mark table's forward guard (build_route_mark_table).
std::expected<Underlay, RoutingError> install_policy_routing(AppliedTables& applied, const RoutePlan& plan,
                                                             ExitServing exit);
// The summary of what was removed, none on a clean host.
std::expected<std::optional<std::string>, RoutingError> clear_policy_routing(AppliedTables& applied);
// Replaces only the route-mark table and looks the underlay up again.
std::expected<Underlay, RoutingError> reapply_route_marks(AppliedTables& applied, const RoutePlan& plan,
                                                          ExitServing exit);
std::expected<void, RoutingError> replace_route_mark_table(AppliedTables& applied, const RoutePlan& plan,
                                                           ExitServing exit);
// Removes the mesh's rules (priority 26180) in both families.
void delete_mesh_rules();

// Helpers shared with the integrity watcher.
// Runs one rule deletion up to 32 times, until ip exits non-zero; the count
// of deletions that succeeded.
std::expected<unsigned, RoutingError> delete_policy_rule(std::span<const std::string> args);
// Runs ip (checked); a tool error becomes Tool with `context`.
std::expected<std::string, RoutingError> run_ip_step(std::span<const std::string> args, std::string_view context);
// ip -j F route show table 1711279990; a non-zero exit reads as "".
std::expected<std::string, RoutingError> list_route_table(std::string_view family);
// "-4", and "-6" when /proc/sys/net/ipv6 exists.
std::vector<std::string> ip_families();
bool ipv6_present();
// JSON text as an array; anything else is an empty array.
core::Json parse_json_array(std::string_view text);

// ---- BindState -------------------------------------------------------------

// Whether the routing bypass is active and which underlay it leaves through.
// The daemon makes one (its control-plane access handle holds it) and hands
// it to what installs the routing, which sets it, and to what connects to
// the control plane, which reads it; a test makes its own.
class BindState {
 public:
  std::atomic<std::uint32_t> original_if_v4{0};
  std::atomic<std::uint32_t> original_if_v6{0};
  std::atomic<bool> tunnel_up{false};

  // Stores the underlay indexes (0 for an absent family; both 0 for none).
  void set_underlay(const std::optional<Underlay>& applied);
  // Swaps tunnel_up; on a change calls the notifier (the backend access
  // engine sends its network-change notices from there). True when changed.
  bool set_active(bool active);
  // Installed by the control-plane access state; called once per change of
  // tunnel_up, outside the notifier's lock.
  void set_notifier(std::function<void()> notifier);

 private:
  std::mutex notifier_mu_;
  std::function<void()> notifier_;  // under notifier_mu_
};

}  // namespace qorv::hostnet
