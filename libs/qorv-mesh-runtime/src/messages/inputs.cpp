#include "qorv-mesh-runtime/messages/inputs.hpp"

#include <array>

#include "messages/reader.hpp"

namespace qorv::mesh {

namespace {

using detail::Rec;
using namespace read;

constexpr std::array<std::string_view, 10> kInputTags = {
    "socket_frame",    "socket_closed",  "tick",       "network_change", "set_active_exit",
    "disco_endpoint",  "meet_bound",     "approve_member", "refuse_member", "remove_member"};

constexpr std::array<std::string_view, 14> kRuntimeTags = {
    "socket_opened", "meet_opened", "meet_closed", "resolved",    "local_addrs",  "fleet_session",  "fleet_session_none",
    "select_own",    "select_shared", "use_fleet", "mesh_off",    "exit_verdict", "exit_state",     "dns_host_answer"};

std::span<const std::string_view> input_fields(std::size_t kind) {
  static constexpr std::string_view frame[] = {"frame"};
  static constexpr std::string_view member[] = {"member"};
  static constexpr std::string_view disco[] = {"note_pk", "addr"};
  static constexpr std::string_view bound[] = {"member", "port"};
  switch (kind) {
    case 0: return frame;
    case 4: case 7: case 8: case 9: return member;
    case 5: return disco;
    case 6: return bound;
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
    case 1: case 2: return conn;
    case 3: return resolved;
    case 4: return addrs;
    case 5: return fleet;
    case 7: return member;
    case 8: return grant;
    case 11: return code;
    case 12: return exit_state;
    case 13: return dns;
    default: return {};
  }
}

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
  Rec r(&tagged.fields());
  switch (tagged.index) {
    case 0: {
      MESH_LET(frame, r.req("frame", frame_reader));
      return Input(input::SocketFrame{std::move(frame)});
    }
    case 1: return Input(input::SocketClosed{});
    case 2: return Input(input::Tick{});
    case 3: return Input(input::NetworkChange{});
    case 4: {
      MESH_LET(m, r.opt("member", member_id));
      return Input(input::SetActiveExit{m});
    }
    case 5: {
      MESH_LET(note_pk, r.req("note_pk", key32));
      MESH_LET(addr, r.opt("addr", socket_addr));
      return Input(input::DiscoEndpoint{note_pk, addr});
    }
    case 6: {
      MESH_LET(m, r.req("member", member_id));
      MESH_LET(port, r.req("port", u16));
      return Input(input::MeetBound{m, port});
    }
    case 7: return decision<input::ApproveMember>(r);
    case 8: return decision<input::RefuseMember>(r);
    default: return decision<input::RemoveMember>(r);
  }
}

Decoded<RuntimeJson> read_runtime_json(const Json& value) {
  MESH_LET(tagged, detail::read_tagged(value, "k", kRuntimeTags, runtime_fields));
  Rec r(&tagged.fields());
  switch (tagged.index) {
    case 0: return RuntimeJson(rtjson::SocketOpened{});
    case 1: {
      MESH_LET(conn, r.req("conn", u32));
      return RuntimeJson(rtjson::MeetOpened{conn});
    }
    case 2: {
      MESH_LET(conn, r.req("conn", u32));
      return RuntimeJson(rtjson::MeetClosed{conn});
    }
    case 3: {
      MESH_LET(host, r.req("host_id", text<HostId>));
      MESH_LET(addrs, r.req("addrs", ip_list));
      return RuntimeJson(rtjson::Resolved{std::move(host), std::move(addrs)});
    }
    case 4: {
      MESH_LET(addrs, r.req("addrs", ip_list));
      return RuntimeJson(rtjson::LocalAddrs{std::move(addrs)});
    }
    case 5: {
      MESH_LET(v4, r.opt("inner_v4", ipv4));
      MESH_LET(v6, r.opt("inner_v6", ipv6));
      MESH_LET(dns, r.dflt("dns", ip_list, std::vector<IpAddr>{}));
      return RuntimeJson(rtjson::FleetSession{v4, v6, std::move(dns)});
    }
    case 6: return RuntimeJson(rtjson::FleetSessionNone{});
    case 7: {
      MESH_LET(m, r.req("member", member_id));
      return RuntimeJson(rtjson::SelectOwn{m});
    }
    case 8: {
      MESH_LET(gid, r.req("grant_id", grant_id));
      return RuntimeJson(rtjson::SelectShared{gid});
    }
    case 9: return RuntimeJson(rtjson::UseFleet{});
    case 10: return RuntimeJson(rtjson::MeshOff{});
    case 11: {
      MESH_LET(code, r.opt("code", [](const Json& v) { return string(v); }));
      return RuntimeJson(rtjson::ExitVerdict{std::move(code)});
    }
    case 12: {
      MESH_LET(on, r.req("on", boolean));
      MESH_LET(paused, r.dflt("paused", boolean, false));
      return RuntimeJson(rtjson::ExitState{on, paused});
    }
    default: {
      MESH_LET(id, r.req("id", u32));
      MESH_LET(answer, r.req("answer", [](const Json& v) { return string(v); }));
      return RuntimeJson(rtjson::DnsHostAnswer{id, std::move(answer)});
    }
  }
}

std::uint8_t runtime_input_kind(const RuntimeJson& value) {
  // Runtime input kind numbers, in RuntimeJson order.
  static constexpr std::array<std::uint8_t, 14> kinds = {1, 4, 5, 6, 7, 13, 14, 0, 8, 9, 10, 11, 12, 15};
  return kinds[value.index()];
}

Input select_own_as_input(const rtjson::SelectOwn& value) { return Input(input::SetActiveExit{value.member}); }

bool exit_verdict_flag(const rtjson::ExitVerdict& value) { return !value.code.has_value(); }

std::optional<Bytes> dns_host_answer_bytes(const rtjson::DnsHostAnswer& value) {
  return core::base64_decode(value.answer);
}

}  // namespace qorv::mesh
