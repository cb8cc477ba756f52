/*
 * Gathers the shim's small shared pieces: a millisecond clock counted from a start point, the
 * eventfd that lets the execute thread wake a sleeping leg pump, carrier URL parsing and building,
 * log-safe URL and config text, the shared device, status and active-leg values, and a stream
 * wrapper that caps how many bytes the upgrade head may take. Each of the three shared values has
 * its own mutex, so reading one never waits on another.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "qorv-qlink/shim.hpp"

namespace qorv::qlink {

// Times before the start read as 0, and the count saturates at the largest uint32 rather than
// wrapping, about 49.7 days on.
std::uint32_t ShimClock::elapsed_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic() - start_).count();
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

LegControl::LegControl() : wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The exchange clears the flag, so only the first nudge after the pump sets sleeping writes to the
// eventfd; later ones return at once until the pump sleeps again, and the pump drains the counter
// when it wakes.
void LegControl::nudge() {
  if (!sleeping.exchange(false)) return;
  const std::uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
}

std::optional<CarrierUrl> CarrierUrl::parse(std::string_view text) {
  auto parts = core::parse_websocket_url(text);
  if (!parts) return std::nullopt;
  return CarrierUrl(std::string(text), std::move(*parts));
}

std::optional<CarrierUrl> CarrierUrl::of_address(const core::SocketAddress& address) {
  // A zero port or a scoped address yields no URL.
  if (address.port == 0 || address.scope_id != 0) return std::nullopt;
  std::string authority = address.to_string();
  std::string text = "wss://" + authority + "/";
  return CarrierUrl(std::move(text), core::WebSocketUrl{true, address.ip.to_string(), address.port, "/", std::move(authority)});
}

std::string url_for_log(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme = url.find("://");
  std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto path = url.find('/', host);
  auto at = url.substr(host, path == std::string_view::npos ? std::string_view::npos : path - host).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

std::string describe(const ShimConfig& c) {
  return fmt::format("ShimConfig {{ url: \"{}\", candidates: {}, extra_header: {}, tls: {}, max_legs: {} }}",
                     url_for_log(c.url.text()), c.candidates.size(),
                     c.extra_header ? c.extra_header->first + ": <redacted>" : std::string("none"),
                     c.tls ? "yes" : "no", c.max_legs);
}

std::optional<core::SocketAddress> ShimShared::device() const {
  std::lock_guard lock(device_mu_);
  return device_;
}

void ShimShared::set_device(core::SocketAddress a) {
  std::lock_guard lock(device_mu_);
  device_ = a;
}

void ShimShared::clear_device() {
  std::lock_guard lock(device_mu_);
  device_.reset();
}

ShimStatus ShimShared::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void ShimShared::set_status(ShimStatus s) {
  std::lock_guard lock(status_mu_);
  status_ = s;
}

std::optional<core::SocketAddress> ShimShared::active_leg() const {
  std::lock_guard lock(active_mu_);
  return active_leg_;
}

void ShimShared::set_active_leg(std::optional<core::SocketAddress> a) {
  std::lock_guard lock(active_mu_);
  active_leg_ = a;
}

std::expected<std::size_t, transport::TransportError> CarrierStream::read_some(std::span<std::uint8_t> out,
                                                                               transport::Deadline deadline) {
  // With no limit set, reads pass straight through; once the limit is spent, the read fails as
  // head_too_large; otherwise each read asks for at most the remainder, so with 10 left and a
  // 4096-byte buffer at most 10 bytes come back.
  if (!remaining_) return inner_->read_some(out, deadline);
  if (*remaining_ == 0)
    return std::unexpected(
        transport::TransportError::of(transport::TransportErrorKind::head_too_large, "upgrade head too large"));
  auto n = inner_->read_some(out.first(std::min(out.size(), *remaining_)), deadline);
  if (n) *remaining_ -= std::min(*n, *remaining_);
  return n;
}

}  // namespace qorv::qlink
