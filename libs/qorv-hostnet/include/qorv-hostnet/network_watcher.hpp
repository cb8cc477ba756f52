// The network watcher ("qorv-netwatch"): listens to the kernel's link,
// address and route events and tells the session when the uplink towards
// the tunnel's server changed, the machine came back from suspend, or the
// active Wi-Fi network changed.
//
// A netlink datagram only arms a quiet-time deadline; once the network has
// been quiet for 150 ms the watcher asks the system (the marked route
// lookup, nmcli for the Wi-Fi name) and reports only real differences. The
// clock, the lookup and the Wi-Fi read are injectable for tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv-core/clock.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "qorv-hostnet/netlink.hpp"
#include "qorv-hostnet/underlay.hpp"
#include "qorv-hostnet/watch_thread.hpp"

namespace qorv::hostnet {

inline constexpr std::chrono::milliseconds kNetworkQuietTime{150};
inline constexpr int kNetworkReceiveTimeoutMs = 250;
// A boot-clock advance beyond the monotonic one by more than this is a
// suspend.
inline constexpr std::chrono::seconds kSuspendGap{5};

// The tunnel server's endpoint; only the address decides the route.
struct WatchedEndpoint {
  core::IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const WatchedEndpoint&) const = default;
};

struct EndpointCell {
  std::mutex mu;
  std::optional<WatchedEndpoint> endpoint;
};

// Replaces the watched endpoint (none clears it).
void set_watched_endpoint(EndpointCell& cell, std::optional<WatchedEndpoint> endpoint);

struct WifiChange {
  std::optional<std::string> ssid;  // none: no active Wi-Fi, or unreadable
  bool trusted = false;             // the SSID is one of the watched names, byte for byte
  bool operator==(const WifiChange&) const = default;
};

// Uplink (the route towards the watched endpoint) or Wi-Fi.
using NetChange = std::variant<UnderlayRoute, WifiChange>;

// Two uplink records are the same when index, freshness and gateway
// fingerprint agree; the device name is not compared.
bool same_uplink(const UnderlayRoute& a, const UnderlayRoute& b);

// The fields of one `nmcli -t -e yes` line: split at ":", a backslash
// takes the next character literally, a trailing backslash stands for
// itself.
std::vector<std::string> split_nmcli_fields(std::string_view line);
// The SSID of the first line whose first field is "yes"; none without one
// or when that line has no second field.
std::optional<std::string> active_ssid_from_nmcli(std::string_view output);
// Runs nmcli (5 s time-out); none when it fails in any way.
std::optional<std::string> read_active_ssid();

struct ClockReadings {
  std::chrono::nanoseconds boot{0};
  std::chrono::nanoseconds monotonic{0};
};
ClockReadings read_boot_and_monotonic_clocks(const core::Clock& clock);
// True when both clocks moved forward and the boot clock advanced more than
// kSuspendGap beyond the monotonic clock.
bool suspended_between(const ClockReadings& before, const ClockReadings& now);

struct NetworkWatcherLinks {
  std::shared_ptr<EndpointCell> endpoint = std::make_shared<EndpointCell>();
  std::shared_ptr<WifiNamesCell> wifi_names = std::make_shared<WifiNamesCell>();
  std::function<void(NetChange)> on_change;  // the session's change channel
  std::function<void()> wake;                // wakes the session timing thread; may be empty
};

struct NetworkWatcherHooks {
  const core::Clock* clock = &core::Clock::system();
  std::function<std::optional<UnderlayRoute>(const std::optional<core::IpAddress>&, const std::optional<UnderlayRoute>&)>
      lookup = lookup_underlay_route;
  std::function<std::optional<std::string>()> read_ssid = read_active_ssid;
};

// The watcher's state and one pass of its loop; the thread calls begin()
// once and pass() until stopped. Tests drive it directly.
class NetworkWatcher {
 public:
  NetworkWatcher(NetworkWatcherLinks links, NetlinkSocket socket, NetworkWatcherHooks hooks = {});

  void begin();
  void pass();

 private:
  std::optional<core::IpAddress> endpoint_address();
  void report_uplink(const UnderlayRoute& route);
  void arm();
  void fire();

  NetworkWatcherLinks links_;
  NetlinkSocket socket_;
  NetworkWatcherHooks hooks_;
  std::optional<WatchedEndpoint> last_endpoint_;
  std::optional<UnderlayRoute> last_reported_;
  std::optional<std::vector<std::string>> last_names_;
  // The SSID cache: unknown (nothing read since start or the last change
  // of names), none, or a name.
  std::optional<std::optional<std::string>> ssid_cache_;
  ClockReadings last_clocks_;
  std::optional<core::MonoTime> deadline_;
  std::array<std::uint8_t, 8192> buffer_{};
};

// Opens the route socket (receive time-out 250 ms) and starts
// "qorv-netwatch".
std::expected<StoppableThread, WatcherStartError> start_network_watcher(NetworkWatcherLinks links,
                                                                        NetworkWatcherHooks hooks = {});

}  // namespace qorv::hostnet
