// A WebSocket client (RFC 6455, Boost.Beast underneath) over any ByteStream:
// the opening handshake, masked frames, fragmented messages, ping and pong,
// the closing handshake. Messages larger than the configured bound are
// refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/url.hpp"
#include "qorv-transport/http.hpp"
#include "qorv-transport/stream.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/tls.hpp"

namespace qorv::transport {

struct WebSocketOptions {
  std::vector<Header> headers;        // extra headers of the opening request
  std::size_t message_max = 1 << 20;  // largest message accepted
  // When the server answers the upgrade with another status than 101,
  // open() fails and, when this is set, leaves that answer here (status,
  // headers and body) for callers that pass it on.
  HttpResponse* refusal = nullptr;
  // Hands Beast no byte beyond the frame it is reading, so that nothing
  // received waits inside Beast between two messages and wait_readable()
  // can tell from the stream below whether a message has begun.
  bool exact_reads = false;
  // Bounds of the server's answer to the upgrade request. A declined
  // answer's body counts too: an answer over either bound fails open()
  // with head_too_large or body_too_large before any of it is stored.
  HttpLimits answer{16 * 1024, 64 * 1024};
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
  // Whether bytes of a next message (or the end of the stream) have come
  // by `deadline`: false when the deadline passed with nothing, and the
  // client stays usable. A receive() that runs out of time instead breaks
  // the client for good. Only with exact_reads; without, always true.
  std::expected<bool, TransportError> wait_readable(Deadline deadline);
  // Sends a ping with an empty payload.
  std::expected<void, TransportError> ping(Deadline deadline);
  // Pongs that wait_readable() took out of the stream (only with
  // exact_reads); a pong in the middle of other frames is Beast's.
  std::uint64_t pongs() const;
  // Pings that wait_readable() took out of the stream and answered (only
  // with exact_reads); a ping in the middle of other frames is Beast's.
  std::uint64_t pings() const;

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client's binary messages as a byte stream (each write one message,
// reads across message borders), so another layer can run inside it.
StreamPtr as_byte_stream(std::unique_ptr<WebSocketClient> client);

// "ws://" and "wss://" URLs are read by qorv-core's one reader.
using core::parse_websocket_url;
using core::WebSocketUrl;

// Why a dial failed, in the words the callers log.
enum class WebSocketDialFailure : std::uint8_t {
  bad_url,
  no_host,
  resolve_failed,
  tcp_connect_failed,
  upgrade_refused,  // the server answered the upgrade with another status
  handshake_failed,
};
std::string_view dial_failure_text(WebSocketDialFailure why);  // "bad url", "no host", ...

struct WebSocketDialError {
  WebSocketDialFailure why = WebSocketDialFailure::handshake_failed;
  unsigned status = 0;  // upgrade_refused: the HTTP status
};

// Where a dial's addresses and socket come from. The URL's scheme alone
// decides whether TLS runs: a resolver answering from an address map only
// supplies addresses.
struct WebSocketDialer {
  using Resolve =
      std::function<std::expected<std::vector<core::SocketAddress>, TransportError>(const std::string& host, std::uint16_t port)>;
  using Connect = std::function<std::expected<std::unique_ptr<TcpStream>, TransportError>(
      std::span<const core::SocketAddress> addresses, std::chrono::milliseconds within)>;
  Resolve resolve;
  Connect connect;
  std::shared_ptr<const TlsContext> tls;  // for "wss://"; none fails such a dial
  // When set, the TLS and upgrade handshakes and then the client's reads
  // and writes end with ECANCELED once it says true (the stream under TLS
  // is a CancellableStream, tcp.hpp). `resolve` and `connect` call
  // themselves off.
  CancellableStream::Cancelled cancelled;
};

struct WebSocketDialOptions {
  std::size_t message_max = 1 << 20;
  std::chrono::milliseconds dial_timeout{10000};  // the connect, then the TLS and upgrade handshakes
  std::vector<Header> headers;
  bool exact_reads = false;
};

std::expected<std::unique_ptr<WebSocketClient>, WebSocketDialError> websocket_dial(std::string_view url,
                                                                                   const WebSocketDialer& dialer,
                                                                                   const WebSocketDialOptions& options);

}  // namespace qorv::transport
