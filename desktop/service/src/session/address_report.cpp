/*
 * Builds the GetAddresses report from the uplink's usable local addresses, the tunnel's addresses
 * and key, and public addresses found by an HTTPS trace request for each family. build_addresses
 * classifies the session's phase, forms a ProbeKey from the tunnel identity and asks
 * PublicAddressProbe once per family. The probe answers from a per-family slot under its mutex, or
 * starts a background thread that runs the TraceSender and stores the parsed result. The slots,
 * the cancel flag and the thread group live in a shared State that outlives each thread, because
 * the destructor raises the flag and joins them all.
 */
#include "session/address_report.hpp"

#include <algorithm>
#include <mutex>

#include "access/cp_request.hpp"
#include "access/machine_key.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/text.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-transport/http.hpp"
#include "qorv-transport/tls.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::session {

namespace {

constexpr std::string_view kAddressReportTarget = "qorv_service::session::addresses";
constexpr auto kTraceTimeout = std::chrono::seconds(5);
constexpr auto kResultFresh = std::chrono::seconds(9);
constexpr std::string_view kTracePath = "/cdn-cgi/trace";

// One blocking GET under a single 5-second deadline shared by connect, TLS and the exchange. A
// failure at any step, including building the address, server name, TLS context, Host or target,
// yields none rather than an error.
std::optional<TraceAnswer> send_trace(const TraceEndpoint& ep) {
  const auto deadline = transport::deadline_after(kTraceTimeout);
  auto address = core::SocketAddress::from_ip(ep.address, ep.port);
  auto name = transport::ServerName::parse(ep.address);
  auto context = transport::TlsContext::create({.alpn = {"http/1.1"}, .pins = {}, .ca_pem = ep.ca_pem});
  // An IPv6 literal goes into the Host header in brackets, so "2001:db8::1" becomes
  // "[2001:db8::1]"; the socket address and server name take it without them.
  const bool v6 = ep.address.find(':') != std::string::npos;
  auto host = transport::HeaderValue::make(v6 ? "[" + ep.address + "]" : ep.address);
  auto target = transport::RequestTarget::make(kTracePath);
  if (!address || !name || !context || !host || !target) return std::nullopt;
  // A probe its owner called off ends its connect and its reads at once.
  const auto& cancel = access::access_cancel_flag();
  transport::TcpOptions options;
  options.cancel = cancel.get();
  auto tcp = transport::connect_tcp(*address, options, deadline);
  if (!tcp) return std::nullopt;
  transport::StreamPtr stream = std::move(*tcp);
  // The stream is wrapped only when a cancel flag is in force on this thread, so its reads poll
  // that flag; otherwise the plain TCP stream goes to TLS.
  if (cancel) stream = std::make_unique<transport::CancellableStream>(std::move(stream), [cancel] { return cancel->load(); });
  auto tls = transport::open_tls(std::move(stream), *context, *name, deadline);
  if (!tls) return std::nullopt;
  transport::HttpRequest request{transport::Method::get(), *target, *host, {}, {}};
  auto answer = transport::http_exchange(**tls, request, transport::HttpLimits{16 * 1024, 64 * 1024}, deadline);
  if (!answer) return std::nullopt;
  return TraceAnswer{answer->status, std::move(answer->body)};
}

// A clock reading at or before the Unix epoch is clamped to 0 so the stored time stays unsigned.
std::uint64_t wall_seconds(const core::Clock& clock) {
  auto s = clock.unix_seconds();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

bool usable_v4(const core::IpAddress& a) {
  return a.bytes[0] != 127 && !(a.bytes[0] == 169 && a.bytes[1] == 254);
}

// Drops ::1 and link-local fe80::/10, whose first byte is 0xfe and whose second byte has 10 as its
// top two bits.
bool usable_v6(const core::IpAddress& a) {
  static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.bytes == loopback) return false;
  return !(a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80);
}

// Any uplink network text other than these two exact names maps to None.
proto::NetworkKind network_kind(std::string_view text) {
  if (text == "wifi") return proto::NetworkKind::Wifi;
  if (text == "ethernet") return proto::NetworkKind::Ethernet;
  return proto::NetworkKind::None;
}

}  // namespace

TraceSender https_trace_sender(TraceEndpoint v4, TraceEndpoint v6) {
  // The endpoints are moved into the closure; each call picks one by family and blocks for its
  // whole trace.
  return [v4 = std::move(v4), v6 = std::move(v6)](ProbeFamily family) {
    return send_trace(family == ProbeFamily::V4 ? v4 : v6);
  };
}

// Weak, so that a test program's pages, when the program links them, are the
// ones that count.
[[gnu::weak]] TraceSender default_trace_sender() {
  return https_trace_sender(TraceEndpoint{std::string(kTraceAddressV4), 443, {}},
                            TraceEndpoint{std::string(kTraceAddressV6), 443, {}});
}

proto::PublicProbe read_trace_answer(const std::optional<TraceAnswer>& answer) {
  if (!answer || answer->status != 200) return proto::PublicProbe::failed();
  for (std::string_view line : core::split_lines(answer->body)) {
    if (!line.starts_with("ip=")) continue;
    if (auto ip = core::trim(line.substr(3)); !ip.empty()) return proto::PublicProbe::found(std::string(ip));
  }
  return proto::PublicProbe::failed();
}

// Each slot holds the key of the trace in flight and the last result with its key. The monotonic
// time judges freshness, and the Unix seconds feed checked_at.
struct PublicAddressProbe::State {
  struct Slot {
    std::optional<ProbeKey> in_flight;
    struct Result {
      proto::PublicProbe probe;
      ProbeKey key;
      core::MonoTime stored_at;
      std::uint64_t stored_unix = 0;
    };
    std::optional<Result> result;
  };
  TraceSender sender;
  const core::Clock* clock;
  std::mutex mu;
  Slot slots[2];
  // Raised when the probe goes: a trace under way gives up.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  core::ThreadGroup threads;

  Slot& slot(ProbeFamily f) { return slots[f == ProbeFamily::V4 ? 0 : 1]; }
};

PublicAddressProbe::PublicAddressProbe(TraceSender sender, const core::Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->sender = std::move(sender);
  state_->clock = &clock;
}

// The situation checks run in order, so a transition answers "checking" before any address check.
// Under the mutex, a result with the same key stored at most 9 seconds ago is returned unless
// force is set. A trace already in flight for this key answers "checking" without starting a
// second thread. A mark for another key is overwritten, and that older thread leaves the new mark
// alone when it stores.
proto::PublicProbe PublicAddressProbe::probe(ProbeFamily family, bool transitioning, bool has_local_address,
                                             bool tunnel_has_address, bool force, const ProbeKey& key) {
  using proto::PublicProbe;
  if (transitioning) return PublicProbe::checking();
  if (key.connected && !tunnel_has_address) return PublicProbe::none(proto::ProbeNoneReason::TunnelHasNone);
  if (!key.connected && !has_local_address) return PublicProbe::none(proto::ProbeNoneReason::NoAddress);
  {
    std::lock_guard lock(state_->mu);
    auto& slot = state_->slot(family);
    if (!force && slot.result && slot.result->key == key &&
        state_->clock->monotonic() - slot.result->stored_at <= kResultFresh)
      return slot.result->probe;
    if (slot.in_flight == key) return PublicProbe::checking();
    slot.in_flight = key;
  }
  // The thread holds a raw State pointer; this holds because the destructor joins every thread
  // before state_ is released.
  auto started = state_->threads.spawn("", [state = state_.get(), family, key] {
    auto store = [&](const std::optional<TraceAnswer>& answer) {
      auto found = read_trace_answer(answer);
      std::lock_guard lock(state->mu);
      auto& slot = state->slot(family);
      // A newer probe for another situation keeps its mark.
      if (slot.in_flight == key) slot.in_flight.reset();
      // The result is stored under its own key even while a newer key is in flight, so a later
      // call with the newer key still misses the cache.
      slot.result = State::Slot::Result{std::move(found), key, state->clock->monotonic(), wall_seconds(*state->clock)};
    };
    std::optional<TraceAnswer> answer;
    try {
      // The scope puts the probe's cancel flag in force for the sender, so the destructor's store
      // reaches a trace under way.
      access::AccessCancelScope scope(state->cancel);
      answer = state->sender(family);
    } catch (...) {
      // The probe failed: that is its result. The thread ends alone and
      // its failure is reported.
      store(std::nullopt);
      throw;
    }
    store(answer);
  });
  // When the thread cannot start, the mark is cleared if it is still this key's, so the next call
  // tries again instead of answering "checking".
  if (!started) {
    // Let a later request try again.
    QORV_WARN(kAddressReportTarget, "the public address probe could not start", {"error", started.error().message()});
    std::lock_guard lock(state_->mu);
    if (state_->slot(family).in_flight == key) state_->slot(family).in_flight.reset();
  }
  return PublicProbe::checking();
}

// Raising the flag first makes a running trace give up, so join_all does not wait out a full
// 5-second deadline.
PublicAddressProbe::~PublicAddressProbe() {
  state_->cancel->store(true);
  state_->threads.join_all();
}

// A failed probe counts too, since store always writes a result.
std::optional<std::uint64_t> PublicAddressProbe::checked_at() const {
  std::lock_guard lock(state_->mu);
  std::optional<std::uint64_t> latest;
  for (const auto& slot : state_->slots)
    if (slot.result && (!latest || slot.result->stored_unix > *latest)) latest = slot.result->stored_unix;
  return latest;
}

TunnelIdentity tunnel_identity(const LiveSession& live, const LinuxHost& host) {
  // The addresses the connect (or the last renewal) put on the device: an
  // IPv6 address the settings kept off the tunnel is not the tunnel's.
  return TunnelIdentity{host.device.v4(), host.device.v6(), live.session_pub};
}

// Connected includes Degraded and Blocked. A pending previous_target makes the session
// transitioning even in a connected phase, so both public probes answer "checking". When the
// session is not connected the key has no tunnel fields, so every disconnected situation shares
// one cached answer whatever the uplink holds.
proto::DeviceAddresses build_addresses(const Session& session, const LinuxHost& host, bool force,
                                       PublicAddressProbe& probe, const UplinkLister& list_uplink) {
  const Phase k = session.phase.kind;
  const bool connected = k == Phase::Connected || k == Phase::Degraded || k == Phase::Blocked;
  const bool transitioning = k == Phase::Preparing || k == Phase::Authorizing || k == Phase::Handshaking ||
                             k == Phase::Reasserting || k == Phase::Stopping || session.previous_target.has_value();
  TunnelIdentity tunnel;
  if (connected && session.live) tunnel = tunnel_identity(*session.live, host);
  ProbeKey key{connected,
               tunnel.v4 ? std::optional(tunnel.v4->to_string()) : std::nullopt,
               tunnel.v6 ? std::optional(tunnel.v6->to_string()) : std::nullopt, tunnel.public_key};

  proto::DeviceAddresses out;
  auto uplink = list_uplink();
  out.network = network_kind(uplink.network);
  for (const auto& a : uplink.local_v4)
    if (usable_v4(a)) out.local_v4.push_back(a.to_string());
  // IPv6 addresses are sorted by their bytes, so their listed order does not follow the lister;
  // IPv4 keeps the lister's order.
  std::vector<core::IpAddress> v6;
  for (const auto& a : uplink.local_v6)
    if (usable_v6(a)) v6.push_back(a);
  std::sort(v6.begin(), v6.end(), [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
  for (const auto& a : v6) out.local_v6.push_back(a.to_string());

  out.public_v4 = probe.probe(ProbeFamily::V4, transitioning, !out.local_v4.empty(), key.tunnel_v4.has_value(), force, key);
  out.public_v6 = probe.probe(ProbeFamily::V6, transitioning, !out.local_v6.empty(), key.tunnel_v6.has_value(), force, key);
  if (connected) {
    out.tunnel_v4 = key.tunnel_v4;
    out.tunnel_v6 = key.tunnel_v6;
  }
  out.checked_at = probe.checked_at();
  // The device id is set only when a state directory is given and its machine key loads.
  if (!host.state_dir.empty()) {
    if (auto machine = access::load_machine_key(host.state_dir)) out.device_id = machine->device_id();
  }
  if (connected && session.live && tunnel.public_key) out.session_public_key = core::base64_encode(*tunnel.public_key);
  return out;
}

}  // namespace qorv::service::session
