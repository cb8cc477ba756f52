// Sample values of every request, response and event variant, with optional
// members both present and absent. Shared by the round-trip tests and the
// mutation loop.
#pragma once

#include <vector>

#include "qorv-proto/wire.hpp"

namespace qorv::proto::samples {

// Every optional member of MeshView is filled. The first member view, grants_out and invites_out
// set all their optionals, while the second member and grants_in leave theirs empty, so both the
// present and the absent form round-trip. Responses and events share this value.
inline MeshView full_mesh_view() {
  MeshView v;
  v.phase = MeshPhase::admitted;
  v.limits = MeshLimits{2, true};
  v.members = {MeshMemberView{"AAAAAAAAAAA", "laptop", "computer", true, true, std::string("laptop.mesh"), "100.80.0.1",
                              true, MeshPath::direct, true, ReasonCode::CpExitOffline, 3, 1700000000},
               MeshMemberView{"BBBBBBBBBBB", "phone", "phone", false, false, std::nullopt, "100.80.0.2", false,
                              std::nullopt, false, std::nullopt, 0, 0}};
  v.pending = {MeshPendingView{"CCCCCCCCCCC", "tv", "tv"}};
  v.grants_out = {MeshGrantView{"GGGGGGGGGGGGGGGGGGGGGG", "AAAAAAAAAAA", std::string("friend"), GrantScope::device,
                                "active", 1800000000, 1700000000, 2, 1, std::string("for bob")}};
  v.grants_in = {MeshGrantView{"HHHHHHHHHHHHHHHHHHHHHH", "ZZZZZZZZZZZ", std::nullopt, GrantScope::exit, "pending",
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  // order and active_exit reuse ids from members, so the view is self-consistent.
  v.order = {"AAAAAAAAAAA", "BBBBBBBBBBB"};
  v.active_exit = "AAAAAAAAAAA";
  v.mode = MeshMode::exit;
  v.enabled = true;
  v.offered = true;
  v.sharing = true;
  v.invites_out = {MeshInviteView{"IIIIIIIIIIIIIIIIIIIIII", "AAAAAAAAAAA", GrantScope::exit, std::string("x"), 4, 10, 20}};
  v.relay_refused_until = 1234;
  v.exit_serve_failed = true;
  return v;
}

inline std::vector<MeshCommand> mesh_commands() {
  namespace mc = mesh_command;
  // Each command appears at least once, and those with optional data appear both empty and filled.
  // The second InviteCreate uses 65535, 255 and 4294967295, the tops of the unsigned 16-, 8- and
  // 32-bit ranges, and GrantExtend uses a negative value, so narrowing or sign changes fail the
  // round trip.
  return {
      mc::SetEnabled{true},
      mc::SetEnabled{false},
      mc::SelectOwn{"AAAAAAAAAAA"},
      mc::SelectShared{"GGGGGGGGGGGGGGGGGGGGGG"},
      mc::UseFleet{},
      mc::ApproveMember{"BBBBBBBBBBB"},
      mc::RefuseMember{"BBBBBBBBBBB"},
      mc::SetSelf{},
      mc::SetSelf{std::string("desk"), true, false},
      mc::Order{},
      mc::Order{{"AAAAAAAAAAA", "BBBBBBBBBBB"}},
      mc::InviteCreate{"AAAAAAAAAAA", GrantScope::exit, 7, 2, std::nullopt, std::nullopt},
      mc::InviteCreate{"AAAAAAAAAAA", GrantScope::device, 65535, 255, std::string("bob"), 4294967295u},
      mc::InviteAccept{},
      mc::InviteAccept{std::string("c2VjcmV0c2VjcmV0c2VjcmV0"), std::string("ABCD2345"), 9},
      mc::GrantApprove{"G1"},
      mc::InviteCancel{"G2"},
      mc::GrantRevoke{"G3"},
      mc::GrantLeave{"G4"},
      mc::GrantExtend{"G5", std::nullopt, std::nullopt},
      mc::GrantExtend{"G5", -5, 3},
      mc::StopSharing{"AAAAAAAAAAA"},
  };
}

// Every member differs from the default that Request.WrittenForms pins for TunnelSettings{}, so a
// reader that dropped any member would fail the round trip. The quoted network name exercises
// string escaping, and the second DNS entry is an IPv6 address.
inline TunnelSettings custom_settings() {
  TunnelSettings s;
  s.kill_switch = true;
  s.on_demand = OnDemand::untrusted_wifi;
  s.trusted_networks = {"home", "work \"5G\""};
  s.dns = DnsChoice::custom;
  s.custom_dns = {"9.9.9.9", "2620:fe::fe"};
  s.route_all_apps = true;
  s.allow_local_network = false;
  s.block_ipv6 = true;
  s.start_with_os = true;
  s.split_tunnel_exclude = {"10.0.0.0/8"};
  s.port_rotation = false;
  s.region = "BR";
  s.routing.network_aware = false;
  return s;
}

inline std::vector<Request> requests() {
  namespace rq = request;
  // Optional data appears both empty and set. Connect with an empty location checks that empty
  // text round-trips, and the second GetDevicesPage uses the largest u32 limit.
  std::vector<Request> out = {
      rq::GetStatus{},
      rq::Subscribe{},
      rq::Connect{"de", HopChoice::single},
      rq::Connect{"smart", HopChoice::three},
      rq::Connect{"", HopChoice::automatic},
      rq::Disconnect{},
      rq::GetCatalog{true},
      rq::GetSettings{},
      rq::SetSettings{TunnelSettings{}},
      rq::SetSettings{custom_settings()},
      rq::GetDiagnostics{},
      rq::DumpLog{},
      rq::CheckForUpdate{},
      rq::GetMe{},
      rq::GetDevices{},
      rq::GetDevicesPage{DevicesQuery{20, std::nullopt, std::nullopt, {}}},
      rq::GetDevicesPage{DevicesQuery{4294967295u, std::string("cur"), std::string("q"), {"linux", "ios"}}},
      rq::SubmitReport{"report text\nwith lines"},
      rq::GetAddresses{false},
      rq::AskTurn{"{\"a\":1}"},
      rq::AskConfirm{"b"},
      rq::GetAskDiag{"1.0", "Linux 6.1"},
      rq::RequestRecheck{},
      rq::MintSupportCode{},
      rq::GetMesh{},
      rq::CreateAccount{},
      rq::Link{"1234567890123456"},
      rq::PairMint{},
      rq::PairClaim{"PAIR-CODE"},
      rq::RevealAccountNumber{},
      rq::Unlink{},
      rq::DeleteAccount{},
      rq::RemoveDevice{"d1", std::nullopt},
      rq::RemoveDevice{"d1", std::string("1234567890123456")},
      rq::PrepareNumberChange{},
      rq::CommitNumberChange{"typed text"},
      rq::SaveCurrentNumber{"1234567890123456"},
      rq::RenameDevice{"d1", "new name"},
  };
  // One Mesh request is added per command, which is what lets the owner-gate test see every
  // command tag.
  for (auto& c : mesh_commands()) out.push_back(rq::Mesh{c});
  return out;
}

// Sets every Status member, including the nested Truth and Proof, to a non-default value. Status{}
// in responses() covers the defaults.
inline Status full_status() {
  Status s;
  s.state = SessionPhase::with_code(SessionPhase::Kind::Degraded, ReasonCode::NetMtuBlackhole);
  s.exit_city = "Berlin";
  s.uptime_secs = 3600;
  s.verdict = ReasonCode::NetDegraded;
  s.service_commit = "abc1234";
  s.access = AccessKind::relay;
  s.location = "de";
  s.switching_from = "fr";
  s.pq_state = PqState::on;
  s.mtu = 1380;
  s.mtu_applied = true;
  s.route = RouteKind::two;
  s.live_remote_port = 51820;
  s.truth = Truth{TruthHeadline::protected_, TruthCaption::checking_both_ways,
                  Proof{ProofPhase::proven, 3, 3, 250u, true, true}, ReasonCode::NetWorking, true, true};
  s.carrier_edge = "edge";
  s.retrying = true;
  s.chosen_location = "de-ber";
  s.smart = true;
  s.via = {RouteVia{"de", "Berlin"}, RouteVia{"nl", "Amsterdam"}};
  s.route_reason = "reach";
  s.better = RouteBetter{"nl", 255};
  return s;
}

// The second QuotaWindow holds -1 values, so negative numbers in quota windows must round-trip
// too.
inline MeSnapshot full_me() {
  MeSnapshot m;
  m.checked_at = 1700000000;
  m.max_hops = 2;
  m.ticket_ttl = 3600;
  m.tickets_per_day = 24;
  m.tickets_held = 3;
  m.next_ticket_at = 1700000100;
  m.account = AccountLink{true, std::string("ab12"), true, true};
  m.quota = {QuotaWindow{"day", 100, 50, 10, 40}, QuotaWindow{"month", -1, 0, 0, -1}};
  m.quota_resets_at = 1700086400;
  m.session_bytes = 12345;
  m.blocked = "suspended";
  m.carrier = BackupRoute{"active", 1000, 10, 1700086400, true};
  m.number_changed_at = 1600000000;
  return m;
}

inline std::vector<Response> responses() {
  namespace rs = response;
  namespace nc = number_change;
  // bare leaves all four optionals empty and full sets them, including the nested DeviceMesh.
  AccountDevice bare{"d1", "laptop", "linux", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt};
  AccountDevice full{"d2", "phone", "ios", 19000, false, 1600000000, 1600000001,
                     DeviceMesh{DeviceMeshState::Pending, std::string("p"), std::string("100.80.0.3"), true}};
  // addr_min and addr_full between them use each PublicProbe constructor (checking, none with a
  // reason, found and failed), with every optional member left empty in one and set in the other.
  DeviceAddresses addr_min{NetworkKind::None, {}, {}, std::nullopt, std::nullopt,
                           PublicProbe::checking(), PublicProbe::none(ProbeNoneReason::TunnelHasNone),
                           std::nullopt, std::nullopt, std::nullopt};
  DeviceAddresses addr_full{NetworkKind::Wifi, {"192.168.1.2"}, {"fe80::1"}, std::string("10.64.0.2"),
                            std::string("fd00::2"), PublicProbe::found("203.0.113.7"), PublicProbe::failed(),
                            1700000000u, std::string(64, 'a'), std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")};
  // Each Response variant appears at least once, and NumberChange appears once per outcome, with
  // Refused shown with and without retry_at.
  return {
      rs::Ok{},
      rs::Status{Status{}},
      rs::Status{full_status()},
      rs::Settings{TunnelSettings{}},
      rs::Settings{custom_settings()},
      rs::Catalog{"[]"},
      rs::Diagnostics{"c3RhdGU6IElkbGUK"},
      rs::Log{"line 1\nline 2\n"},
      rs::UpdateStatus{UpdateStatus(update_status::UpToDate{})},
      rs::UpdateStatus{UpdateStatus(update_status::Available{"2.0.1"})},
      rs::AccountNumber{"1234567890123456"},
      rs::PairCode{PairCode{"PAIR1234", 1700000000}},
      rs::Me{MeSnapshot{}},
      rs::Me{full_me()},
      rs::Devices{{}},
      rs::Devices{{bare, full}},
      rs::DevicesPage{DevicesPage{}},
      rs::DevicesPage{DevicesPage{{bare, full}, 40, std::string("next"), 2, 5, true}},
      rs::DeviceRemoval{DeviceRemoval{RemovalOutcome::Removed, 2, 5}},
      rs::DeviceRemoval{DeviceRemoval{RemovalOutcome::NotAvailable, 0, 0}},
      rs::SupportCode{"SUP-1", 1700000000},
      rs::SupportCodePending{"SUP-2", -1, true},
      rs::Error{ReasonCode::CpUnreachable},
      rs::Error{ReasonCode::NeReauthRequired},
      rs::Addresses{addr_min},
      rs::Addresses{addr_full},
      rs::Ask{65535, "{}"},
      rs::AskDiag{"{\"a\":1}"},
      rs::AskRefusedConnected{},
      rs::Mesh{MeshView{}},
      rs::Mesh{full_mesh_view()},
      rs::NumberChange{NumberChangeOutcome(nc::Prepared{NumberPrepared{std::string(32, 'f'), "ab12", 1700000000, 3}})},
      rs::NumberChange{NumberChangeOutcome(nc::Changed{"ab12", 3})},
      rs::NumberChange{NumberChangeOutcome(nc::Mismatch{})},
      rs::NumberChange{NumberChangeOutcome(nc::Saved{})},
      rs::NumberChange{NumberChangeOutcome(nc::Refused{NumberChangeRefusal::rotations, 1700000000})},
      rs::NumberChange{NumberChangeOutcome(nc::Refused{NumberChangeRefusal::cohort, std::nullopt})},
      rs::NumberChange{NumberChangeOutcome(nc::Unchanged{})},
      rs::NumberChange{NumberChangeOutcome(nc::ChangedElsewhere{})},
      rs::NumberChange{NumberChangeOutcome(nc::Undecided{})},
  };
}

inline std::vector<ServiceEvent> events() {
  namespace se = service_event;
  namespace me = mesh_event;
  std::vector<ServiceEvent> out;
  // Emits one State event per SessionPhase::Kind from 0 through Stopping. This assumes the kinds
  // are numbered contiguously from 0 with Stopping last.
  for (int k = 0; k <= static_cast<int>(SessionPhase::Kind::Stopping); ++k)
    out.push_back(se::State{SessionPhase::with_code(static_cast<SessionPhase::Kind>(k), ReasonCode::CpUnreachable)});
  out.push_back(se::Verdict{ReasonCode::NetWorking});
  out.push_back(se::Notice{ReasonCode::NeSessionEndsSoon});
  out.push_back(se::Allowance{Allowance{}});
  // The Allowance values are the largest u64 and a negative number, covering both ends of the
  // number range.
  out.push_back(se::Allowance{Allowance{18446744073709551615u, -5}});
  out.push_back(se::CatalogChanged{});
  out.push_back(se::Mesh{MeshEvent(me::View{MeshView{}})});
  out.push_back(se::Mesh{MeshEvent(me::View{full_mesh_view()})});
  out.push_back(se::Mesh{MeshEvent(me::Notice{})});
  // The Notice sets every optional member, while the one above leaves all of them empty.
  out.push_back(se::Mesh{MeshEvent(me::Notice{MeshNoticeKind::device_joined, std::string("a"), std::string("b"),
                                              std::string("c"), std::string("d"), std::string("e"), std::string("f"),
                                              true})});
  out.push_back(se::Mesh{MeshEvent(me::Refused{ReasonCode::CpInviteInvalid, std::nullopt, std::nullopt})});
  out.push_back(se::Mesh{MeshEvent(me::Refused{ReasonCode::CpShareLimit, std::string("full"), 7})});
  out.push_back(se::Mesh{MeshEvent(me::Invite{"G", "SECRETSECRET", "ABCD2345", 10, 20, std::nullopt})});
  out.push_back(se::Mesh{MeshEvent(me::Invite{"G", "SECRETSECRET", "ABCD2345", 10, 20, 5})});
  out.push_back(se::Mesh{MeshEvent(me::Accepted{"G", std::nullopt})});
  out.push_back(se::Mesh{MeshEvent(me::Accepted{"G", 4294967295u})});
  return out;
}

}  // namespace qorv::proto::samples
