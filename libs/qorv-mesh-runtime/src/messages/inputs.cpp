/*
 * Decodes two JSON command unions, mesh inputs and runtime reports, each selected by the tag key
 * "k". Each tag table lists tags in the order of the matching variant's alternatives, so the index
 * from `read_tagged` doubles as the alternative's index. The field tables name each kind's fields
 * in order for the array form. A `Rec` over the resulting fields then reads each alternative's
 * members with required, optional or defaulted getters. Three small helpers convert or inspect
 * decoded values afterward.
 */
#include "qorv-mesh-runtime/messages/inputs.hpp"

#include <array>

#include "messages/reader.hpp"

namespace qorv::mesh {

namespace {

using detail::Rec;
using namespace read;

// Must list tags in the order of Input's alternatives; the static_assert below checks only that
// the counts match.
constexpr std::array<std::string_view, 10> kInputTags = {
    "socket_frame",    "socket_closed",  "tick",       "network_change", "set_active_exit",
    "disco_endpoint",  "meet_bound",     "approve_member", "refuse_member", "remove_member"};

constexpr std::array<std::string_view, 14> kRuntimeTags = {
    "socket_opened", "meet_opened", "meet_closed", "resolved",    "local_addrs",  "fleet_session",  "fleet_session_none",
    "select_own",    "select_shared", "use_fleet", "mesh_off",    "exit_verdict", "exit_state",     "dns_host_answer"};

// Case labels use these indices, so reordering the variant moves both the labels and the expected
// tag order.
template <typename T>
constexpr std::size_t input_kind = detail::variant_index_v<T, Input>;
template <typename T>
constexpr std::size_t runtime_kind = detail::variant_index_v<T, RuntimeJson>;
static_assert(kInputTags.size() == std::variant_size_v<Input>);
static_assert(kRuntimeTags.size() == std::variant_size_v<RuntimeJson>);

// Kinds that have no fields return an empty span, and `read_tagged` then does not check the length
// of their array form.
std::span<const std::string_view> input_fields(std::size_t kind) {
  static constexpr std::string_view frame[] = {"frame"};
  static constexpr std::string_view member[] = {"member"};
  static constexpr std::string_view disco[] = {"note_pk", "addr"};
  static constexpr std::string_view bound[] = {"member", "port"};
  switch (kind) {
    case input_kind<input::SocketFrame>: return frame;
    case input_kind<input::SetActiveExit>:
    case input_kind<input::ApproveMember>:
    case input_kind<input::RefuseMember>:
    case input_kind<input::RemoveMember>: return member;
    case input_kind<input::DiscoEndpoint>: return disco;
    case input_kind<input::MeetBound>: return bound;
    default: return {};
  }
}

std::span<const std::string_view> runtime_fields(std::size_t kind) {
  static constexpr std::string_view conn[] = {"conn"};
  static constexpr std::string_view resolved[] = {"host_id", "addrs"};
  static constexpr std::string_view addrs[] = {"addrs"};
  static constexpr std::string_view fleet[] = {"inner_v4", "inner_v6", "dns"};
  static constexpr std::string_view member[] = {"member"};
  static constexpr std::string_view grant[] = {"grant_id"};
  static constexpr std::string_view code[] = {"code"};
  static constexpr std::string_view exit_state[] = {"on", "paused"};
  static constexpr std::string_view dns[] = {"id", "answer"};
  switch (kind) {
    case runtime_kind<rtjson::MeetOpened>:
    case runtime_kind<rtjson::MeetClosed>: return conn;
    case runtime_kind<rtjson::Resolved>: return resolved;
    case runtime_kind<rtjson::LocalAddrs>: return addrs;
    case runtime_kind<rtjson::FleetSession>: return fleet;
    case runtime_kind<rtjson::SelectOwn>: return member;
    case runtime_kind<rtjson::SelectShared>: return grant;
    case runtime_kind<rtjson::ExitVerdict>: return code;
    case runtime_kind<rtjson::ExitState>: return exit_state;
    case runtime_kind<rtjson::DnsHostAnswer>: return dns;
    default: return {};
  }
}

// A list with no entry limit, unlike the address lists in fields.cpp.
auto ip_list = [](const Json& v) { return detail::list(v, ip); };

Decoded<ServerFrame> frame_reader(const Json& v) { return decode_server_frame_value(v); }

template <typename M>
Decoded<Input> decision(const Rec& r) {
  MESH_LET(m, r.req("member", member_id));
  return Input(M{m});
}

}  // namespace

Decoded<Input> read_mesh_input(const Json& value) {
  MESH_LET(tagged, detail::read_tagged(value, "k", kInputTags, input_fields));
  // `tagged` owns the positional object, so it must stay alive while `r` is used.
  Rec r(&tagged.fields());
  switch (tagged.index) {
    case input_kind<input::SocketFrame>: {
      MESH_LET(frame, r.req("frame", frame_reader));
      return Input(input::SocketFrame{std::move(frame)});
    }
    case input_kind<input::SocketClosed>: return Input(input::SocketClosed{});
    case input_kind<input::Tick>: return Input(input::Tick{});
    case input_kind<input::NetworkChange>: return Input(input::NetworkChange{});
    case input_kind<input::SetActiveExit>: {
      // An absent or null member yields SetActiveExit with no member.
      MESH_LET(m, r.opt("member", member_id));
      return Input(input::SetActiveExit{m});
    }
    case input_kind<input::DiscoEndpoint>: {
      MESH_LET(note_pk, r.req("note_pk", key32));
      MESH_LET(addr, r.opt("addr", socket_addr));
      return Input(input::DiscoEndpoint{note_pk, addr});
    }
    case input_kind<input::MeetBound>: {
      MESH_LET(m, r.req("member", member_id));
      // Read as a plain u16, so 0 is accepted here, unlike `read::port`.
      MESH_LET(port, r.req("port", u16));
      return Input(input::MeetBound{m, port});
    }
    case input_kind<input::ApproveMember>: return decision<input::ApproveMember>(r);
    case input_kind<input::RefuseMember>: return decision<input::RefuseMember>(r);
    // `read_tagged` only returns indices of listed tags, so the one index left over here is
    // RemoveMember.
    default: return decision<input::RemoveMember>(r);
  }
}

Decoded<RuntimeJson> read_runtime_json(const Json& value) {
  MESH_LET(tagged, detail::read_tagged(value, "k", kRuntimeTags, runtime_fields));
  Rec r(&tagged.fields());
  switch (tagged.index) {
    case runtime_kind<rtjson::SocketOpened>: return RuntimeJson(rtjson::SocketOpened{});
    case runtime_kind<rtjson::MeetOpened>: {
      MESH_LET(conn, r.req("conn", u32));
      return RuntimeJson(rtjson::MeetOpened{conn});
    }
    case runtime_kind<rtjson::MeetClosed>: {
      MESH_LET(conn, r.req("conn", u32));
      return RuntimeJson(rtjson::MeetClosed{conn});
    }
    case runtime_kind<rtjson::Resolved>: {
      MESH_LET(host, r.req("host_id", text<HostId>));
      MESH_LET(addrs, r.req("addrs", ip_list));
      return RuntimeJson(rtjson::Resolved{std::move(host), std::move(addrs)});
    }
    case runtime_kind<rtjson::LocalAddrs>: {
      MESH_LET(addrs, r.req("addrs", ip_list));
      return RuntimeJson(rtjson::LocalAddrs{std::move(addrs)});
    }
    case runtime_kind<rtjson::FleetSession>: {
      MESH_LET(v4, r.opt("inner_v4", ipv4));
      MESH_LET(v6, r.opt("inner_v6", ipv6));
      // Absent gives an empty list, but an explicit null is refused as the wrong type.
      MESH_LET(dns, r.dflt("dns", ip_list, std::vector<IpAddr>{}));
      return RuntimeJson(rtjson::FleetSession{v4, v6, std::move(dns)});
    }
    case runtime_kind<rtjson::FleetSessionNone>: return RuntimeJson(rtjson::FleetSessionNone{});
    case runtime_kind<rtjson::SelectOwn>: {
      MESH_LET(m, r.req("member", member_id));
      return RuntimeJson(rtjson::SelectOwn{m});
    }
    case runtime_kind<rtjson::SelectShared>: {
      MESH_LET(gid, r.req("grant_id", grant_id));
      return RuntimeJson(rtjson::SelectShared{gid});
    }
    case runtime_kind<rtjson::UseFleet>: return RuntimeJson(rtjson::UseFleet{});
    case runtime_kind<rtjson::MeshOff>: return RuntimeJson(rtjson::MeshOff{});
    case runtime_kind<rtjson::ExitVerdict>: {
      // Any string is accepted; the reason-code rule is not applied here.
      MESH_LET(code, r.opt("code", [](const Json& v) { return string(v); }));
      return RuntimeJson(rtjson::ExitVerdict{std::move(code)});
    }
    case runtime_kind<rtjson::ExitState>: {
      MESH_LET(on, r.req("on", boolean));
      // Absent means not paused; null is refused.
      MESH_LET(paused, r.dflt("paused", boolean, false));
      return RuntimeJson(rtjson::ExitState{on, paused});
    }
    // The index left over here is DnsHostAnswer; `answer` stays as text until
    // `dns_host_answer_bytes` decodes it.
    default: {
      MESH_LET(id, r.req("id", u32));
      MESH_LET(answer, r.req("answer", [](const Json& v) { return string(v); }));
      return RuntimeJson(rtjson::DnsHostAnswer{id, std::move(answer)});
    }
  }
}

// Maps the runtime's own-member choice onto the same input as an explicit exit selection, always
// with a member set.
Input select_own_as_input(const rtjson::SelectOwn& value) { return Input(input::SetActiveExit{value.member}); }

// True only when no code was given.
bool exit_verdict_flag(const rtjson::ExitVerdict& value) { return !value.code.has_value(); }

std::optional<Bytes> dns_host_answer_bytes(const rtjson::DnsHostAnswer& value) {
  // Standard base64; text that fails to decode yields no bytes.
  return core::base64_decode(value.answer);
}

}  // namespace qorv::mesh
