/*
 * Runs a client WebSocket over any ByteStream using Beast. open stacks an optional ExactStream and
 * then an UpgradeAnswerBound on the caller's stream, hands the top of that stack to Beast through
 * detail::BeastStream, and runs the upgrade handshake, re-parsing a declined answer to report its
 * status. Each later send, receive, ping and close first sets the adapter's deadline, then turns
 * Beast's error code into a TransportError; an error held by the adapter takes precedence.
 * ExactStream also lets wait_readable peek for data and take out control frames that would leave
 * Beast blocked. websocket_dial chains URL parsing, resolution, TCP connect, optional cancellation
 * and TLS before open, and as_byte_stream turns a client back into a byte stream of binary
 * messages.
 */
#include "qorv-transport/websocket.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "beast_adapter.hpp"

namespace qorv::transport {
namespace ws = boost::beast::websocket;

namespace {

// The stream below a client with exact reads: it reads ahead into its own
// buffer and hands out no byte past the end of the upgrade answer's head,
// of a frame header, or of a frame's payload (server frames are unmasked,
// but a mask key is allowed for and Beast refuses the frame).
class ExactStream final : public ByteStream {
 public:
  explicit ExactStream(StreamPtr inner) : inner_(std::move(inner)) {}

  // Never returns more than allowed() bytes, so Beast cannot read past the unit it is in. A fill
  // happens only once every buffered byte is handed out, because fill restarts buf_ at position 0.
  // After end of stream it keeps returning 0.
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override {
    if (out.empty()) return 0;
    if (pos_ == buf_.size()) {
      if (eof_) return 0;
      if (auto filled = fill(deadline); !filled) return std::unexpected(filled.error());
      if (eof_) return 0;
    }
    // Example: in frame_header phase with 0x82 0x05 and a 5-byte payload buffered, a 4096-byte
    // read gets 2 bytes (header_need_ 2 minus 0). consume then sets payload_left_ to 5, and the
    // next read gets the 5 payload bytes.
    std::size_t n = std::min({out.size(), buf_.size() - pos_, allowed()});
    std::copy_n(buf_.data() + pos_, n, out.data());
    // consume advances the phase machine over exactly the bytes handed out, so phase_ describes
    // the byte at pos_.
    consume(std::span(buf_.data() + pos_, n));
    pos_ += n;
    return n;
  }
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override {
    return inner_->write_all(data, deadline);
  }
  void shutdown_send() override { inner_->shutdown_send(); }

  // Peeks without handing bytes to Beast. It reads only when nothing is buffered and reports a
  // timeout as false rather than an error, then strips whole leading pings and pongs. True means a
  // data byte is buffered or the peer ended the stream; false after controls were taken means only
  // controls had arrived.
  std::expected<bool, TransportError> wait_readable(Deadline deadline) {
    if (pos_ == buf_.size() && !eof_) {
      auto filled = fill(deadline);
      if (!filled && filled.error().kind == TransportErrorKind::timed_out) return false;
      if (!filled) return std::unexpected(filled.error());
    }
    // Answering pings gets at least kPongWait even when the caller's deadline is near or past, so
    // a short poll still sends the pong.
    if (auto taken = take_controls(std::max(deadline, deadline_after(kPongWait))); !taken)
      return std::unexpected(taken.error());
    return pos_ < buf_.size() || eof_;
  }

  // Counts only control frames that take_controls removed, which runs only from wait_readable;
  // controls Beast reads itself during receive are not counted.
  std::uint64_t pongs() const { return pongs_; }
  std::uint64_t pings() const { return pings_; }

 private:
  static constexpr std::chrono::milliseconds kPongWait{1000};

  // A ping or pong alone would leave Beast waiting for the next data
  // message, so whole ones at a frame border are taken out here: pongs are
  // counted, pings answered with a pong of the same payload and counted.
  std::expected<void, TransportError> take_controls(Deadline deadline) {
    // Runs only at a frame border with no header byte handed out yet, so skipping a whole frame
    // leaves phase_ and the header state valid. A frame split across reads is left for a later
    // call or for Beast.
    while (phase_ == Phase::frame_header && header_have_ == 0 && buf_.size() - pos_ >= 2) {
      const std::uint8_t b0 = buf_[pos_], b1 = buf_[pos_ + 1];
      const std::size_t len = b1 & 0x7f;
      // A whole control frame with no reserved bit: one with a reserved bit
      // set is left for Beast, which refuses it.
      const bool pong = b0 == 0x8a, ping = b0 == 0x89;
      // Stops at any other first byte, a masked frame, a 7-bit length above 125, or a frame not
      // yet wholly buffered. For example, 0x89 0x03 needs 5 bytes from pos_.
      if ((!pong && !ping) || (b1 & 0x80) || len > 125 || buf_.size() - pos_ < 2 + len) break;
      if (ping) {
        // A client frame must be masked: FIN with the pong opcode, then the mask bit with the
        // length, then four random mask bytes.
        std::vector<std::uint8_t> answer{0x8a, static_cast<std::uint8_t>(0x80 | len), 0, 0, 0, 0};
        if (RAND_bytes(answer.data() + 2, 4) != 1) return std::unexpected(TransportError::of(TransportErrorKind::io, "rand"));
        // Payload byte i is XORed with mask byte i % 4, so the pong echoes the ping's payload.
        for (std::size_t i = 0; i < len; ++i) answer.push_back(buf_[pos_ + 2 + i] ^ answer[2 + i % 4]);
        if (auto sent = inner_->write_all(answer, deadline); !sent) return std::unexpected(sent.error());
        ++pings_;
      } else {
        ++pongs_;
      }
      // Skips the frame without consume, which is right only because these bytes form a whole
      // frame at a border.
      pos_ += 2 + len;
    }
    return {};
  }

  enum class Phase : std::uint8_t { head, frame_header, payload };

  // Callers reach this only with every buffered byte handed out, since buf_ is reused from
  // position 0. A failed read leaves the buffer empty, and a 0-byte read marks end of stream.
  std::expected<void, TransportError> fill(Deadline deadline) {
    buf_.resize(16 * 1024);
    pos_ = 0;
    auto n = inner_->read_some(buf_, deadline);
    if (!n) {
      buf_.clear();
      return std::unexpected(n.error());
    }
    buf_.resize(*n);
    if (*n == 0) eof_ = true;
    return {};
  }

  // How many of the waiting bytes belong to the current unit.
  std::size_t allowed() const {
    // Never 0 while bytes are buffered: in frame_header phase header_need_ exceeds header_have_,
    // and payload_left_ is positive in payload phase, so read_some always makes progress.
    switch (phase_) {
      case Phase::head: {
        // Up to and including the blank line that ends the head.
        std::size_t matched = head_matched_;
        // Starts from head_matched_ so that a terminator split across fills is still found; e.g.
        // \r\n already handed out and \r\n now buffered stops after 2 bytes.
        for (std::size_t i = pos_; i < buf_.size(); ++i) {
          matched = next_match(matched, buf_[i]);
          if (matched == 4) return i - pos_ + 1;
        }
        return buf_.size() - pos_;
      }
      case Phase::frame_header: return header_need_ - header_have_;
      case Phase::payload:
        return static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, buf_.size() - pos_));
    }
    // Reached only with a phase value outside the enumerators.
    return 1;
  }

  // Matcher for \r\n\r\n: a mismatched byte restarts at 1 if it is \r, else at 0. The pattern's
  // only self-overlap is a single \r, so no match is lost; e.g. \r \n \r \r \n \r \n steps 1, 2,
  // 3, 1, 2, 3, 4.
  static std::size_t next_match(std::size_t matched, std::uint8_t c) {
    static constexpr char kEnd[] = "\r\n\r\n";
    if (c == static_cast<std::uint8_t>(kEnd[matched])) return matched + 1;
    return c == '\r' ? 1 : 0;
  }

  void consume(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t c : bytes) {
      switch (phase_) {
        case Phase::head:
          head_matched_ = next_match(head_matched_, c);
          if (head_matched_ == 4) start_frame();
          break;
        case Phase::frame_header:
          header_[header_have_++] = c;
          // Once the second byte is in, the full header length is known: 2, plus 2 or 8 for the
          // 126 and 127 extended lengths, plus 4 if masked, so 14 at most, the size of header_.
          if (header_have_ == 2) {
            const std::uint8_t len7 = header_[1] & 0x7f;
            header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
          }
          if (header_have_ == header_need_) {
            const std::uint8_t len7 = header_[1] & 0x7f;
            std::uint64_t len = len7;
            if (len7 >= 126) {
              len = 0;
              // The extended length is big-endian: code 126 reads bytes 2–3, code 127 reads bytes
              // 2–9.
              for (std::size_t i = 2; i < (len7 == 126 ? 4u : 10u); ++i) len = (len << 8) | header_[i];
            }
            payload_left_ = len;
            // An empty payload starts the next frame at once, since no payload byte will arrive to
            // do so.
            if (len == 0) start_frame();
            else phase_ = Phase::payload;
          }
          break;
        case Phase::payload:
          if (--payload_left_ == 0) start_frame();
          break;
      }
    }
  }

  void start_frame() {
    phase_ = Phase::frame_header;
    header_have_ = 0;
    header_need_ = 2;
  }

  StreamPtr inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  Phase phase_ = Phase::head;
  // How much of \r\n\r\n ended the head bytes handed out so far.
  std::size_t head_matched_ = 0;
  // header_ holds the current frame header, header_have_ counts its bytes handed out and
  // header_need_ is its full length.
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0, header_need_ = 2;
  std::uint64_t payload_left_ = 0;
  std::uint64_t pongs_ = 0;
  std::uint64_t pings_ = 0;
};

// The stream below Beast while it reads the answer to the upgrade
// request. Beast reads that answer into a string body sized by the
// peer's Content-Length and grows its buffer for a long head; this
// stream checks the head itself before Beast sees its end, and counts the
// body of a declined answer, so neither can grow past its bound. After a
// 101 answer it only passes bytes through.
class UpgradeAnswerBound final : public ByteStream {
 public:
  UpgradeAnswerBound(StreamPtr inner, HttpLimits limits) : inner_(std::move(inner)), limits_(limits) {}

  // Every byte read still reaches the caller; the bounds act by turning a read into an error once
  // the head or a declined answer's body passes its limit.
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override {
    if (phase_ == Phase::open) return inner_->read_some(out, deadline);
    auto n = inner_->read_some(out, deadline);
    if (!n || *n == 0) return n;
    std::span<const std::uint8_t> got = out.first(*n);
    if (phase_ == Phase::head) {
      const std::size_t before = head_.size();
      head_.append(reinterpret_cast<const char*>(got.data()), got.size());
      // Searching from three bytes before the new data finds a terminator split across reads, e.g.
      // one read ending in \r\n\r and the next starting with \n.
      const auto end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (end == std::string::npos) {
        if (head_.size() > limits_.head_max) return fail(TransportErrorKind::head_too_large);
        return n;
      }
      if (end + 4 > limits_.head_max) return fail(TransportErrorKind::head_too_large);
      // Bytes after the blank line in this same read are the first body bytes; after a 101 they
      // are frame bytes, which are not checked in open phase.
      body_seen_ = head_.size() - (end + 4);
      head_.resize(end + 4);
      if (auto checked = check_head(); !checked) return std::unexpected(checked.error());
      head_.clear();
      head_.shrink_to_fit();
    } else {
      body_seen_ += got.size();
    }
    if (phase_ == Phase::body && body_seen_ > limits_.body_max) return fail(TransportErrorKind::body_too_large);
    return n;
  }
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override {
    return inner_->write_all(data, deadline);
  }
  void shutdown_send() override { inner_->shutdown_send(); }

 private:
  enum class Phase : std::uint8_t { head, body, open };

  // Parses the complete head on its own. The header limit is clamped to fit Beast's 32-bit limit,
  // and the body limit lets Beast reject a declared length above body_max.
  std::expected<void, TransportError> check_head() {
    namespace http = boost::beast::http;
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.head_max, UINT32_MAX)));
    parser.body_limit(limits_.body_max);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head_), ec);
    if (ec == http::error::body_limit) return fail(TransportErrorKind::body_too_large);
    if (ec == http::error::header_limit) return fail(TransportErrorKind::head_too_large);
    // A malformed head is Beast's to refuse; nothing of it is kept.
    phase_ = !ec && parser.is_header_done() && parser.get().result_int() == 101 ? Phase::open : Phase::body;
    return {};
  }

  // Drops the buffered head so a failed answer holds no memory.
  std::unexpected<TransportError> fail(TransportErrorKind kind) {
    head_.clear();
    return std::unexpected(TransportError::of(kind, "upgrade answer"));
  }

  StreamPtr inner_;
  HttpLimits limits_;
  Phase phase_ = Phase::head;
  std::string head_;
  std::size_t body_seen_ = 0;
};

}  // namespace

struct WebSocketClient::Impl {
  // Members are built in declaration order, so stream and io exist before the adapter that refers
  // to them, and the adapter exists before the Beast stream over it; the reverse destruction tears
  // Beast down first.
  explicit Impl(StreamPtr s, ExactStream* exact) : stream(std::move(s)), exact(exact), adapter(*stream, io), socket(adapter) {}

  // A transport error kept by the adapter, such as a deadline, a bound from UpgradeAnswerBound or
  // a read failure, is reported ahead of Beast's code.
  TransportError error_of(boost::system::error_code ec) {
    if (auto e = adapter.take_error()) return *e;
    if (ec == ws::error::closed) return TransportError::of(TransportErrorKind::closed, "by the peer");
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
      return TransportError::of(TransportErrorKind::body_too_large, "message");
    if (ec == boost::asio::error::eof) return TransportError::of(TransportErrorKind::closed);
    return TransportError::of(TransportErrorKind::websocket, ec.message());
  }

  StreamPtr stream;
  // Points into the chain that stream owns, so it lives as long as stream; it is null when exact
  // reads are off.
  ExactStream* exact;  // the stream, when it is one
  boost::asio::io_context io;
  detail::BeastStream adapter;
  ws::stream<detail::BeastStream&> socket;
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

std::expected<std::unique_ptr<WebSocketClient>, TransportError> WebSocketClient::open(StreamPtr stream,
                                                                                      const HeaderValue& host,
                                                                                      const RequestTarget& target,
                                                                                      const WebSocketOptions& options,
                                                                                      Deadline deadline) {
  // From the bottom up, the stack is the caller's stream, then ExactStream when asked for, then
  // UpgradeAnswerBound on top, which is what Beast reads through.
  ExactStream* exact = nullptr;
  if (options.exact_reads) {
    auto wrapped = std::make_unique<ExactStream>(std::move(stream));
    exact = wrapped.get();
    stream = std::move(wrapped);
  }
  stream = std::make_unique<UpgradeAnswerBound>(std::move(stream), options.answer);
  auto impl = std::make_unique<Impl>(std::move(stream), exact);
  impl->adapter.set_deadline(deadline);
  impl->socket.read_message_max(options.message_max);
  // The header list is copied into the decorator, so options need not outlive the handshake.
  impl->socket.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
    for (const auto& h : headers) req.set(h.name.text(), h.value.text());
  }));
  ws::response_type answer;
  boost::system::error_code ec;
  // Beast keeps a declined answer to itself; the bytes it read are parsed
  // again to tell its status (and hand it to callers that want it).
  std::string seen;
  impl->adapter.set_capture(&seen);
  impl->socket.handshake(answer, host.text(), target.text(), ec);
  // Capture is switched off again before seen goes out of scope.
  impl->adapter.set_capture(nullptr);
  if (ec) {
    // A transport error, such as an upgrade answer over its bounds, wins over Beast's code.
    if (auto e = impl->adapter.take_error()) return std::unexpected(*e);
    if (ec == ws::error::upgrade_declined) {
      boost::beast::http::response_parser<boost::beast::http::string_body> parser;
      // eager makes put parse the body in this same call instead of stopping after the head.
      parser.eager(true);
      boost::system::error_code pec;
      parser.put(boost::asio::buffer(seen), pec);
      // A declined answer whose head does not parse falls through to Beast's message.
      if (!pec && parser.is_header_done()) {
        const auto& r = parser.get();
        if (!options.refusal)
          return std::unexpected(TransportError::of(TransportErrorKind::websocket, "status " + std::to_string(r.result_int())));
        options.refusal->status = r.result_int();
        options.refusal->reason = std::string(r.reason());
        options.refusal->headers.clear();
        for (const auto& field : r)
          options.refusal->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        options.refusal->body = r.body();
        return std::unexpected(TransportError::of(TransportErrorKind::websocket, "status " + std::to_string(r.result_int())));
      }
    }
    return std::unexpected(TransportError::of(TransportErrorKind::websocket, ec.message()));
  }
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

std::expected<void, TransportError> WebSocketClient::send(std::span<const std::uint8_t> data, bool binary,
                                                          Deadline deadline) {
  // Each call sets the adapter deadline afresh, since the adapter keeps only the last one set;
  // binary picks the opcode of this message.
  impl_->adapter.set_deadline(deadline);
  impl_->socket.binary(binary);
  boost::system::error_code ec;
  impl_->socket.write(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec) return std::unexpected(impl_->error_of(ec));
  return {};
}

std::expected<WebSocketMessage, TransportError> WebSocketClient::receive(Deadline deadline) {
  // Reads one whole message into a fresh buffer, bounded by the message_max set in open; a larger
  // one maps to body_too_large in error_of.
  impl_->adapter.set_deadline(deadline);
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  impl_->socket.read(buffer, ec);
  if (ec) return std::unexpected(impl_->error_of(ec));
  return WebSocketMessage{impl_->socket.got_binary(), boost::beast::buffers_to_string(buffer.data())};
}

std::expected<void, TransportError> WebSocketClient::close(Deadline deadline) {
  impl_->adapter.set_deadline(deadline);
  boost::system::error_code ec;
  impl_->socket.close(ws::close_code::normal, ec);
  if (ec) return std::unexpected(impl_->error_of(ec));
  return {};
}

std::expected<bool, TransportError> WebSocketClient::wait_readable(Deadline deadline) {
  // Without ExactStream there is no way to peek, so the answer is always true and a following
  // receive may block until its deadline.
  if (!impl_->exact) return true;
  return impl_->exact->wait_readable(deadline);
}

std::expected<void, TransportError> WebSocketClient::ping(Deadline deadline) {
  impl_->adapter.set_deadline(deadline);
  boost::system::error_code ec;
  // Sends an empty ping; pongs() counts the answer only if wait_readable takes it before a receive
  // does.
  impl_->socket.ping({}, ec);
  if (ec) return std::unexpected(impl_->error_of(ec));
  return {};
}

// Both counts are 0 without exact reads.
std::uint64_t WebSocketClient::pongs() const { return impl_->exact ? impl_->exact->pongs() : 0; }

std::uint64_t WebSocketClient::pings() const { return impl_->exact ? impl_->exact->pings() : 0; }

namespace {

// Binary messages as one byte stream: what a TLS session inside a
// WebSocket reads and writes.
class MessageStream final : public ByteStream {
 public:
  explicit MessageStream(std::unique_ptr<WebSocketClient> client) : client_(std::move(client)) {}

  // Empty messages are skipped by the loop, and a close from the peer reads as end of stream (0).
  // Text messages are handed out like binary ones, and a message larger than out spreads over
  // several reads.
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override {
    while (pending_.size() == used_) {
      auto m = client_->receive(deadline);
      if (!m) {
        if (m.error().kind == TransportErrorKind::closed) return 0;
        return std::unexpected(m.error());
      }
      pending_ = std::move(m->data);
      used_ = 0;
    }
    std::size_t n = std::min(out.size(), pending_.size() - used_);
    std::copy_n(pending_.data() + used_, n, out.data());
    used_ += n;
    return n;
  }

  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override {
    // Each write becomes one binary message.
    return client_->send(data, true, deadline);
  }

  // Closing has a fixed 200 ms budget, and its result is dropped because shutdown_send returns
  // nothing.
  void shutdown_send() override { (void)client_->close(Clock::now() + std::chrono::milliseconds(200)); }

 private:
  std::unique_ptr<WebSocketClient> client_;
  std::string pending_;
  std::size_t used_ = 0;
};

}  // namespace

StreamPtr as_byte_stream(std::unique_ptr<WebSocketClient> client) {
  return std::make_unique<MessageStream>(std::move(client));
}

std::string_view dial_failure_text(WebSocketDialFailure why) {
  switch (why) {
    case WebSocketDialFailure::bad_url: return "bad url";
    case WebSocketDialFailure::no_host: return "no host";
    case WebSocketDialFailure::resolve_failed: return "resolve failed";
    case WebSocketDialFailure::tcp_connect_failed: return "tcp connect failed";
    case WebSocketDialFailure::upgrade_refused: return "upgrade refused";
    case WebSocketDialFailure::handshake_failed: return "handshake failed";
  }
  // Reached only for a value outside the enumerators.
  return "handshake failed";
}

std::expected<std::unique_ptr<WebSocketClient>, WebSocketDialError> websocket_dial(std::string_view url,
                                                                                   const WebSocketDialer& dialer,
                                                                                   const WebSocketDialOptions& options) {
  using F = WebSocketDialFailure;
  auto fail = [](F why, unsigned status = 0) { return std::unexpected(WebSocketDialError{why, status}); };
  auto parsed = parse_websocket_url(url);
  if (!parsed) return fail(F::bad_url);
  if (parsed->host.empty()) return fail(F::no_host);
  // Authority and target must also pass header and target validation, else the URL counts as bad.
  auto host_header = HeaderValue::make(parsed->authority);
  auto target = RequestTarget::make(parsed->target);
  if (!host_header || !target) return fail(F::bad_url);
  // A dialer without resolve or connect fails at that step instead of being called.
  auto addresses = dialer.resolve ? dialer.resolve(parsed->host, parsed->port)
                                  : std::unexpected(TransportError::of(TransportErrorKind::host_not_found));
  if (!addresses || addresses->empty()) return fail(F::resolve_failed);
  // One deadline, started before connecting, is shared by TLS and the upgrade. connect gets the
  // timeout as a duration, so its time counts against what TLS and the upgrade have left.
  const auto deadline = deadline_after(options.dial_timeout);
  auto tcp = dialer.connect ? dialer.connect(*addresses, options.dial_timeout)
                            : std::unexpected(TransportError::of(TransportErrorKind::io));
  if (!tcp) return fail(F::tcp_connect_failed);
  StreamPtr stream = std::move(*tcp);
  // Cancellation wraps the raw TCP stream, below TLS, so it covers every later read and write.
  if (dialer.cancelled) stream = std::make_unique<CancellableStream>(std::move(stream), dialer.cancelled);
  if (parsed->secure) {
    auto name = ServerName::parse(parsed->host);
    // A secure URL with no TLS configuration, or a host ServerName rejects, counts as a handshake
    // failure.
    if (!dialer.tls || !name) return fail(F::handshake_failed);
    auto tls = open_tls(std::move(stream), dialer.tls, *name, deadline);
    if (!tls) return fail(F::handshake_failed);
    stream = std::move(*tls);
  }
  HttpResponse refusal;
  WebSocketOptions ws{options.headers, options.message_max, &refusal, options.exact_reads};
  auto opened = WebSocketClient::open(std::move(stream), *host_header, *target, ws, deadline);
  // open sets refusal.status only when a declined answer parsed, so a nonzero value separates a
  // server refusal, reported with its status, from every other handshake failure.
  if (!opened) return refusal.status != 0 ? fail(F::upgrade_refused, refusal.status) : fail(F::handshake_failed);
  return std::move(*opened);
}

}  // namespace qorv::transport
