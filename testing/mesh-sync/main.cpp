// qorv-mesh-sync: a sync server for the mesh tests. Devices connect over a
// TLS WebSocket (or a plain one without --cert), answer the challenge with
// their credential and proof, and are admitted on the spot: each gets a
// member id (the first eight bytes of its mesh key), the address
// 100.81.0.N in the order it first came, and the map of every device seen
// so far. Notes are carried to their recipients, presence follows the
// connections, a wake reaches the member it names, and set_self changes the
// member's name and exit flag; a member that offers its exit is told to
// admit every other member as an own device that may use it. Each
// device gets a meet ticket for the day, in its welcome and on asking; the
// test meet relay knows a connection by the ticket's first 32 bytes, the
// day's meet key of the device. The map's exit order lists the members by
// arrival; --joined-ago dates each member's joining that many seconds
// before it came, so a member can be old enough to stand in for an exit.
// The map allows direct paths unless --no-direct. A member that removes
// another, or refuses one already admitted (the control socket's way to
// remove a device), sends everyone a patch without it. Everything else is
// acknowledged with "ok" when it asks for a reply.
//
//   qorv-mesh-sync --listen 10.0.0.1 [--port 0] [--cert c.pem --key k.pem]
//                  [--meet host_id,region,direct_url,cdn_url,box_pub_b64,echo_port]...
//                  [--joined-ago SECONDS] [--no-direct]
// prints "port N" once it listens.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <map>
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
#include "ws_server.hpp"

namespace m = qorv::mesh;

namespace {

struct MemberRecord {
  m::MemberId id;
  m::CredentialBytes credential;
  std::string name;
  std::string dns;
  std::array<std::uint8_t, 4> addr4{};
  bool exit_on = false;
  std::int64_t joined_at = 0;
  bool online = false;
};

std::string q(const std::string& s) { return "\"" + s + "\""; }
std::string addr_text(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}
std::int64_t now_secs() { return static_cast<std::int64_t>(std::time(nullptr)); }

class Conn;

struct Server {
  std::vector<std::string> meet_hosts;  // JSON objects
  std::map<m::MemberId, MemberRecord> members;
  std::vector<m::MemberId> order;  // by arrival
  std::map<m::MemberId, std::weak_ptr<Conn>> online;
  std::uint64_t generation = 1;
  std::int64_t joined_ago = 0;
  bool direct = true;

  std::string member_json(const MemberRecord& r) const {
    return R"({"member_id":)" + q(m::write::id(r.id)) + R"(,"credential":)" +
           q(qorv::core::base64_encode(r.credential.view())) + R"(,"name":)" + q(r.name) + R"(,"dns":)" + q(r.dns) +
           R"(,"addr4":)" + q(addr_text(r.addr4)) + R"(,"kind":"computer","joined_at":)" +
           std::to_string(r.joined_at) + R"(,"public_name":false,"exit_on":)" + (r.exit_on ? "true" : "false") + "}";
  }
  std::string map_frame() const {
    std::string members_text;
    for (const auto& id : order) {
      if (!members_text.empty()) members_text += ",";
      members_text += member_json(members.at(id));
    }
    std::string order_text;
    for (const auto& id : order) order_text += (order_text.empty() ? "" : ",") + q(m::write::id(id));
    return R"({"t":"map","generation":)" + std::to_string(generation) + R"(,"members":[)" + members_text +
           R"(],"pending":[],"grants_out":[],"grants_in":[],"invites_out":[],"order":[)" + order_text +
           R"(],"direct":)" + (direct ? "true" : "false") + "}";
  }
  std::string presence_frame(const MemberRecord& r) const {
    return R"({"t":"presence","member":)" + q(m::write::id(r.id)) + R"(,"online":)" + (r.online ? "true" : "false") +
           R"(,"exit":{"on":)" + (r.exit_on ? "true" : "false") + R"(},"same_net":false})";
  }
  // The other members as this account's own devices that may use `exit`
  // as their exit, for an "admit" to the exit.
  std::string admit_frame(const m::MemberId& exit) const {
    std::string entries;
    for (const auto& id : order) {
      if (id == exit) continue;
      const MemberRecord& r = members.at(id);
      const auto cred = m::parse_mesh_credential(r.credential.view());
      if (!cred) continue;
      if (!entries.empty()) entries += ",";
      entries += R"({"key":)" + q(qorv::core::base64_encode(cred->mesh_pk.bytes)) + R"(,"credential":)" +
                 q(qorv::core::base64_encode(r.credential.view())) + R"(,"role":"own","scope":"exit","lease_until":)" +
                 std::to_string(now_secs() + 3600) + R"(,"member_id":)" + q(m::write::id(r.id)) + R"(,"addr4":)" +
                 q(addr_text(r.addr4)) + "}";
    }
    return R"({"t":"admit","add":[)" + entries + R"(],"remove":[]})";
  }
  // Every member that offers its exit learns whom it serves.
  void admit_to_exits() {
    for (const auto& id : order)
      if (members.at(id).exit_on) send_to(id, admit_frame(id));
  }
  void broadcast(const std::string& frame);
  void send_to(const m::MemberId& id, const std::string& frame);
  // Everyone, the removed member too, learns of the removal in a patch.
  void remove(const m::MemberId& id) {
    if (!members.contains(id)) return;
    const std::uint64_t base = generation++;
    broadcast(R"({"t":"patch","generation":)" + std::to_string(generation) + R"(,"base":)" + std::to_string(base) +
              R"(,"members_removed":[)" + q(m::write::id(id)) + "]}");
    members.erase(id);
    std::erase(order, id);
    online.erase(id);
  }
};

class Conn final : public qorv::testing::WsServerSession, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::weak_ptr<qorv::testing::WsServerLink> link, Server& server) : link_(std::move(link)), server_(server) {}

  void send(std::string text) {
    if (auto link = link_.lock()) link->send(std::move(text), false);
  }

  void opened() override { challenge(); }
  bool message(std::string text, bool) override {
    on_message(text);
    return true;
  }
  void ended() override { gone(); }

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
    if (!member_ || !server_.members.contains(*member_)) return;
    std::optional<m::MemberId> removed;
    if (auto* r = std::get_if<m::client::RemoveMember>(&*msg)) removed = r->member_id;
    if (auto* r = std::get_if<m::client::RefuseMember>(&*msg)) removed = r->member_id;
    if (removed) {
      std::cout << "removed " << m::write::id(*removed) << std::endl;
      server_.remove(*removed);
      if (re) send(R"({"re":)" + std::to_string(*re) + R"(,"t":"ok"})");
      return;
    }
    if (std::holds_alternative<m::client::MeetTicketRequest>(*msg)) {
      const auto cred = m::parse_mesh_credential(server_.members.at(*member_).credential.view());
      std::string reply = R"({"t":"ticket","ticket":)" + q(meet_ticket(cred->mesh_pk)) + "}";
      if (re) reply.insert(1, R"("re":)" + std::to_string(*re) + ",");
      return send(reply);
    }
    if (auto* wake = std::get_if<m::client::Wake>(&*msg)) {
      server_.send_to(wake->member, R"({"t":"wake","from":)" + q(m::write::id(*member_)) + R"(,"meet_host":)" +
                                        q(std::string(wake->meet_host.str())) + "}");
      if (re) send(R"({"re":)" + std::to_string(*re) + R"(,"t":"ok"})");
      return;
    }
    if (auto* notes = std::get_if<m::client::Notes>(&*msg)) return carry(notes->notes, false);
    if (auto* notes = std::get_if<m::client::NotesLive>(&*msg)) return carry(notes->notes, true);
    if (auto* self_msg = std::get_if<m::client::SetSelf>(&*msg)) {
      MemberRecord& r = server_.members.at(*member_);
      bool changed = false;
      if (self_msg->name) {
        r.name = self_msg->name->str();
        changed = true;
      }
      if (self_msg->exit_on) {
        r.exit_on = *self_msg->exit_on;
        changed = true;
      }
      if (changed) {
        ++server_.generation;
        // The admission goes first: the exit builds its NAT when the map
        // shows it its own exit flag.
        server_.admit_to_exits();
        server_.broadcast(server_.map_frame());
        server_.broadcast(server_.presence_frame(r));
      }
    }
    if (re) send(R"({"re":)" + std::to_string(*re) + R"(,"t":"ok"})");
  }

  // The meet ticket of the device with mesh key `mesh_pk` for today.
  static std::string meet_ticket(const m::Key& mesh_pk) {
    const auto day = static_cast<std::uint32_t>(now_secs() / 86400);
    const m::Bytes32 id = m::derive_meet_key(day, mesh_pk.bytes);
    std::vector<std::uint8_t> ticket(134, 0);
    std::copy(id.begin(), id.end(), ticket.begin());
    return qorv::core::base64_encode(ticket);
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
    m::MemberId id;
    std::copy_n(cred->mesh_pk.bytes.begin(), 8, id.bytes.begin());
    auto [it, fresh] = server_.members.try_emplace(id);
    MemberRecord& r = it->second;
    if (fresh) {
      const auto n = static_cast<std::uint8_t>(server_.order.size() + 1);
      r.id = id;
      r.name = "dev" + std::to_string(n);
      r.dns = "dev" + std::to_string(n);
      r.addr4 = {100, 81, 0, n};
      r.joined_at = now_secs() - server_.joined_ago;
      server_.order.push_back(id);
      ++server_.generation;
    }
    r.credential = hello.credential;
    r.online = true;
    member_ = id;
    server_.online[id] = weak_from_this();
    std::string meets;
    for (const auto& h : server_.meet_hosts) meets += (meets.empty() ? "" : ",") + h;
    send(R"({"t":"welcome","you":{"member_id":)" + q(m::write::id(id)) + R"(,"state":"admitted","addr4":)" +
         q(addr_text(r.addr4)) + R"(,"meshid":"qtest1","dns":)" + q(r.dns) + R"(},"meet_candidates":[)" + meets +
         R"(],"meet_ticket":)" + q(meet_ticket(cred->mesh_pk)) + R"(,"server_time":)" + std::to_string(now_secs()) + R"(,"caps":{"sharing":true,"exit_platforms":["linux"]}})");
    server_.admit_to_exits();
    server_.broadcast(server_.map_frame());
    for (const auto& other : server_.order) send(server_.presence_frame(server_.members.at(other)));
    server_.broadcast(server_.presence_frame(r));
    std::cout << "joined " << m::write::id(id) << " " << addr_text(r.addr4) << std::endl;
  }

  void carry(const std::vector<m::client::NoteOut>& notes, bool live) {
    for (const auto& note : notes)
      server_.send_to(note.to, R"({"t":"notes_for_you","from":)" + q(m::write::id(*member_)) + R"(,"box":)" +
                                   q(m::write::sealed_box(note.box)) + R"(,"live":)" + (live ? "true" : "false") + "}");
  }

  void gone() {
    if (!member_) return;
    auto it = server_.online.find(*member_);
    if (it == server_.online.end() || it->second.lock().get() != this) return;
    server_.online.erase(it);
    MemberRecord& r = server_.members.at(*member_);
    r.online = false;
    server_.broadcast(server_.presence_frame(r));
  }

  std::weak_ptr<qorv::testing::WsServerLink> link_;
  Server& server_;
  qorv::quantum::crypto::Secret32 worker_secret_;
  m::ChallengeNonce nonce_;
  std::optional<m::MemberId> member_;
};

void Server::broadcast(const std::string& frame) {
  for (auto& [id, weak] : online)
    if (auto c = weak.lock()) c->send(frame);
}

void Server::send_to(const m::MemberId& id, const std::string& frame) {
  auto it = online.find(id);
  if (it == online.end()) return;
  if (auto c = it->second.lock()) c->send(frame);
}

}  // namespace

int main(int argc, char** argv) {
  qorv::testing::WsServerOptions listen;
  Server server;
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
      server.direct = false;
      --i;  // takes no value
    } else if (flag == "--joined-ago") {
      server.joined_ago = std::stoll(value);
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
      server.meet_hosts.push_back(R"({"host_id":)" + q(parts[0]) + R"(,"region":)" + q(parts[1]) +
                                  R"(,"direct_url":)" + q(parts[2]) + R"(,"meet_cdn_url":)" + q(parts[3]) +
                                  R"(,"server_box_pub":)" + q(parts[4]) + R"(,"echo_port":)" + parts[5] + "}");
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (!qorv::core::start_crypto()) return 1;
  return qorv::testing::run_websocket_server(
      listen,
      [&server](std::weak_ptr<qorv::testing::WsServerLink> link) {
        return std::make_shared<Conn>(std::move(link), server);
      },
      "sync");
}
