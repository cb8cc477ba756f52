// The records a carrier shim's handle, execute thread, dial threads and leg
// pumps share. A shim carries the tunnel engine's UDP datagrams for one road
// over TLS and WebSocket legs (carrier.hpp runs them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-core/channel.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-core/url.hpp"
#include "qorv-qlink/connect.hpp"
#include "qorv-transport/stream.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/tls.hpp"

namespace qorv::qlink {

// The shim's clock: whole milliseconds since its execute thread started, as
// u32, saturating at 4294967295 (about 49 days) instead of wrapping, so
// that ages never go backwards.
class ShimClock {
 public:
  explicit ShimClock(const core::Clock& clock) : clock_(clock), start_(clock.monotonic()) {}
  std::uint32_t elapsed_ms() const;

 private:
  const core::Clock& clock_;
  core::MonoTime start_;
};

enum class ShimStatus : std::uint8_t { idle = 0, connecting = 1, connected = 2, failed = 3 };
enum class ShimCommand : std::uint8_t { redial = 0, path_change = 1, stop = 2 };

// How the shim knows the tunnel engine's address: fixed (its listen socket
// is connected to it), learned from the first datagram, or waited for in the
// shared device address cell.
struct DeviceLearn {};
struct DeviceWait {};
using ShimDevice = std::variant<core::SocketAddress, DeviceLearn, DeviceWait>;

// A carrier road's WebSocket URL, read once where the road is opened: its
// parts for the dial, its text as the dial cache's key and (through
// url_for_log) for logs. A default one names no URL, and no dial takes it.
class CarrierUrl {
 public:
  CarrierUrl() = default;
  // None for what core::parse_websocket_url refuses.
  static std::optional<CarrierUrl> parse(std::string_view text);
  // "wss://ADDRESS/", the URL of a road to the server's own address; none
  // for port 0, which no URL names, or an address with a scope.
  static std::optional<CarrierUrl> of_address(const core::SocketAddress& address);

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  const core::WebSocketUrl& parts() const { return parts_; }

 private:
  CarrierUrl(std::string text, core::WebSocketUrl parts) : text_(std::move(text)), parts_(std::move(parts)) {}
  std::string text_;
  core::WebSocketUrl parts_;
};

struct ShimConfig {
  CarrierUrl url;                                       // "ws://" or "wss://"
  std::vector<core::SocketAddress> candidates;     // the first dial's addresses
  std::optional<std::pair<std::string, std::string>> extra_header;  // one more header of the upgrade request
  std::optional<std::uint32_t> max_idle_ms = 45000;     // the active leg is replaced after this long silent
  std::optional<std::uint32_t> replay_window_ms = 500;  // age limit of datagrams replayed onto a new leg
  core::SocketAddress listen = *core::SocketAddress::from_ip("127.0.0.1", 0);
  ShimDevice device = DeviceLearn{};
  RoadConnector connector;
  std::function<std::optional<std::vector<core::SocketAddress>>()> resolver;  // later dials' addresses
  std::function<void()> on_connected;                   // once per Connected action
  std::shared_ptr<const transport::TlsContext> tls;     // present exactly for "wss://"
  std::uint64_t leg_byte_budget = 262144;               // queued and unwritten bytes per leg
  std::function<void()> on_switch;                      // once per switch to another leg; may be empty
  // 2: dials are never refused; 1: a path change or redial while connected
  // dials no standby; 0: only max_legs limits dials.
  std::uint8_t standby_policy = 1;
  std::uint8_t max_legs = 2;                            // leg table rows that are not failed
};

// The debug form of a configuration, for logs: the URL without its user
// part, query or fragment, and the extra header's name only (it may carry an
// authorization).
std::string describe(const ShimConfig& config);

// A URL as logs may show it: without user information, query or fragment.
std::string url_for_log(std::string_view url);

struct ShimShared {
  ShimShared(core::Sender<ShimCommand> c, core::SocketAddress bound) : commands(std::move(c)), listen(bound) {}

  core::Sender<ShimCommand> commands;
  core::SocketAddress listen;  // as bound (the port the system chose)

  std::optional<core::SocketAddress> device() const;
  void set_device(core::SocketAddress a);
  void clear_device();
  ShimStatus status() const;
  void set_status(ShimStatus s);
  std::optional<core::SocketAddress> active_leg() const;
  void set_active_leg(std::optional<core::SocketAddress> a);

  std::atomic<std::uint32_t> dial_failures{0};  // consecutive; reset by a connected dial
  bool device_fixed = false;
  std::atomic<bool> running{true};  // false once the handle is closed or dropped

 private:
  mutable std::mutex device_mu_;
  std::optional<core::SocketAddress> device_;
  mutable std::mutex status_mu_;
  ShimStatus status_ = ShimStatus::idle;
  mutable std::mutex active_mu_;
  std::optional<core::SocketAddress> active_leg_;
};

// Shared by the execute thread and one leg pump. Absent times are stored as
// kNoTime.
struct LegStats {
  static constexpr std::uint32_t kNoTime = std::numeric_limits<std::uint32_t>::max();
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint32_t> last_rx{kNoTime};
  std::atomic<std::uint32_t> first_unanswered{kNoTime};  // first datagram over 32 bytes since the last receive
  std::atomic<bool> closed{false};
  std::atomic<bool> probe{false};  // the plan asks for a ping

  static std::optional<std::uint32_t> time(const std::atomic<std::uint32_t>& t) {
    auto v = t.load();
    return v == kNoTime ? std::nullopt : std::optional<std::uint32_t>(v);
  }
};

struct LegControl {
  LegControl();
  std::atomic<bool> stop{false};  // the execute thread aborts the leg

  // A pump with nothing to write sleeps on its socket and on `wake`; the
  // execute thread calls nudge() after queueing a datagram, which writes
  // `wake` only while the pump sleeps, so a datagram never waits out the
  // pump's read time-out and a busy leg costs no extra system call.
  void nudge();
  core::UniqueFd wake;
  std::atomic<bool> sleeping{false};
};

// The stream a leg runs over (plain TCP or TLS over TCP). While the dial
// reads the WebSocket upgrade answer it sets a read limit, so a server
// cannot make it read an endless head: past the limit a read fails with
// head_too_large ("upgrade head too large").
class CarrierStream final : public transport::ByteStream {
 public:
  explicit CarrierStream(transport::StreamPtr inner) : inner_(std::move(inner)) {}

  void set_read_limit(std::optional<std::size_t> remaining) { remaining_ = remaining; }
  std::expected<std::size_t, transport::TransportError> read_some(std::span<std::uint8_t> out,
                                                                  transport::Deadline deadline) override;
  std::expected<void, transport::TransportError> write_all(std::span<const std::uint8_t> data,
                                                           transport::Deadline deadline) override {
    return inner_->write_all(data, deadline);
  }
  void shutdown_send() override { inner_->shutdown_send(); }

 private:
  transport::StreamPtr inner_;
  std::optional<std::size_t> remaining_;
};

inline constexpr std::size_t kUpgradeReadLimit = 8192;

}  // namespace qorv::qlink
