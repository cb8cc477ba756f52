/*
 * Adapts the runtime's discovery interface to the disco engine reached through a DiscoHook. Each
 * call does its work inside hook_->with_engine and hands any resulting datagrams or events to
 * hook_->post. Peers are keyed by their note public key; adding one installs a pair key derived
 * from this side's note secret and public key. take_events turns the engine's events into the
 * runtime's DiscoveryEvent types, and take_echo turns echo replies; entries whose address
 * message_addr cannot convert are dropped.
 */
#include "qorv-mesh-runtime/runtime/discovery.hpp"

#include "quorvane-log/log.hpp"
#include "quorvane-meet/session.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kDiscoveryTarget = "qorv::net::link";

// Kinds order the candidates: a private address before a public one.
std::uint8_t kind_of(const disco::SocketAddress& a) {
  return disco::address_class(a.ip) == disco::AddressClass::private_net ? 1 : 2;
}

}  // namespace

// Keeps the note key pair for deriving each peer's pair key in add_peer.
EngineDiscovery::EngineDiscovery(const Bytes32& note_secret, const Key& note_public,
                                 std::shared_ptr<disco::DiscoHook> hook)
    : secret_(note_secret), public_(note_public), hook_(std::move(hook)) {}

// A peer the engine already knows returns at once, so its pair key is never replaced; a refused
// key is logged and still returns success, leaving the peer unknown to the engine.
std::expected<void, MeshError> EngineDiscovery::add_peer(const Key& note_pk) {
  const bool known = hook_->with_engine([&](disco::DiscoEngine& e) { return e.peer(note_pk.bytes) != nullptr; });
  if (known) return {};
  auto key = disco::pair_key(secret_, public_.bytes, note_pk.bytes);
  if (!key) {
    QORV_INFO(kDiscoveryTarget, "mesh: discovery refused a peer key");
    return {};
  }
  hook_->with_engine([&](disco::DiscoEngine& e) { e.add_peer(note_pk.bytes, *key); });
  return {};
}

// Always returns success.
std::expected<void, MeshError> EngineDiscovery::remove_peer(const Key& note_pk) {
  hook_->with_engine([&](disco::DiscoEngine& e) { e.remove_peer(note_pk.bytes); });
  return {};
}

std::expected<void, MeshError> EngineDiscovery::candidates(const Key& note_pk, const std::vector<SocketAddr>& addrs) {
  std::vector<disco::Endpoint> entries;
  for (const auto& a : addrs) entries.push_back({kind_of(a), a});
  const std::int64_t now = hook_->now();
  auto pings = hook_->with_engine([&](disco::DiscoEngine& e) {
    e.merge_candidates(note_pk.bytes, entries);
    return e.maybe_ping_round(note_pk.bytes, now, meet::day_of(now));
  });
  hook_->post(std::move(pings));
  return {};
}

void EngineDiscovery::traffic(const Key& note_pk, std::int64_t at_ms) {
  hook_->with_engine([&](disco::DiscoEngine& e) { e.note_traffic(note_pk.bytes, at_ms); });
}

// A datagram that came through the relay is handed to the engine with the peer's key as its source
// instead of an address.
void EngineDiscovery::relayed(const Key& note_pk, std::span<const std::uint8_t> datagram) {
  const std::int64_t now = hook_->now();
  auto events = hook_->with_engine([&](disco::DiscoEngine& e) {
    return e.handle_datagram(disco::Source{note_pk.bytes}, datagram, now, meet::day_of(now));
  });
  hook_->post(std::move(events));
}

void EngineDiscovery::set_echo_servers(const std::vector<SocketAddr>& servers) {
  hook_->set_echo_servers(servers);
}

std::vector<std::pair<SocketAddr, Bytes>> EngineDiscovery::take_echo() {
  std::vector<std::pair<SocketAddr, Bytes>> out;
  for (auto& [from, datagram] : hook_->take_echo())
    if (auto a = message_addr(from)) out.emplace_back(*a, std::move(datagram));
  return out;
}

std::optional<std::int64_t> EngineDiscovery::next_deadline(std::int64_t now_ms) {
  return hook_->with_engine([&](disco::DiscoEngine& e) { return e.next_deadline(now_ms); });
}

// Turning discovery on or off can itself produce events, which are posted like any others.
void EngineDiscovery::set_enabled(bool on) {
  auto events = hook_->with_engine([&](disco::DiscoEngine& e) { return e.set_enabled(on); });
  hook_->post(std::move(events));
}

void EngineDiscovery::set_own_endpoints(const std::vector<OwnEndpoint>& own) {
  std::vector<disco::Endpoint> entries;
  // Each CandidateKind is passed through as its numeric value.
  for (const auto& e : own) entries.push_back({static_cast<std::uint8_t>(e.kind), e.addr});
  hook_->with_engine([&](disco::DiscoEngine& e) { e.set_own_endpoints(std::move(entries)); });
}

// Only Send, SeenAs and PathChanged are carried over and any other kind is dropped; a Send
// addressed by key becomes SendRelayed, and one addressed by socket becomes a direct Send unless
// its address does not convert.
std::vector<DiscoveryEvent> EngineDiscovery::take_events() {
  std::vector<DiscoveryEvent> out;
  for (auto& e : hook_->take_events()) {
    if (auto* send = std::get_if<disco::event::Send>(&e)) {
      if (const auto* peer = std::get_if<disco::Key32>(&send->to)) {
        Key note_pk;
        note_pk.bytes = *peer;
        out.push_back(disco_event::SendRelayed{note_pk, std::move(send->datagram)});
      } else if (auto addr = message_addr(std::get<disco::SocketAddress>(send->to))) {
        out.push_back(disco_event::Send{*addr, std::move(send->datagram)});
      }
    } else if (auto* seen = std::get_if<disco::event::SeenAs>(&e)) {
      Key peer;
      peer.bytes = seen->peer;
      if (auto addr = message_addr(seen->addr)) out.push_back(disco_event::SeenAs{peer, *addr});
    } else if (auto* path = std::get_if<disco::event::PathChanged>(&e)) {
      Key peer;
      peer.bytes = path->peer;
      std::optional<SocketAddr> addr;
      // A PathChanged with no path, or with an address that does not convert, yields an Endpoint
      // with no address, which DiscoverySide::events treats as the direct path ending.
      if (path->path) addr = message_addr(path->path->addr);
      out.push_back(disco_event::Endpoint{peer, addr});
    }
  }
  return out;
}

}  // namespace qorv::mesh
