// A WebSocket client (RFC 6455, Boost.Beast underneath) over any ByteStream:
// the opening handshake, masked frames, fragmented messages, ping and pong,
// the closing handshake. Messages larger than the configured bound are
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qorv-transport/http.hpp"
#include "qorv-transport/stream.hpp"

namespace qorv::transport {

struct WebSocketOptions {
  std::vector<Header> headers;        // extra headers of the opening request
  std::size_t message_max = 1 << 20;  // largest message accepted
  // When the server answers the upgrade with another status than 101,
  // open() fails and, when this is set, leaves that answer here (status,
  // headers and body) for callers that pass it on.
  HttpResponse* refusal = nullptr;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocketClient {
 public:
  // Runs the opening handshake over `stream` (which the client then owns).
  static std::expected<std::unique_ptr<WebSocketClient>, TransportError> open(StreamPtr stream,
                                                                              const HeaderValue& host,
                                                                              const RequestTarget& target,
                                                                              const WebSocketOptions& options,
                                                                              Deadline deadline);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  std::expected<void, TransportError> send(std::span<const std::uint8_t> data, bool binary, Deadline deadline);
  // The next whole message; pings are answered on the way. A close from the
  // peer gives closed.
  std::expected<WebSocketMessage, TransportError> receive(Deadline deadline);
  // Sends a close frame and waits for the peer's.
  std::expected<void, TransportError> close(Deadline deadline);

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client's binary messages as a byte stream (each write one message,
// reads across message borders), so another layer can run inside it.
StreamPtr as_byte_stream(std::unique_ptr<WebSocketClient> client);

}  // namespace qorv::transport
