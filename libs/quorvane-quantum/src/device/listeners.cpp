/*
 * Opens, registers and replaces the device's UDP listening sockets. bind_udp_socket makes one
 * bound, nonblocking datagram socket, and register_udp_socket hands a bound socket to an
 * EventPoll, whose readable events go to the device's data path. device_bind_listeners binds a
 * complete new set first: a primary IPv4 and IPv6 socket, further ports from the options, then
 * per-worker sockets on the same addresses. Only then does it close the old set through
 * device_close_listeners and store the new one in device.listeners. device_bind_mesh_listeners
 * handles a separate mesh pair in the same way.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"

namespace qorv::quantum::device {

namespace {
constexpr const char* kListenersTarget = "qorv::net::packet";

std::optional<SocketAddress> local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return std::nullopt;
  return SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

SocketAddress any_address(bool v6, std::uint16_t port) {
  SocketAddress a;
  a.ip.v6 = v6;
  a.port = port;
  return a;
}

EventPoll* worker_poll(Device& device, unsigned worker) {
  // Worker 0, and any number past the worker queues, falls back to the main queue; worker n
  // otherwise uses worker_queues[n-1]. With two worker queues, worker 3 gives 3-1=2 >= 2, so it
  // uses the main queue.
  if (worker == 0 || worker - 1 >= device.worker_queues.size()) return device.main_queue.get();
  return device.worker_queues[worker - 1].queue.get();
}
}  // namespace

std::expected<UniqueFd, DeviceError> bind_udp_socket(const SocketAddress& addr, std::uint32_t fwmark,
                                                     bool reuse_port) {
  // The lambda reads errno when it is called, so it must run straight after the failing call,
  // before anything else can overwrite errno.
  auto failed = [](DeviceErrorKind step) { return std::unexpected(DeviceError::os(step, errno)); };
  UniqueFd fd(::socket(addr.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return failed(DeviceErrorKind::Socket);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
    return failed(DeviceErrorKind::SetSockOpt);
  // SO_REUSEPORT lets several sockets share one address and port, which is what the per-worker
  // sockets rely on.
  if (reuse_port && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0)
    return failed(DeviceErrorKind::SetSockOpt);
  // IPv4 traffic belongs to the IPv4 socket of the same port.
  if (addr.ip.v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0)
    return failed(DeviceErrorKind::SetSockOpt);
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) return failed(DeviceErrorKind::Bind);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return failed(DeviceErrorKind::FCntl);
  // Failures to resize the buffers are ignored; the socket still works with the kernel's default
  // sizes.
  int buf = 0x700000;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // A zero fwmark leaves the socket unmarked.
  if (fwmark != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &fwmark, sizeof fwmark) < 0)
    return failed(DeviceErrorKind::SetSockOpt);
  // Trains of datagrams from one sender arrive as one read; a kernel
  // without receive offload just hands them over one by one.
  if (udp_gro_enabled()) ::setsockopt(fd.get(), IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  return fd;
}

std::expected<void, DeviceError> register_udp_socket(Device& device, int fd, EventPoll& poll, bool mesh) {
  auto local = local_address(fd);
  if (!local) return std::unexpected(DeviceError::message(DeviceErrorKind::GetSockName, "listener has no socket address"));
  QORV_DEBUG(kListenersTarget, local->ip.v6 ? "Routine: receive incoming v6 - started" : "Routine: receive incoming v4 - started");
  // The UdpListener owns a close-on-exec duplicate, while the poll watches the caller's fd; the
  // caller keeps that fd and must unregister it before closing.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(DeviceError::os(DeviceErrorKind::IoError, errno));
  auto listener = std::make_shared<UdpListener>(UdpListener{*local, UniqueFd(dup), mesh});
  auto dp = device.data_path;
  // The callback holds the data path and the listener by shared pointer, so both live as long as
  // the registration does.
  auto r = poll.add_reader(fd, device.has_worker_queues(), [dp, listener](const Device& d, WorkerScratch& s) {
    return dp->on_udp_readable(d, *listener, s);
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

void device_close_listeners(Device& device) {
  Listeners& l = device.listeners;
  // -1 stands for no primary socket of that family.
  l.listener4 = -1;
  l.listener6 = -1;
  for (auto* list : {&l.listeners4, &l.listeners6}) {
    for (auto& fd : *list) {
      // Each fd is unregistered before it is closed, so the poll never holds a number the kernel
      // could hand out again.
      device.main_queue->unregister(fd.get());
      fd.reset();
    }
    list->clear();
  }
  for (auto& ws : l.worker_sockets) {
    // Worker sockets are removed from the same poll they were added to, which worker_poll finds
    // again from ws.worker.
    worker_poll(device, ws.worker)->unregister(ws.fd.get());
    ws.fd.reset();
  }
  l.worker_sockets.clear();
}

std::expected<void, DeviceError> device_bind_listeners(Device& device, std::uint16_t port, std::uint16_t avoid) {
  std::vector<std::uint16_t> ports;
  if (device.options.ports) {
    // Intervals are inclusive: (5000, 5002) yields 5000, 5001 and 5002. The unsigned counter lets
    // an interval ending at 65535 stop instead of wrapping.
    for (auto [a, b] : device.options.ports->intervals)
      for (unsigned p = a; p <= b; ++p) ports.push_back(static_cast<std::uint16_t>(p));
  } else {
    ports.push_back(port);
  }
  // Port reuse is turned on whenever workers exist, because each worker later binds its own socket
  // on these same addresses.
  const bool reuse = device.has_worker_queues();
  const std::uint32_t mark = device.options.fwmark;
  std::vector<UniqueFd> new4, new6;

  // This is recorded before ports may be replaced by the port the kernel chose.
  const bool drawn = ports[0] == 0;  // the kernel picks the port
  // The listeners report every failed step of a socket as an I/O error.
  auto io_error = [](const DeviceError& e) { return std::unexpected(DeviceError::os(DeviceErrorKind::IoError, e.os_error)); };
  // Primary IPv4, then IPv6 on the same port; a family the host lacks is skipped.
  auto first4 = bind_udp_socket(any_address(false, ports[0]), mark, reuse);
  // EAFNOSUPPORT means the host lacks the family, so it is skipped; any other error aborts.
  if (!first4 && first4.error().os_error != EAFNOSUPPORT) return io_error(first4.error());
  if (first4) {
    new4.push_back(std::move(*first4));
    // With port 0, the kernel's choice replaces the list, so the IPv6 socket binds the same port.
    // If IPv4 gets 41234, IPv6 binds 41234. With no IPv4, IPv6 draws the port instead.
    if (ports[0] == 0) {
      auto local = local_address(new4[0].get());
      if (!local)
        return std::unexpected(DeviceError::message(DeviceErrorKind::GetSockName, "listener has no socket address"));
      ports = {local->port};
    }
  }
  auto first6 = bind_udp_socket(any_address(true, ports[0]), mark, reuse);
  if (!first6 && first6.error().os_error != EAFNOSUPPORT) return io_error(first6.error());
  if (first6) {
    new6.push_back(std::move(*first6));
    if (ports[0] == 0) {
      auto local = local_address(new6[0].get());
      if (!local)
        return std::unexpected(DeviceError::message(DeviceErrorKind::GetSockName, "listener has no socket address"));
      ports = {local->port};
    }
  }
  // Returning here closes the new sockets through their UniqueFd, and the old set stays untouched.
  if (drawn && avoid != 0 && ports[0] == avoid)
    return std::unexpected(DeviceError::message(DeviceErrorKind::Bind, "the kernel drew the port in use again"));
  // Further ports are bound only for a family whose primary socket exists, and any failure aborts
  // the whole rebind.
  for (std::size_t i = 1; i < ports.size(); ++i) {
    if (!new4.empty()) {
      auto s = bind_udp_socket(any_address(false, ports[i]), mark, reuse);
      if (!s) return io_error(s.error());
      new4.push_back(std::move(*s));
    }
    if (!new6.empty()) {
      auto s = bind_udp_socket(any_address(true, ports[i]), mark, reuse);
      if (!s) return io_error(s.error());
      new6.push_back(std::move(*s));
    }
  }
  if (new4.empty() && new6.empty())
    return std::unexpected(
        DeviceError::message(DeviceErrorKind::Bind, "no ingress addresses of any family -- nothing to bind"));

  // Index is 0 for a primary and i-1 for a further socket, so the second IPv4 socket is FurtherV4
  // index 0.
  std::vector<Listeners::AddrEntry> addrs;
  for (std::size_t i = 0; i < new4.size(); ++i)
    if (auto a = local_address(new4[i].get()))
      addrs.push_back({*a, i == 0 ? ListenerKind::PrimaryV4 : ListenerKind::FurtherV4, static_cast<unsigned>(i == 0 ? 0 : i - 1)});
  for (std::size_t i = 0; i < new6.size(); ++i)
    if (auto a = local_address(new6[i].get()))
      addrs.push_back({*a, i == 0 ? ListenerKind::PrimaryV6 : ListenerKind::FurtherV6, static_cast<unsigned>(i == 0 ? 0 : i - 1)});

  // The old set closes only once every new socket is bound; session peers' flows are closed with
  // it.
  device_close_listeners(device);
  device.listeners.listener_addrs.clear();
  for (auto& [id, peer] : device.peers) {
    if (id.identity != PeerIdentity::Session) continue;
    std::lock_guard lock(peer->mutex);
    device.data_path->close_peer_flows(*peer);
  }

  for (auto* list : {&new4, &new6})
    for (auto& fd : *list)
      if (auto r = register_udp_socket(device, fd.get(), *device.main_queue, false); !r) {
        for (auto* l2 : {&new4, &new6})
          for (auto& f2 : *l2) device.main_queue->unregister(f2.get());
        return std::unexpected(r.error());
      }

  std::vector<Listeners::WorkerSocket> worker_sockets;
  for (unsigned w = 1; w <= device.worker_queues.size(); ++w) {
    for (auto& entry : addrs) {
      // Each worker gets its own socket per listener address. A failure only logs a warning and
      // leaves that worker without the socket.
      auto s = bind_udp_socket(entry.local, mark, true);
      if (!s) {
        QORV_WARN(kListenersTarget, "worker could not bind its own socket; it will carry no UDP", {"worker", w},
                  {"error", std::strerror(s.error().os_error)});
        continue;
      }
      if (auto r = register_udp_socket(device, s->get(), *worker_poll(device, w), false); !r) {
        QORV_WARN(kListenersTarget, "worker socket could not be registered", {"worker", w}, {"local", entry.local.to_string()},
                  {"error", r.error().debug()});
        continue;
      }
      worker_sockets.push_back({w, std::move(*s)});
    }
  }

  Listeners& l = device.listeners;
  // The fd numbers are read before the vectors move; the move keeps the same UniqueFd objects, so
  // the numbers stay valid.
  l.listener4 = new4.empty() ? -1 : new4[0].get();
  l.listener6 = new6.empty() ? -1 : new6[0].get();
  std::size_t count = new4.size() + new6.size() + worker_sockets.size();
  l.listeners4 = std::move(new4);
  l.listeners6 = std::move(new6);
  l.worker_sockets = std::move(worker_sockets);
  l.listener_addrs = std::move(addrs);
  // This is the first configured port, or the kernel-drawn one when it was 0.
  l.listen_port = ports[0];
  QORV_DEBUG(kListenersTarget, "UDP bind has been updated", {"port", l.listen_port}, {"sockets", count});
  return {};
}

// The old pair is always dropped first, and port 0 just leaves the mesh off. Unlike the main
// listeners, both families are required; on failure the port stays 0 and the new sockets close on
// return.
bool device_bind_mesh_listeners(Device& device, std::uint16_t port) {
  Listeners& l = device.listeners;
  for (auto* fd : {&l.mesh4, &l.mesh6}) {
    if (*fd) device.main_queue->unregister(fd->get());
    fd->reset();
  }
  l.mesh_listen_port = 0;
  if (port == 0) return true;
  auto s4 = bind_udp_socket(any_address(false, port), device.options.fwmark, false);
  auto s6 = bind_udp_socket(any_address(true, port), device.options.fwmark, false);
  if (!s4 || !s6) return false;
  if (!register_udp_socket(device, s4->get(), *device.main_queue, true)) return false;
  // The IPv4 registration is undone so that no registration outlives its socket.
  if (!register_udp_socket(device, s6->get(), *device.main_queue, true)) {
    device.main_queue->unregister(s4->get());
    return false;
  }
  l.mesh4 = std::move(*s4);
  l.mesh6 = std::move(*s6);
  l.mesh_listen_port = port;
  return true;
}

}  // namespace qorv::quantum::device
