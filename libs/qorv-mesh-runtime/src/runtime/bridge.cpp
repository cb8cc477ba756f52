/*
 * Carries datagrams between the engine's mesh port and the runtime over loopback UDP.
 * open_bridge_socket makes a socket connected to the engine's listen port, plus a duplicate of it.
 * The duplicate goes to meet_bridge_task, which reads what the engine sends into the shared
 * BridgeInbox and wakes the runtime; the original is what bridge_send_to_engine writes to.
 * BridgeControl lets the I/O thread stop the task by closing the socket the task registered.
 */
#include "bridge_task.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorv::mesh {

namespace asio = boost::asio;

void BridgeInbox::push(std::uint16_t local_port, core::Bytes datagram) {
  std::lock_guard l(mu_);
  // A full inbox drops its oldest datagram, so a reader that falls behind loses old traffic
  // instead of the queue growing.
  if (queue_.size() >= kBridgeInboxLimit) queue_.pop_front();
  queue_.emplace_back(local_port, std::move(datagram));
}

std::deque<std::pair<std::uint16_t, core::Bytes>> BridgeInbox::take_all() {
  std::lock_guard l(mu_);
  // Swaps the whole queue out under the lock, leaving it empty for the next push.
  return std::exchange(queue_, {});
}

void BridgeControl::close() {
  closed = true;
  if (socket == nullptr) return;
  boost::system::error_code ec;
  // Closing makes the pending receive fail with an error, which ends the task's loop; the closed
  // flag alone stops a task that has not begun reading.
  socket->close(ec);
}

namespace {
// Unregisters the task's socket however the task ends.
struct Registered {
  std::shared_ptr<BridgeControl> control;
  // Runs when the coroutine frame is destroyed, so a later close() never reaches a socket whose
  // task has ended.
  ~Registered() {
    if (control) control->socket = nullptr;
  }
};
}  // namespace

asio::awaitable<void> meet_bridge_task(core::UniqueFd socket, std::uint16_t local_port,
                                       std::shared_ptr<BridgeInbox> inbox, std::shared_ptr<core::WakeSignal> wake,
                                       std::shared_ptr<BridgeControl> control) {
  if (control && control->closed) co_return;
  asio::ip::udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // If assignment fails, the UniqueFd still owns the descriptor and closes it when the coroutine
  // returns.
  sock.assign(asio::ip::udp::v4(), socket.get(), ec);
  if (ec) co_return;
  (void)socket.release();  // the asio socket owns it now
  if (control) control->socket = &sock;
  Registered registered{control};
  // One byte more than the largest datagram carried, to tell a longer one.
  core::Bytes buf(kBridgeDatagramMax + 1);
  for (;;) {
    const std::size_t n = co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // On a connected UDP socket, a refused or reset port shows up as a receive error; the engine
    // may not be bound yet, so the task keeps reading.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
    if (ec) co_return;
    // A datagram that fills the extra byte was longer than kBridgeDatagramMax and is dropped whole
    // rather than passed on truncated.
    if (n > kBridgeDatagramMax) continue;
    inbox->push(local_port, core::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
    wake->wake();
  }
}

std::optional<BridgeSocket> open_bridge_socket(std::uint16_t mesh_listen_port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero here lets the kernel pick the local loopback port; getsockname reads it back below.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return std::nullopt;
  at.sin_port = htons(mesh_listen_port);
  // Connecting limits the socket to datagrams from the engine's port and lets send() go without an
  // address.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  // The duplicate shares the same open socket, so the task's reads and the sender's writes use one
  // local port.
  core::UniqueFd task_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (task_fd.get() < 0) return std::nullopt;
  return BridgeSocket{std::move(fd), std::move(task_fd), ntohs(local.sin_port)};
}

bool bridge_send_to_engine(int fd, std::span<const std::uint8_t> packet) {
  // Never blocks and never raises SIGPIPE; a short or failed send counts as failure.
  return ::send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

}  // namespace qorv::mesh
