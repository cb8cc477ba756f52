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
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "support/relay_side.hpp"
#include "ws_server.hpp"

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

class Conn final : public qorv::testing::WsServerSession, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::weak_ptr<qorv::testing::WsServerLink> link, Relay& relay)
      : link_(std::move(link)), relay_(relay), side_(relay.options.secret) {}

  void opened() override {
    if (relay_.options.mode == "wrong-key") {
      Key32 other{};
      qorv::quantum::crypto::fill_random(other);
      send(qorv::meet::encode_frame(frame::ServerKey{other}));
    } else {
      send(side_.server_key_frame());
    }
  }

  bool message(std::string data, bool) override { return on_message(Bytes(data.begin(), data.end())); }
  void ended() override { forget(); }

  // Delivers a packet from `from` when this connection accepts it.
  void deliver(const Key32& from, const Bytes& data) {
    if (!established_ || !accept_.contains(from)) return;
    seal_and_send(frame::PacketFrom{from, data});
  }

 private:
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

  void send(const Bytes& bytes) {
    if (auto link = link_.lock()) link->send(std::string(bytes.begin(), bytes.end()), true);
  }

  void forget() {
    auto it = relay_.by_id.find(id_);
    if (established_ && it != relay_.by_id.end() && it->second.lock().get() == this) relay_.by_id.erase(it);
  }

  std::weak_ptr<qorv::testing::WsServerLink> link_;
  Relay& relay_;
  qorv::meet::test::RelaySide side_;
  bool established_ = false;
  Key32 id_{};
  std::set<Key32> accept_;
};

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
  Relay relay{std::move(options), {}};
  qorv::testing::WsServerOptions listen;
  listen.listen = relay.options.listen;
  listen.cert = relay.options.cert;
  listen.key = relay.options.key;
  return qorv::testing::run_websocket_server(
      listen,
      [&relay](std::weak_ptr<qorv::testing::WsServerLink> link) { return std::make_shared<Conn>(std::move(link), relay); },
      "relay");
}
