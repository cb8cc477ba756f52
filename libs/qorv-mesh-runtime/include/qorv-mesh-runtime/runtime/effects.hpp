// What the mesh runtime is made with, what the controller steps it with,
// what it hands back, and the queue a step collects its effects in before
// it carries them out.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-core/secret.hpp"
#include "qorv-mesh-runtime/messages/client.hpp"
#include "qorv-mesh-runtime/messages/inputs.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "qorv-mesh-runtime/messages/server.hpp"
#include "qorv-mesh-runtime/runtime/device.hpp"
#include "qorv-mesh-runtime/runtime/notice_board.hpp"
#include "qorv-mesh-runtime/runtime/peer_config.hpp"
#include "qorv-proto/mesh.hpp"

namespace qorv::mesh {

// What the runtime is created with; it does not change afterwards.
struct MeshConfig {
  core::Secret32 mesh_secret;  // the engine's mesh identity
  Key mesh_public;
  core::Secret32 note_secret;  // opens boxes and answers the challenge
  Key note_public;
  CredentialBytes credential;  // the device's own, as "mesh.credential" holds it
  Bytes32 issuer_key{};        // signs every member credential
  std::string sync_url;
  PqPskMode pq_default = PqPskMode::respond;
  bool lan_candidates_off = false;
  std::string dns_zone;  // the mesh name zone, without a leading dot
  bool mesh_dns = true;
};

// The credential issuer key this build was configured with; the mesh slot
// puts it into MeshConfig. None when the configured text does not decode.
std::optional<Bytes32> built_in_issuer_key();

// ---------------------------------------------------------------------------
// Inputs

namespace in {
struct Send {
  ClientMsg msg;
};
struct SendLabeled {
  std::optional<std::string> label;
  ClientMsg msg;
  std::optional<std::uint32_t> re;
};
struct ExitVerdict {
  bool no_code;
};
struct DnsHostAnswer {
  std::uint32_t id;
  Bytes answer;
};
}  // namespace in

// The sixteen input kinds; the variant index is the kind number.
using MeshInput = std::variant<Input, rtjson::SocketOpened, in::Send, in::SendLabeled, rtjson::MeetOpened,
                               rtjson::MeetClosed, rtjson::Resolved, rtjson::LocalAddrs, rtjson::SelectShared,
                               rtjson::UseFleet, rtjson::MeshOff, in::ExitVerdict, rtjson::ExitState,
                               rtjson::FleetSession, rtjson::FleetSessionNone, in::DnsHostAnswer>;

// The input a RuntimeJson value stands for; none when a DNS answer is not
// base64.
std::optional<MeshInput> mesh_input_of(const RuntimeJson& value);

// ---------------------------------------------------------------------------
// Effects (internal) and outputs

namespace out {
struct Send {
  ClientMsg msg;
  std::optional<std::uint32_t> re;
};
struct Reply {
  ServerFrame frame;  // invite, ok or error, with the frame's re
};
struct Resync {};
struct MeetOpen {
  std::uint32_t conn;
  HostId host_id;
  WssUrl direct_url;
  WssUrl meet_cdn_url;
};
struct MeetClose {
  std::uint32_t conn;
};
struct Resolve {
  std::string host_name;
  HostId host_id;
};
// Where the host's traffic goes while these settings hold.
enum class HostMode : std::uint8_t {
  fleet_session,  // the VPN session carries it; the mesh only adds its peers
  mesh_exit,      // a mesh exit is the default route
  mesh_only,      // no VPN session: the mesh alone, with its own DNS
};
struct HostSettings {
  HostMode mode = HostMode::fleet_session;
  std::optional<MeshAddr> addr4;
  std::optional<IpAddr> addr6;
  std::vector<IpAddr> dns_servers;
  std::vector<std::string> routing_domains;
  std::optional<std::string> search;
  bool operator==(const HostSettings&) const = default;
};
struct NoticeOut {
  Notice notice;
};
struct SnapshotMember {
  MemberId member_id;
  std::string name;
  bool online = false;
  bool exit_on = false;
  std::string dns_name;
  std::optional<std::string> exit_paused;  // why its exit is paused: the code it reported
  std::uint16_t using_now = 0;             // devices using its exit, as it reported
};
struct ViewSnapshot {
  std::vector<SnapshotMember> members;
  std::optional<MemberId> active_exit;
  std::optional<std::int64_t> data_cap_until;  // "cp.data_cap_reached" for the month
  bool sharing = false;                        // the sync server lets this account share exits
};
struct Stopped {};
struct DnsQuery {
  std::uint32_t id;
  Bytes query;
};
}  // namespace out

using MeshOutput = std::variant<out::Send, out::Reply, out::Resync, out::MeetOpen, out::MeetClose, out::Resolve,
                                out::HostSettings, out::NoticeOut, out::ViewSnapshot, out::Stopped, out::DnsQuery>;

namespace fx {
struct EngineText {
  std::string text;
};
struct DiscoAdd {
  Key note_pk;
};
struct DiscoRemove {
  Key note_pk;
};
struct Candidates {
  Key note_pk;
  std::vector<SocketAddr> addrs;
};
struct HomeMeet {
  MemberId member;
  MeetHost host;
};
struct Unused {};
struct PeerMode {
  Key key;
  MeshScope mode;
};
struct PeerRemoved {
  Key key;
};
struct WakeRequest {
  Key key;
  MeetHost host;
};
struct TicketFx {
  MeetTicket ticket;
};
struct Stop {};
}  // namespace fx

// The fifteen effect kinds; the variant index is the kind number.
using MeshEffect = std::variant<out::Send, out::Reply, out::Resync, fx::EngineText, fx::DiscoAdd, fx::DiscoRemove,
                                fx::Candidates, fx::HomeMeet, fx::Unused, fx::PeerMode, fx::PeerRemoved, out::NoticeOut,
                                fx::WakeRequest, fx::TicketFx, fx::Stop>;

// The effects a step queues, carried out by the drive step, and the outputs
// it leaves for the controller.
class EffectQueue {
 public:
  void effect(MeshEffect e) { effects_.push_back(std::move(e)); }
  void output(MeshOutput o) { outputs_.push_back(std::move(o)); }
  // Queues an engine text, or says that the renderer refused one.
  void engine_text(std::optional<std::string> text);

  std::optional<MeshOutput> pop_output();
  bool has_outputs() const { return !outputs_.empty(); }
  // Takes every engine text out of the effect queue, in queue order, and
  // leaves the other effects in theirs.
  std::vector<std::string> take_engine_config_lines();
  std::deque<MeshEffect>& effects() { return effects_; }
  const std::deque<MeshEffect>& effects() const { return effects_; }

 private:
  std::deque<MeshEffect> effects_;
  std::deque<MeshOutput> outputs_;
};

// Queues a notice the board lets through.
void raise_notice(NoticeBoard& board, EffectQueue& queue, std::int64_t now_secs, Notice n);

}  // namespace qorv::mesh
