// qorv-meet-relay: a meet relay for the tests. It serves WebSocket over TLS,
// runs the relay's half of the meet session on each connection and passes
// PacketTo frames on as PacketFrom frames to the connection whose ticket
// begins with the addressed id, when that connection accepts the sender. A
// connection's own id is the first 32 bytes of its ticket. A packet for an id
// that no connection here holds is answered with PeerKeyB naming that id, so
// that the sender asks the sync server to wake the addressee.
//
//   qorv-meet-relay --listen IP --secret HEX --cert PEM --key PEM [--mode M]
//
// Modes make the relay misbehave: wrong-key names another server key,
// repeat-nonce answers with the client's hello nonce, replay sends its first
// record twice. It prints "port N" once it listens.
#include <utility>  // before Boost 1.74, whose asio header misses it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "support/relay_side.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using qorv::meet::Bytes;
using qorv::meet::Key32;
namespace frame = qorv::meet::frame;

namespace {

struct Options {
  std::string listen = "127.0.0.1";
  qorv::quantum::crypto::Secret32 secret;
  std::string cert;
  std::string key;
  std::string mode = "normal";
};

class Conn;

struct Relay {
  Options options;
  std::map<Key32, std::weak_ptr<Conn>> by_id;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, asio::ssl::context& ctx, Relay& relay)
      : ws_(std::move(socket), ctx), relay_(relay), side_(relay.options.secret) {}

  void start() {
    auto self = shared_from_this();
    ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return;
      self->ws_.async_accept([self](beast::error_code ec2) {
        if (ec2) return;
        self->ws_.binary(true);
        self->opened();
        self->read();
      });
    });
  }

  // Delivers a packet from `from` when this connection accepts it.
  void deliver(const Key32& from, const Bytes& data) {
    if (!established_ || !accept_.contains(from)) return;
    seal_and_send(frame::PacketFrom{from, data});
  }

 private:
  void opened() {
    if (relay_.options.mode == "wrong-key") {
      Key32 other{};
      qorv::quantum::crypto::fill_random(other);
      send(qorv::meet::encode_frame(frame::ServerKey{other}));
    } else {
      send(side_.server_key_frame());
    }
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->forget();
        return;
      }
      auto data = self->buffer_.data();
      Bytes message(asio::buffers_begin(data), asio::buffers_end(data));
      self->buffer_.consume(self->buffer_.size());
      if (!self->on_message(message)) {
        self->forget();
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        return;
      }
      self->read();
    });
  }

  bool on_message(const Bytes& message) {
    if (!established_) {
      std::optional<qorv::meet::Nonce24> nonce;
      if (relay_.options.mode == "repeat-nonce") {
        auto f = qorv::meet::decode_frame(message);
        if (f && std::holds_alternative<frame::ClientHello>(*f)) nonce = std::get<frame::ClientHello>(*f).nonce;
      }
      auto hello = side_.on_client_hello(message, nonce);
      if (!hello) {
        std::cerr << "client hello refused: " << hello.error() << "\n";
        return false;
      }
      if (hello->ticket.size() < 32) return false;
      std::copy_n(hello->ticket.begin(), 32, id_.begin());
      accept_.insert(hello->accept.begin(), hello->accept.end());
      relay_.by_id[id_] = weak_from_this();
      established_ = true;
      send(hello->reply);
      if (relay_.options.mode == "replay") {
        auto record = side_.send().seal(frame::PeerKeyB{id_});
        if (record) {
          send(*record);
          send(*record);
        }
      }
      return true;
    }
    auto f = side_.receive().open(message);
    if (!f) {
      std::cerr << "record refused: " << qorv::meet::to_string(f.error()) << "\n";
      return false;
    }
    if (auto* af = std::get_if<frame::AcceptFrom>(&*f)) {
      if (af->op == frame::AcceptOp::replace) accept_.clear();
      accept_.insert(af->ids.begin(), af->ids.end());
    } else if (auto* p = std::get_if<frame::PacketTo>(&*f)) {
      auto it = relay_.by_id.find(p->key);
      auto peer = it == relay_.by_id.end() ? nullptr : it->second.lock();
      if (peer)
        peer->deliver(id_, p->data);
      else
        seal_and_send(frame::PeerKeyB{p->key});
    }
    return true;
  }

  void seal_and_send(const qorv::meet::Frame& f) {
    auto record = side_.send().seal(f);
    if (record) send(std::move(*record));
  }

  void send(Bytes bytes) {
    queue_.push_back(std::move(bytes));
    if (queue_.size() == 1) write_next();
  }

  void write_next() {
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(queue_.front()), [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_next();
    });
  }

  void forget() {
    auto it = relay_.by_id.find(id_);
    if (established_ && it != relay_.by_id.end() && it->second.lock().get() == this) relay_.by_id.erase(it);
  }

  ws::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  Relay& relay_;
  qorv::meet::test::RelaySide side_;
  beast::flat_buffer buffer_;
  std::deque<Bytes> queue_;
  bool established_ = false;
  Key32 id_{};
  std::set<Key32> accept_;
};

void accept_loop(tcp::acceptor& acceptor, asio::ssl::context& ctx, Relay& relay) {
  acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Conn>(std::move(socket), ctx, relay)->start();
    accept_loop(acceptor, ctx, relay);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--secret") {
      auto bytes = qorv::core::hex_decode(value);
      if (!bytes || bytes->size() != 32) {
        std::cerr << "--secret wants 64 hex digits\n";
        return 2;
      }
      std::copy(bytes->begin(), bytes->end(), options.secret.data());
    } else if (flag == "--cert") {
      options.cert = value;
    } else if (flag == "--key") {
      options.key = value;
    } else if (flag == "--mode") {
      options.mode = value;
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (!qorv::core::start_crypto()) return 1;
  try {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(options.cert);
    ctx.use_private_key_file(options.key, asio::ssl::context::pem);
    Relay relay{std::move(options), {}};
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(relay.options.listen), 0));
    std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    accept_loop(acceptor, ctx, relay);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
