// qorv-mesh-sync: a sync server for the mesh tests. Devices connect over a
// TLS WebSocket (or a plain one without --cert), answer the challenge with
// their credential and proof, and are admitted on the spot into the account
// of their credential's mesh id: each gets a member id (the first eight
// bytes of its mesh key), the address 100.(81+A).0.N (A: the account's
// place in arrival order, N: the device's in its account), and its
// account's map. Notes are carried to their recipients, presence follows
// the connections within an account, a wake reaches the member it names,
// and set_self changes the member's name and exit flag; a member that
// offers its exit is told to admit every other member of its account as an
// own device that may use it. Each device gets a meet ticket for the day,
// in its welcome and on asking; the test meet relay knows a connection by
// the ticket's first 32 bytes, the day's meet key of the device. The map's
// exit order lists the members by arrival; --joined-ago dates each member's
// joining that many seconds before it came, so a member can be old enough
// to stand in for an exit. The map allows direct paths unless --no-direct.
// A member that removes another, or refuses one already admitted (the
// control socket's way to remove a device), sends its account a patch
// without it.
//
// Shares between accounts: invite_create makes an invitation (printed as
// "invite GRANT code CODE"), which another account redeems with
// invite_accept by its secret or code; with --approval the share then
// waits for the sharing account's grant_approve. A guest device's use_grant
// has the exit admit it as a guest. grant_revoke sends "revoked" alone (to
// the guest account, the sharing account, or both with --revoke-tells
// guest|owner|both): maps and admissions stay as they were, so a test sees
// what the revocation does by itself. Every map a device gets is printed as
// "map for MEMBER". Everything else is acknowledged with "ok" when it asks
// for a reply.
//
// SIGUSR1 holds every map back from then on ("holding maps"; each one held
// is printed as "map held for MEMBER"), as a slow server would; the next
// SIGUSR1 ("releasing maps") sends each member that missed a map its
// account's map as it is now.
//
//   qorv-mesh-sync --listen 10.0.0.1 [--port 0] [--cert c.pem --key k.pem]
//                  [--meet host_id,region,direct_url,cdn_url,box_pub_b64,echo_port]...
//                  [--joined-ago SECONDS] [--no-direct] [--approval]
//                  [--revoke-tells guest|owner|both]
// prints "port N" once it listens.
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/random.hpp"
#include "qorv-mesh-runtime/messages/client.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "sync_state.hpp"
#include "ws_server.hpp"

namespace m = qorv::mesh;
using qorv::testing::mesh_sync::SyncState;

namespace {

std::string q(const std::string& s) { return "\"" + s + "\""; }

class Conn final : public qorv::testing::WsServerSession, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::weak_ptr<qorv::testing::WsServerLink> link, SyncState& server) : link_(std::move(link)), server_(server) {}

  void send(std::string text) {
    if (auto link = link_.lock()) link->send(std::move(text), false);
  }

  void opened() override { challenge(); }
  bool message(std::string text, bool) override {
    on_message(text);
    return true;
  }
  void ended() override {
    if (member_) server_.left(this, *member_);
  }

 private:
  void challenge() {
    worker_secret_ = qorv::quantum::crypto::x25519_generate();
    const auto worker_pk = qorv::quantum::crypto::x25519_public(worker_secret_);
    qorv::core::Random::system().fill(nonce_.bytes);
    send(R"({"t":"challenge","nonce":)" + q(qorv::core::base64_encode(nonce_.view())) + R"(,"worker_pk":)" +
         q(qorv::core::base64_encode(qorv::core::ByteView(worker_pk.data(), worker_pk.size()))) + "}");
  }

  void on_message(const std::string& text) {
    auto doc = qorv::core::parse_strict(text);
    if (!doc || !doc->is_object()) return;
    std::optional<std::uint32_t> re;
    if (auto it = doc->find("re"); it != doc->end() && it->is_number_unsigned()) re = it->get<std::uint32_t>();
    auto msg = m::read_client_msg(*doc);
    if (!msg) {
      std::cerr << "sync: a client frame did not decode: " << text.substr(0, 200) << "\n";
      return;
    }
    std::cout << "from " << (member_ ? m::write::id(*member_) : std::string("?")) << ": " << m::client_tag(*msg)
              << std::endl;
    if (auto* hello = std::get_if<m::client::Hello>(&*msg)) return on_hello(*hello);
    if (member_) server_.handle(*member_, *msg, re);
  }

  void on_hello(const m::client::Hello& hello) {
    auto cred = m::parse_mesh_credential(hello.credential.view());
    if (!cred) return;
    m::Bytes32 secret{};
    std::copy(worker_secret_.span().begin(), worker_secret_.span().end(), secret.begin());
    auto expect = m::mesh_proof(secret, cred->note_pk, nonce_, hello.credential);
    if (!expect || !std::equal(expect->begin(), expect->end(), hello.proof.bytes.begin())) {
      std::cerr << "sync: a hello's proof did not verify\n";
      return;
    }
    std::copy_n(cred->mesh_pk.bytes.begin(), 8, member_.emplace().bytes.begin());
    server_.join(this, hello.credential, *cred, [weak = weak_from_this()](const std::string& frame) {
      if (auto c = weak.lock()) c->send(frame);
    });
  }

  std::weak_ptr<qorv::testing::WsServerLink> link_;
  SyncState& server_;
  qorv::quantum::crypto::Secret32 worker_secret_;
  m::ChallengeNonce nonce_;
  std::optional<m::MemberId> member_;
};

}  // namespace

int main(int argc, char** argv) {
  qorv::testing::WsServerOptions listen;
  qorv::testing::mesh_sync::Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i], value = i + 1 < argc ? argv[i + 1] : "";
    if (flag == "--listen") {
      listen.listen = value;
    } else if (flag == "--port") {
      listen.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (flag == "--cert") {
      listen.cert = value;
    } else if (flag == "--key") {
      listen.key = value;
    } else if (flag == "--no-direct") {
      options.direct = false;
      --i;  // takes no value
    } else if (flag == "--approval") {
      options.approval = true;
      --i;
    } else if (flag == "--revoke-tells") {
      if (value != "guest" && value != "owner" && value != "both") {
        std::cerr << "--revoke-tells wants guest, owner or both\n";
        return 2;
      }
      options.revoke_tells_guest = value != "owner";
      options.revoke_tells_owner = value != "guest";
    } else if (flag == "--joined-ago") {
      options.joined_ago = std::stoll(value);
    } else if (flag == "--meet") {
      // host_id,region,direct_url,cdn_url,box_pub,echo_port
      std::vector<std::string> parts;
      std::string rest = value;
      for (std::size_t comma; (comma = rest.find(',')) != std::string::npos; rest = rest.substr(comma + 1))
        parts.push_back(rest.substr(0, comma));
      parts.push_back(rest);
      if (parts.size() != 6) {
        std::cerr << "--meet wants six comma-separated values\n";
        return 2;
      }
      options.meet_hosts.push_back(R"({"host_id":)" + q(parts[0]) + R"(,"region":)" + q(parts[1]) +
                                  R"(,"direct_url":)" + q(parts[2]) + R"(,"meet_cdn_url":)" + q(parts[3]) +
                                  R"(,"server_box_pub":)" + q(parts[4]) + R"(,"echo_port":)" + parts[5] + "}");
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (!qorv::core::start_crypto()) return 1;
  SyncState server(std::move(options));
  listen.on_sigusr1 = [&server] { server.toggle_map_hold(); };
  return qorv::testing::run_websocket_server(
      listen,
      [&server](std::weak_ptr<qorv::testing::WsServerLink> link) {
        return std::make_shared<Conn>(std::move(link), server);
      },
      "sync");
}
