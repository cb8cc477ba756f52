// A WebSocket server for the tests, over TlsTestServer (TLS, or plain TCP
// for "ws://"): each connection's upgrade request is kept for the test to
// read, then the test's session runs with the server's end of the socket.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tls_server.hpp"

namespace qorv::transport::test {

// The server's end of one WebSocket. Every wait is bounded, so a session
// never outlives its test for long.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // The next text or binary message; none once the client closed or
  // dropped the connection, or after `within`.
  virtual std::optional<std::string> read(std::chrono::milliseconds within = std::chrono::seconds(30)) = 0;
  virtual bool send_text(const std::string& text) = 0;
  virtual bool send_binary(const std::string& data) = 0;
  // Sends a close frame.
  virtual void close() = 0;
  virtual bool ping(const std::string& payload) = 0;
  // Writes bytes as they are, for frames a WebSocket would not send.
  virtual bool send_raw(const std::string& bytes) = 0;
  // The payloads of the pongs read so far (they arrive during read()).
  virtual std::vector<std::string> pongs() const = 0;
};

struct UpgradeRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class WebSocketTestServer {
 public:
  using Session = std::function<void(WebSocketPeer& peer, const UpgradeRequest& request)>;
  // `refuse_status` set: every upgrade is answered with that status and
  // the session never runs.
  WebSocketTestServer(ServerIdentity identity, Session session, bool plain = false,
                      std::optional<unsigned> refuse_status = std::nullopt, std::string ip = "127.0.0.1");

  std::uint16_t port() const { return server_->port(); }
  std::vector<UpgradeRequest> requests();
  int handshake_failures() const { return server_->handshake_failures(); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<TlsTestServer> server_;
};

}  // namespace qorv::transport::test
