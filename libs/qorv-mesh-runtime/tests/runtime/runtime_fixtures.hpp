// Devices, a credential issuer and an in-process sync hub for stepping mesh
// runtimes against each other. Every key is drawn fresh per run.
#pragma once

#include <sodium.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qorv-core/encoding.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"

namespace qorv::mesh::test {

// Draws a fresh random 32-byte secret and derives its Curve25519 public key from the base point,
// returning {secret, public}. A failed sodium_init is only recorded as a test failure, and key
// generation still runs.
inline std::pair<Bytes32, Key> x25519_pair() {
  if (sodium_init() < 0) ADD_FAILURE() << "sodium";
  Bytes32 secret;
  randombytes_buf(secret.data(), secret.size());
  Key pub;
  crypto_scalarmult_curve25519_base(pub.bytes.data(), secret.data());
  return {secret, pub};
}

// Signs member credentials the way the backend does.
struct TestIssuer {
  Bytes32 pk{};
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 16> mesh_id{};
  // Each issuer gets its own Ed25519 signing pair and a random 16-byte mesh id. Credentials from
  // two different issuers therefore never verify against each other.
  TestIssuer() {
    if (sodium_init() < 0) ADD_FAILURE() << "sodium";
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(mesh_id.data(), mesh_id.size());
  }
  // The credential is the body followed by a detached signature. Passing other_mesh replaces this
  // issuer's mesh id, which lets a test issue a credential for a foreign mesh under the same
  // signing key.
  CredentialBytes issue(const Key& mesh_pk, const Key& note_pk, std::int64_t expiry,
                        std::optional<std::array<std::uint8_t, 16>> other_mesh = std::nullopt) const {
    MeshCredential c;
    c.mesh_id = other_mesh.value_or(mesh_id);
    c.mesh_pk = mesh_pk;
    c.note_pk = note_pk;
    c.expiry = static_cast<std::uint64_t>(expiry);
    const auto body = c.body();
    // The signed message is the label followed by the body, but only the body is stored. A
    // verifier must prepend the identical label or the signature fails.
    const std::string label = "qorv mesh credential v1";
    std::vector<std::uint8_t> msg(label.begin(), label.end());
    msg.insert(msg.end(), body.begin(), body.end());
    CredentialBytes out;
    std::copy(body.begin(), body.end(), out.bytes.begin());
    // The 64-byte signature is written immediately after the body, at offset kCredentialBodyLen.
    crypto_sign_detached(out.bytes.data() + kCredentialBodyLen, nullptr, msg.data(), msg.size(), sk.data());
    return out;
  }
};

// Builds 100.80.a.b, so mesh_addr(1, 3) is 100.80.1.3. The result of make is dereferenced
// unchecked, so the octets must be ones MeshAddr::make accepts.
inline MeshAddr mesh_addr(std::uint8_t a, std::uint8_t b) { return *MeshAddr::make({100, 80, a, b}); }

struct TestDevice {
  Bytes32 mesh_secret{}, note_secret{};
  Key mesh_public, note_public;
  CredentialBytes credential;
  MemberId id;
  MeshAddr addr4;
  std::string name;

  TestDevice(const TestIssuer& issuer, std::uint8_t n, std::string device_name, std::int64_t expiry = 4102444800)
      : addr4(mesh_addr(1, n)), name(std::move(device_name)) {
    // The mesh key and the note key are two independent pairs. The credential binds both public
    // halves.
    std::tie(mesh_secret, mesh_public) = x25519_pair();
    std::tie(note_secret, note_public) = x25519_pair();
    credential = issuer.issue(mesh_public, note_public, expiry);
    id.bytes.fill(n);
  }
  // issuer_key is the issuer's public signing key, so the runtime checks credentials against this
  // issuer. Post-quantum PSK mode is set to require.
  MeshConfig config(const TestIssuer& issuer) const {
    MeshConfig c;
    c.mesh_secret = quantum::crypto::Secret32(mesh_secret);
    c.mesh_public = mesh_public;
    c.note_secret = qorv::quantum::crypto::Secret32(note_secret);
    c.note_public = note_public;
    c.credential = credential;
    c.issuer_key = issuer.pk;
    c.dns_zone = "mesh.test";
    c.pq_default = PqPskMode::require;
    return c;
  }
  // The DNS label is "dev" plus the id's first byte in decimal. Device 3 becomes dev3, which is
  // the name the DNS test resolves as dev3.home42.mesh.test.
  Member as_member(bool exit_on = false) const {
    return Member{id, credential, *Name::make(name), *DnsLabel::make("dev" + std::to_string(id.bytes[0])),
                  addr4, MeshDeviceKind::computer, 1700000000, false, exit_on};
  }
};

// Records what the runtime asks of the tunnel engine.
struct RecordingDevice : MeshDevice {
  // Each config text is kept in order. Tests clear this list before a step so that saw() checks
  // only that step's output.
  std::vector<std::string> texts;
  std::map<Key, MeshScope> modes;
  std::optional<MeshAddr> addr4;
  // Always reports success (0) to the runtime.
  std::uint32_t set_config(std::string_view text) override {
    texts.emplace_back(text);
    return 0;
  }
  void set_peer_mesh_mode(const Key& key, MeshScope mode) override { modes[key] = mode; }
  void set_mesh_ipv4(const std::optional<MeshAddr>& a) override { addr4 = a; }
  std::vector<Bytes> packets;  // into the tunnel
  bool send_packet(std::span<const std::uint8_t> packet) override {
    packets.emplace_back(packet.begin(), packet.end());
    return true;
  }
  std::vector<Bytes> tun_packets;  // into the TUN interface
  bool write_tun(std::span<const std::uint8_t> packet) override {
    tun_packets.emplace_back(packet.begin(), packet.end());
    return true;
  }
  bool only_mesh = false;
  bool only_mesh_peers() override { return only_mesh; }
  std::vector<std::pair<SocketAddr, Bytes>> sent;
  bool send_udp(const SocketAddr& to, std::span<const std::uint8_t> datagram) override {
    sent.emplace_back(to, Bytes(datagram.begin(), datagram.end()));
    return true;
  }
  // What list_mesh_peers() answers.
  std::vector<MeshPeerSeen> listed;
  std::vector<MeshPeerSeen> list_mesh_peers() override { return listed; }
  // A substring match across every recorded config text. A fragment split across two texts is not
  // found.
  bool saw(std::string_view fragment) const {
    for (const auto& t : texts)
      if (t.find(fragment) != std::string::npos) return true;
    return false;
  }
};

// Stands in for discovery: remembers the last candidates a note brought.
struct RecordingDiscovery : MeshDiscovery {
  // A non-owning pointer: the map must outlive this object. An empty candidate list leaves the
  // earlier entry in place.
  std::map<Key, std::vector<SocketAddr>>* seen;
  explicit RecordingDiscovery(std::map<Key, std::vector<SocketAddr>>* out) : seen(out) {}
  std::expected<void, MeshError> add_peer(const Key&) override { return {}; }
  std::expected<void, MeshError> remove_peer(const Key&) override { return {}; }
  std::expected<void, MeshError> candidates(const Key& k, const std::vector<SocketAddr>& a) override {
    if (!a.empty()) (*seen)[k] = a;
    return {};
  }
  void traffic(const Key&, std::int64_t) override {}
  void relayed(const Key&, std::span<const std::uint8_t>) override {}
  std::vector<DiscoveryEvent> take_events() override { return {}; }
};

// Wraps a server message as a socket-frame input. re is the optional reply id carried in the
// frame.
inline MeshInput frame(ServerMsg msg, std::optional<std::uint32_t> re = std::nullopt) {
  return Input(input::SocketFrame{ServerFrame{re, std::move(msg)}});
}

// Sets only the generation and the members. The remaining fields are empty, and the direct flag
// starts false.
inline MeshMap map_of(std::uint64_t generation, std::vector<Member> members) {
  return MeshMap{generation, std::move(members), {}, {}, {}, {}, {}, false};
}

// Drains the entire output queue. Outputs of any other type are discarded, not kept for later
// calls.
template <typename T>
std::vector<T> outputs_of(MeshRuntime& rt) {
  std::vector<T> found;
  while (auto o = rt.pop_output())
    if (auto* t = std::get_if<T>(&*o)) found.push_back(std::move(*t));
  return found;
}

// The sync server, in process: it answers hello with welcome and the map,
// and carries notes from one runtime to the others. Its clock runs
// `server_offset` seconds ahead of the devices'.
class SyncHub {
 public:
  // Non-owning pointers: the device, runtime and engine must outlive the hub.
  struct Client {
    const TestDevice* dev;
    MeshRuntime* rt;
    MeshDevice* engine;
    bool hello_ok = false;
  };

  // Added to the seconds sent in each welcome. With now_ms 1,760,000,000,000 and an offset of 5,
  // the welcome carries 1,760,000,005.
  std::int64_t server_offset = 0;
  std::vector<Client> clients;
  std::vector<Member> members;
  std::uint64_t generation = 1;
  bool direct = false;
  // What the welcome offers: meet candidates, and each device's meet ticket.
  std::vector<MeetHost> meets;
  // Called once per device when its welcome is built. When unset, the welcome carries no ticket.
  std::function<std::optional<MeetTicket>(const TestDevice&, std::int64_t now_ms)> ticket;
  // Outputs other than notes, by client index; dropped when unset.
  std::function<void(std::size_t, MeshOutput&)> other_output;

  // Every device must join before connect_all, because each map sent there lists the members
  // joined so far.
  void join(const TestDevice& dev, MeshRuntime& rt, MeshDevice* engine) {
    clients.push_back({&dev, &rt, engine});
    members.push_back(dev.as_member());
  }

  // Challenge, hello, welcome and map for every client, then notes until
  // nothing moves.
  void connect_all(std::int64_t now_ms) {
    // Each client gets a fresh worker key pair and nonce. Outputs drained here are discarded
    // except for the checked hello.
    for (auto& c : clients) {
      auto [worker_secret, worker_pk] = x25519_pair();
      ChallengeNonce nonce;
      randombytes_buf(nonce.bytes.data(), nonce.size);
      c.rt->handle_input(rtjson::SocketOpened{}, now_ms, c.engine);
      c.rt->handle_input(frame(server::Challenge{nonce, worker_pk}), now_ms, c.engine);
      while (auto o = c.rt->pop_output()) {
        auto* send = std::get_if<out::Send>(&*o);
        if (!send) continue;
        if (auto* hello = std::get_if<client::Hello>(&send->msg)) {
          // The server's side of the proof: its worker secret with the
          // device's note key from the credential.
          auto expect = mesh_proof(worker_secret, c.dev->note_public, nonce, hello->credential);
          // hello_ok is true only if the proof could be computed and matches the sent proof byte
          // for byte.
          c.hello_ok = expect && std::equal(expect->begin(), expect->end(), hello->proof.bytes.begin());
        }
      }
    }
    // Welcomes and maps go out only after every client has been challenged. Each runtime learns
    // its own identity before it sees the map.
    for (auto& c : clients) {
      server::Welcome w{You{c.dev->id, AdmitState::admitted, c.dev->addr4, *MeshLabel::make("home42"),
                            *DnsLabel::make("home")},
                        meets,
                        ticket ? ticket(*c.dev, now_ms) : std::nullopt,
                        now_ms / 1000 + server_offset,
                        {}};
      c.rt->handle_input(frame(w), now_ms, c.engine);
      MeshMap map = map_of(generation, members);
      map.direct = direct;
      c.rt->handle_input(frame(std::move(map)), now_ms, c.engine);
    }
    // Delivers the notes that handling the maps has queued.
    pump(now_ms);
  }

  // Every client is told that every member, itself included, is online. Three clients receive nine
  // presence frames in total.
  void everyone_online(std::int64_t now_ms) {
    for (auto& c : clients)
      for (const auto& m : members)
        c.rt->handle_input(frame(Presence{m.member_id, true, std::nullopt, std::nullopt, false}), now_ms, c.engine);
  }

  // Carries every queued note to its recipient; returns how many moved.
  int pump(std::int64_t now_ms) {
    // Full passes repeat until one pass moves nothing, because a delivered note can make its
    // recipient queue replies. Sends other than notes are dropped. Notes addressed to an id with
    // no client are neither delivered nor counted.
    int moved = 0;
    for (bool again = true; again;) {
      again = false;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        auto& c = clients[i];
        while (auto o = c.rt->pop_output()) {
          auto* send = std::get_if<out::Send>(&*o);
          if (!send) {
            if (other_output) other_output(i, *o);
            continue;
          }
          const std::vector<client::NoteOut>* notes = nullptr;
          bool live = false;
          if (auto* n = std::get_if<client::Notes>(&send->msg)) notes = &n->notes;
          if (auto* n = std::get_if<client::NotesLive>(&send->msg)) {
            notes = &n->notes;
            live = true;
          }
          if (!notes) continue;
          for (const auto& note : *notes)
            for (auto& to : clients)
              if (to.dev->id == note.to) {
                // The sender is the originating client's id, and the live flag is copied from
                // whether the send was NotesLive.
                to.rt->handle_input(frame(server::NotesForYou{c.dev->id, note.box, live}), now_ms, to.engine);
                ++moved;
                again = true;
              }
        }
      }
    }
    return moved;
  }
};

}  // namespace qorv::mesh::test
