// The WebSocket server under the test servers (qorv-mesh-sync,
// qorv-meet-relay): one thread, any number of connections, over TLS or
// plain TCP. A program gives each accepted connection a session of its own
// and speaks through the connection's link; no Asio or Beast shows here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qorv::testing {

// The server's end of one connection.
class WsServerLink {
 public:
  virtual ~WsServerLink() = default;
  // Queues a message; messages leave in the order they were queued.
  virtual void send(std::string data, bool binary) = 0;
  // Closes the socket without a closing handshake.
  virtual void drop() = 0;
};

// What a program does with one connection. The connection owns its
// session; a session keeps its link weakly.
class WsServerSession {
 public:
  virtual ~WsServerSession() = default;
  // The upgrade is done; nothing has been read yet.
  virtual void opened() {}
  // One whole message; false drops the connection.
  virtual bool message(std::string data, bool binary) = 0;
  // The connection ended: the peer left, a read failed or message()
  // returned false. Called once.
  virtual void ended() {}
};

struct WsServerOptions {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any
  // PEM files of the server's certificate chain and key; empty: plain
  // WebSocket.
  std::string cert;
  std::string key;
  // Run on the server's thread each time the process gets SIGUSR1 (a test
  // steering the server from outside); empty: the signal keeps its default
  // action.
  std::function<void()> on_sigusr1;
};

using MakeSession = std::function<std::shared_ptr<WsServerSession>(std::weak_ptr<WsServerLink> link)>;

// Listens, prints "port N" on stdout once it does, and serves until the
// process ends. Returns 1 (after a line on stderr starting with `name`)
// when the listener or the TLS context cannot be set up.
int run_websocket_server(const WsServerOptions& options, MakeSession make, std::string_view name);

}  // namespace qorv::testing
