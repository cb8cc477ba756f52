/*
 * Watches the host network on a worker thread and reports uplink and Wi-Fi changes through the
 * callbacks in NetworkWatcherLinks. start_network_watcher opens a route netlink socket, and the
 * thread then calls begin once and pass in a loop. Each pass reads the clocks, the shared endpoint
 * cell, the Wi-Fi name list and any netlink event, and any change among these arms a quiet-time
 * deadline. When the deadline passes, fire looks up the route, reports it if it differs from the
 * last report, rereads the SSID and calls wake. A gap between the boot and monotonic clocks marks
 * a suspend, and the uplink is then reported at once.
 */
#include "qorv-hostnet/network_watcher.hpp"

#include <linux/netlink.h>

#include <thread>

#include "qorv-core/text.hpp"
#include "qorv-core/tool_runner.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::hostnet {

// The endpoint is replaced under the cell's mutex, and pass and endpoint_address read it under the
// same lock.
void set_watched_endpoint(EndpointCell& cell, std::optional<WatchedEndpoint> endpoint) {
  std::lock_guard lock(cell.mu);
  cell.endpoint = endpoint;
}

// Two routes are the same uplink only when interface index, fresh flag and gateway fingerprint all
// match; fire reports a route only when this is false against the last report.
bool same_uplink(const UnderlayRoute& a, const UnderlayRoute& b) {
  return a.ifindex == b.ifindex && a.fresh == b.fresh && a.gateway_fingerprint == b.gateway_fingerprint;
}

// Splits an nmcli terse line on ':', with a backslash escaping the next character; e.g.
// "yes:My\:Net" gives {"yes", "My:Net"}. A lone trailing backslash is kept as text, and an empty
// line gives one empty field, so the result is never empty.
std::vector<std::string> split_nmcli_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Returns the SSID of the first line whose ACTIVE field is "yes"; fields[0] always exists because
// the splitter never returns an empty vector. An active line without an SSID field gives nullopt
// instead of moving on to later lines.
std::optional<std::string> active_ssid_from_nmcli(std::string_view output) {
  for (auto line : core::split_lines(output)) {
    auto fields = split_nmcli_fields(line);
    if (fields[0] != "yes") continue;
    if (fields.size() < 2) return std::nullopt;
    return fields[1];
  }
  return std::nullopt;
}

// Reads nmcli's cached list (--rescan no) with escaped terse output; a run that fails or exits
// nonzero gives nullopt, the same result as no active network.
std::optional<std::string> read_active_ssid() {
  auto r = core::run_host_tool(
      "nmcli", {"-t", "-e", "yes", "-f", "ACTIVE,SSID", "device", "wifi", "list", "--rescan", "no"}, std::nullopt,
      core::kDefaultToolTimeout);
  if (!r || r->code != 0) return std::nullopt;
  return active_ssid_from_nmcli(r->stdout);
}

ClockReadings read_boot_and_monotonic_clocks(const core::Clock& clock) {
  return {clock.boot().time_since_epoch(), clock.monotonic().time_since_epoch()};
}

// The boot clock keeps counting through suspend and the monotonic clock does not, so their
// advances differ by about the time spent suspended. E.g. boot +40 s against monotonic +2 s gives
// a 38 s gap, which is a suspend if it exceeds kSuspendGap. A clock that went backwards gives
// false.
bool suspended_between(const ClockReadings& before, const ClockReadings& now) {
  if (now.boot < before.boot || now.monotonic < before.monotonic) return false;
  auto gap = (now.boot - before.boot) - (now.monotonic - before.monotonic);
  if (gap < gap.zero()) gap = -gap;
  return gap > kSuspendGap;
}

NetworkWatcher::NetworkWatcher(NetworkWatcherLinks links, NetlinkSocket socket, NetworkWatcherHooks hooks)
    : links_(std::move(links)), socket_(std::move(socket)), hooks_(std::move(hooks)) {}

// The address is copied out under the endpoint lock, so the lookup hook runs without holding it.
std::optional<core::IpAddress> NetworkWatcher::endpoint_address() {
  std::lock_guard lock(links_.endpoint->mu);
  if (!links_.endpoint->endpoint) return std::nullopt;
  return links_.endpoint->endpoint->address;
}

// Every report goes through here, so last_reported_ stays the baseline that fire and the resume
// path pass to lookup.
void NetworkWatcher::report_uplink(const UnderlayRoute& route) {
  last_reported_ = route;
  if (links_.on_change) links_.on_change(route);
}

// Sets the deadline to kNetworkQuietTime past now; each new event pushes it back, so fire runs
// only after that much quiet.
void NetworkWatcher::arm() { deadline_ = hooks_.clock->monotonic() + kNetworkQuietTime; }

// Takes the starting baseline: endpoint, a first route lookup with no previous route, the name
// list and the clock readings. The first route is stored but not passed to on_change. When names
// exist, arming makes an early fire read the SSID, and the cleared cache makes that fire report
// the Wi-Fi state.
void NetworkWatcher::begin() {
  {
    std::lock_guard lock(links_.endpoint->mu);
    last_endpoint_ = links_.endpoint->endpoint;
  }
  last_reported_ = hooks_.lookup(last_endpoint_ ? std::optional(last_endpoint_->address) : std::nullopt, std::nullopt);
  {
    std::lock_guard lock(links_.wifi_names->mu);
    last_names_ = links_.wifi_names->names;
  }
  // Read the Wi-Fi name soon after start.
  if (last_names_) arm();
  last_clocks_ = read_boot_and_monotonic_clocks(*hooks_.clock);
  ssid_cache_.reset();
}

// One loop step, with the suspend check first. The receive waits at most the socket's receive
// timeout, which sets the pace of the loop.
void NetworkWatcher::pass() {
  auto clocks = read_boot_and_monotonic_clocks(*hooks_.clock);
  if (suspended_between(last_clocks_, clocks)) {
    // After a resume the uplink is reported even when it looks unchanged:
    // the path may be dead all the same.
    if (auto route = hooks_.lookup(endpoint_address(), last_reported_)) report_uplink(*route);
    // The route has just been looked up and reported, so any pending deadline is dropped.
    deadline_.reset();
  }
  last_clocks_ = clocks;

  std::optional<WatchedEndpoint> endpoint;
  {
    std::lock_guard lock(links_.endpoint->mu);
    endpoint = links_.endpoint->endpoint;
  }
  // Any endpoint change, including a change to or from none, arms the deadline.
  if (endpoint != last_endpoint_) {
    last_endpoint_ = endpoint;
    arm();
  }
  {
    std::lock_guard lock(links_.wifi_names->mu);
    // Compared under the names lock. A change clears the SSID cache, so the next fire reports
    // Wi-Fi even when the SSID is the same.
    if (links_.wifi_names->names != last_names_) {
      last_names_ = links_.wifi_names->names;
      ssid_cache_.reset();
      arm();
    }
  }

  // The content does not matter: any event means "look again soon".
  if (socket_.receive(buffer_)) arm();

  if (deadline_ && hooks_.clock->monotonic() >= *deadline_) fire();
}

// The deadline is cleared first, so fire runs once per quiet period until something arms it again.
void NetworkWatcher::fire() {
  deadline_.reset();
  if (auto route = hooks_.lookup(endpoint_address(), last_reported_)) {
    if (!last_reported_ || !same_uplink(*route, *last_reported_)) report_uplink(*route);
  }
  {
    // Held through the nmcli run, so a refresh of the names waits for it.
    std::lock_guard lock(links_.wifi_names->mu);
    if (const auto& names = links_.wifi_names->names) {
      std::optional<std::string> ssid = hooks_.read_ssid();
      // An empty cache means nothing has been reported yet, so the first read reports even when no
      // network is active. After that, only a changed SSID is reported, with the flag set when it
      // equals one of the names.
      if (!ssid_cache_ || *ssid_cache_ != ssid) {
        ssid_cache_ = ssid;
        bool trusted = false;
        if (ssid)
          for (const auto& name : *names) trusted = trusted || name == *ssid;
        if (links_.on_change) links_.on_change(WifiChange{ssid, trusted});
      }
    }
  }
  // wake runs after every fire, whether or not anything was reported.
  if (links_.wake) links_.wake();
}

// The socket and its receive timeout are set up before the thread exists, so a failure in either
// reaches the caller as a Netlink error. The watcher is held by a shared_ptr captured in the
// thread lambda, which keeps it alive while the thread runs.
std::expected<StoppableThread, WatcherStartError> start_network_watcher(NetworkWatcherLinks links,
                                                                        NetworkWatcherHooks hooks) {
  auto socket = netlink_open(NETLINK_ROUTE, kRouteWatchGroups);
  if (!socket) return std::unexpected(WatcherStartError{WatcherStartError::Kind::Netlink, socket.error(), {}, {}});
  if (auto r = socket->set_receive_timeout(kNetworkReceiveTimeoutMs); !r)
    return std::unexpected(WatcherStartError{WatcherStartError::Kind::Netlink, r.error(), {}, {}});
  auto watcher = std::make_shared<NetworkWatcher>(std::move(links), std::move(*socket), std::move(hooks));
  return StoppableThread::start("qorv-netwatch", "netwatch worker thread", [watcher](const std::atomic<bool>& stop) {
    // A start that failed leaves nothing reported yet: the passes report
    // the first uplink they find.
    (void)qorv::log::run_pass("netwatch start", [&] { watcher->begin(); });
    while (!stop.load()) {
      // A pass that failed before its receive would come round again at
      // once; it waits as long as the receive would have.
      if (!qorv::log::run_pass("netwatch pass", [&] { watcher->pass(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(kNetworkReceiveTimeoutMs));
    }
  });
}

}  // namespace qorv::hostnet
