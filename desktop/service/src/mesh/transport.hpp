// The mesh's connections: the sync socket to the sync server (a WebSocket
// kept open and redialled with back-off for the life of the slot), one
// WebSocket per meet relay connection (dialled once), and host-name
// look-ups for meet hosts. Each runs on a thread of its own and reports back
// only through the worker inbox of the "qorv-mesh" thread; the transport
// itself is used on that thread alone. The transport owns those threads: a
// shut-down calls off what they wait for (look-ups, connects, handshakes,
// reads, a full inbox) and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-core/channel.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-mesh-runtime/messages/fields.hpp"
#include "qorv-mesh-runtime/messages/records.hpp"

namespace qorv::service::mesh {

using qorv::mesh::Bytes;
using qorv::mesh::HostId;
using qorv::mesh::IpAddr;

// What reaches the "qorv-mesh" thread.
namespace worker_msg {
struct Wake {};
struct Stop {};
struct SocketOpened {};
struct SocketFrame {
  std::string text;
};
struct SocketClosed {};
struct MeetOpened {
  std::uint32_t conn;
};
struct MeetBytes {
  std::uint32_t conn;
  Bytes bytes;
};
struct MeetClosed {
  std::uint32_t conn;
};
struct Resolved {
  HostId host;
  std::vector<IpAddr> addrs;  // empty when the look-up failed
};
struct NetworkChange {};
}  // namespace worker_msg

using MeshWorkerMsg =
    std::variant<worker_msg::Wake, worker_msg::Stop, worker_msg::SocketOpened, worker_msg::SocketFrame,
                 worker_msg::SocketClosed, worker_msg::MeetOpened, worker_msg::MeetBytes, worker_msg::MeetClosed,
                 worker_msg::Resolved, worker_msg::NetworkChange>;

inline constexpr std::size_t kWorkerInboxCapacity = 1024;
using WorkerSender = core::Sender<MeshWorkerMsg>;

struct DialSettings {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_slice{50};
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds idle_limit{70000};
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds longest_backoff{60000};
  // Host name -> "ip" literal; when present, names are looked up only here.
  std::optional<std::map<std::string, std::string>> dial_map;
  // Trust anchors (PEM) in place of the build's; tests name their own.
  std::string ca_pem;
  // The time the sync socket's back-off and every link's idle limit and
  // pings go by, and how a back-off wait passes: in steps of at most the
  // read slice, each handed to `pause` (empty: the thread sleeps it). A
  // test hands in a ManualClock and a pause that moves it.
  const core::Clock* clock = &core::Clock::system();
  std::function<void(std::chrono::milliseconds)> pause;
  // Whether the control plane is reached through a fallback rung now,
  // asked before each sync dial; empty: it is reached directly.
  std::function<bool()> access_off_direct;
};

// The sync host through the control plane's current fronting, or none.
using FrontedHost = std::function<std::optional<std::string>()>;

// The back-off before the next sync dial: `backoff` times a factor in
// [0.8, 1.2) taken from the nanoseconds of the wall clock.
std::chrono::milliseconds jittered_backoff(std::chrono::milliseconds backoff, std::int64_t wall_nanos);

// This host's public addresses as the echo ports of the first two meet hosts
// see them, each family from a socket of its own that carries the bypass
// mark (so it leaves outside any tunnel). A readable `cancel_fd` ends the
// probe at its next wait. A family not learnt stays none.
struct PublicAddrs {
  std::optional<IpAddr> v4, v6;
};
PublicAddrs probe_public_addrs(const std::vector<qorv::mesh::MeetHost>& hosts, const DialSettings& settings,
                               int cancel_fd);

class MeshTransport {
 public:
  MeshTransport(WorkerSender inbox, std::string sync_url, DialSettings settings, FrontedHost fronted = {});
  ~MeshTransport();
  MeshTransport(const MeshTransport&) = delete;
  MeshTransport& operator=(const MeshTransport&) = delete;

  void start_sync();
  void send_sync(std::string text);
  void redial_sync();
  void open_meet(std::uint32_t conn, std::string url_a, std::string url_b);
  void send_meet(std::uint32_t conn, Bytes bytes);
  void close_meet(std::uint32_t conn);
  void resolve_meet_host(HostId host, std::string name);
  // Drops every connection, calls off what each thread waits for and joins
  // them all (a link still sends its close frame, bounded by a second). The
  // transport can start again afterwards.
  void shut_down();

  bool sync_started() const { return sync_ != nullptr; }

  struct Conn;
  struct Dialer;

 private:
  WorkerSender inbox_;
  std::string sync_url_;
  std::shared_ptr<const DialSettings> settings_;
  std::shared_ptr<const Dialer> dialer_;
  FrontedHost fronted_;
  std::shared_ptr<Conn> sync_;
  std::map<std::uint32_t, std::shared_ptr<Conn>> meets_;
  // Raised by a shut-down: it calls the look-up threads off.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  // Last: the threads go before anything they were handed.
  core::ThreadGroup threads_;
};

}  // namespace qorv::service::mesh
