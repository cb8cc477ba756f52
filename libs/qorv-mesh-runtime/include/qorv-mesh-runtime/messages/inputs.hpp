// The JSON forms of the mesh runtime's inputs: `Input` (the runtime's own
// events) and `RuntimeJson` (events of the daemon's side), both tagged by
// the key "k". There are no writers: the daemon builds these values field by
// field and reads them back here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-mesh-runtime/messages/fields.hpp"
#include "qorv-mesh-runtime/messages/server.hpp"

namespace qorv::mesh {

namespace input {
struct SocketFrame {
  ServerFrame frame;
  bool operator==(const SocketFrame&) const = default;
};
struct SocketClosed {
  bool operator==(const SocketClosed&) const = default;
};
struct Tick {
  bool operator==(const Tick&) const = default;
};
struct NetworkChange {
  bool operator==(const NetworkChange&) const = default;
};
struct SetActiveExit {
  std::optional<MemberId> member;
  bool operator==(const SetActiveExit&) const = default;
};
struct DiscoEndpoint {
  Key note_pk;
  std::optional<SocketAddr> addr;
  bool operator==(const DiscoEndpoint&) const = default;
};
struct MeetBound {
  MemberId member;
  std::uint16_t port;  // 0 is accepted
  bool operator==(const MeetBound&) const = default;
};
template <MemberAction Action>
struct MemberDecision {
  MemberId member;
  bool operator==(const MemberDecision&) const = default;
};
using ApproveMember = MemberDecision<MemberAction::approve>;
using RefuseMember = MemberDecision<MemberAction::refuse>;
using RemoveMember = MemberDecision<MemberAction::remove>;
}  // namespace input

using Input = std::variant<input::SocketFrame, input::SocketClosed, input::Tick, input::NetworkChange,
                           input::SetActiveExit, input::DiscoEndpoint, input::MeetBound, input::ApproveMember,
                           input::RefuseMember, input::RemoveMember>;

namespace rtjson {
struct SocketOpened {
  bool operator==(const SocketOpened&) const = default;
};
enum class MeetConnEvent : std::uint8_t { opened, closed };
template <MeetConnEvent Event>
struct MeetConn {
  std::uint32_t conn;
  bool operator==(const MeetConn&) const = default;
};
using MeetOpened = MeetConn<MeetConnEvent::opened>;
using MeetClosed = MeetConn<MeetConnEvent::closed>;
struct Resolved {
  HostId host_id;
  std::vector<IpAddr> addrs;
  bool operator==(const Resolved&) const = default;
};
struct LocalAddrs {
  std::vector<IpAddr> addrs;
  bool operator==(const LocalAddrs&) const = default;
};
struct FleetSession {
  std::optional<IpAddr> inner_v4;
  std::optional<IpAddr> inner_v6;
  std::vector<IpAddr> dns;
  bool operator==(const FleetSession&) const = default;
};
struct FleetSessionNone {
  bool operator==(const FleetSessionNone&) const = default;
};
struct SelectOwn {
  MemberId member;
  bool operator==(const SelectOwn&) const = default;
};
struct SelectShared {
  GrantId grant_id;
  bool operator==(const SelectShared&) const = default;
};
struct UseFleet {
  bool operator==(const UseFleet&) const = default;
};
struct MeshOff {
  bool operator==(const MeshOff&) const = default;
};
struct ExitVerdict {
  std::optional<std::string> code;  // not checked
  bool operator==(const ExitVerdict&) const = default;
};
struct ExitState {
  bool on;
  bool paused = false;
  bool operator==(const ExitState&) const = default;
};
struct DnsHostAnswer {
  std::uint32_t id;
  std::string answer;  // standard base64, decoded when mapped
  bool operator==(const DnsHostAnswer&) const = default;
};
}  // namespace rtjson

using RuntimeJson =
    std::variant<rtjson::SocketOpened, rtjson::MeetOpened, rtjson::MeetClosed, rtjson::Resolved, rtjson::LocalAddrs,
                 rtjson::FleetSession, rtjson::FleetSessionNone, rtjson::SelectOwn, rtjson::SelectShared,
                 rtjson::UseFleet, rtjson::MeshOff, rtjson::ExitVerdict, rtjson::ExitState, rtjson::DnsHostAnswer>;

Decoded<Input> read_mesh_input(const Json& value);
Decoded<RuntimeJson> read_runtime_json(const Json& value);

// How a RuntimeJson value maps onto the runtime's inputs (mesh_input_of):
// select_own becomes an `Input` of set_active_exit.
Input select_own_as_input(const rtjson::SelectOwn& value);
// The flag an exit verdict carries: true when no failure code was given.
bool exit_verdict_flag(const rtjson::ExitVerdict& value);
// The bytes of a DNS answer; none refuses the whole input.
std::optional<Bytes> dns_host_answer_bytes(const rtjson::DnsHostAnswer& value);

}  // namespace qorv::mesh
