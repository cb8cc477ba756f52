#include "qorv-mesh-runtime/runtime/bridge.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorv::mesh {

namespace asio = boost::asio;

void BridgeInbox::push(std::uint16_t local_port, core::Bytes datagram) {
  std::lock_guard l(mu_);
  if (queue_.size() >= kBridgeInboxLimit) queue_.pop_front();
  queue_.emplace_back(local_port, std::move(datagram));
}

std::deque<std::pair<std::uint16_t, core::Bytes>> BridgeInbox::take_all() {
  std::lock_guard l(mu_);
  return std::exchange(queue_, {});
}

asio::awaitable<void> meet_bridge_task(core::UniqueFd socket, std::uint16_t local_port,
                                       std::shared_ptr<BridgeInbox> inbox, std::shared_ptr<core::WakeSignal> wake) {
  asio::ip::udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.assign(asio::ip::udp::v4(), socket.get(), ec);
  if (ec) co_return;
  (void)socket.release();  // the asio socket owns it now
  // One byte more than the largest datagram carried, to tell a longer one.
  core::Bytes buf(kBridgeDatagramMax + 1);
  for (;;) {
    const std::size_t n = co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
    if (ec) co_return;
    if (n > kBridgeDatagramMax) continue;
    inbox->push(local_port, core::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
    wake->wake();
  }
}

}  // namespace qorv::mesh
