// Requests of the control socket: one per frame, as the body of an Envelope.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-proto/codec.hpp"
#include "qorv-proto/mesh.hpp"
#include "qorv-proto/settings.hpp"
#include "qorv-proto/variant.hpp"

namespace qorv::proto {

// How many servers a chain should have.
enum class HopChoice : std::uint8_t { single, automatic, always, three };

// The exact texts "single", "automatic", "always", "three".
std::optional<HopChoice> parse_hop_choice(std::string_view text);
std::string_view hop_choice_text(HopChoice choice);

struct DevicesQuery {
  std::uint32_t limit = 0;
  std::optional<std::string> cursor;
  std::optional<std::string> q;
  std::vector<std::string> platforms;

  bool operator==(const DevicesQuery&) const = default;
};

namespace request {
#define QORV_PROTO_RECORD_VARIANT(Name)                  \
  static constexpr std::string_view tag = #Name;        \
  static constexpr std::string_view debug_name = #Name; \
  bool operator==(const Name&) const = default

QORV_PROTO_UNIT_VARIANT(GetStatus, "GetStatus");
QORV_PROTO_UNIT_VARIANT(Subscribe, "Subscribe");
struct Connect {
  QORV_PROTO_RECORD_VARIANT(Connect);
  std::string location;
  HopChoice hops = HopChoice::automatic;
};
QORV_PROTO_UNIT_VARIANT(Disconnect, "Disconnect");
struct GetCatalog {
  QORV_PROTO_RECORD_VARIANT(GetCatalog);
  bool refresh = false;
};
QORV_PROTO_UNIT_VARIANT(GetSettings, "GetSettings");
QORV_PROTO_NEWTYPE_VARIANT(SetSettings, "SetSettings", TunnelSettings);
QORV_PROTO_UNIT_VARIANT(GetDiagnostics, "GetDiagnostics");
QORV_PROTO_UNIT_VARIANT(DumpLog, "DumpLog");
QORV_PROTO_UNIT_VARIANT(CheckForUpdate, "CheckForUpdate");
QORV_PROTO_UNIT_VARIANT(GetMe, "GetMe");
QORV_PROTO_UNIT_VARIANT(GetDevices, "GetDevices");
QORV_PROTO_NEWTYPE_VARIANT(GetDevicesPage, "GetDevicesPage", DevicesQuery);
struct SubmitReport {
  QORV_PROTO_RECORD_VARIANT(SubmitReport);
  std::string body;
};
struct GetAddresses {
  QORV_PROTO_RECORD_VARIANT(GetAddresses);
  bool force = false;
};
struct AskTurn {
  QORV_PROTO_RECORD_VARIANT(AskTurn);
  std::string body;
};
struct AskConfirm {
  QORV_PROTO_RECORD_VARIANT(AskConfirm);
  std::string body;
};
struct GetAskDiag {
  QORV_PROTO_RECORD_VARIANT(GetAskDiag);
  std::string app_version;
  std::string os_version;
};
QORV_PROTO_UNIT_VARIANT(RequestRecheck, "RequestRecheck");
QORV_PROTO_UNIT_VARIANT(MintSupportCode, "MintSupportCode");
QORV_PROTO_UNIT_VARIANT(GetMesh, "GetMesh");
QORV_PROTO_NEWTYPE_VARIANT(Mesh, "Mesh", MeshCommand);
QORV_PROTO_UNIT_VARIANT(CreateAccount, "CreateAccount");
// Account numbers, pairing codes and typed confirmations are secrets: the
// debug text of these requests leaves them out.
struct Link {
  QORV_PROTO_RECORD_VARIANT(Link);
  std::string account_number;
};
QORV_PROTO_UNIT_VARIANT(PairMint, "PairMint");
struct PairClaim {
  QORV_PROTO_RECORD_VARIANT(PairClaim);
  std::string code;
};
QORV_PROTO_UNIT_VARIANT(RevealAccountNumber, "RevealAccountNumber");
QORV_PROTO_UNIT_VARIANT(Unlink, "Unlink");
QORV_PROTO_UNIT_VARIANT(DeleteAccount, "DeleteAccount");
struct RemoveDevice {
  QORV_PROTO_RECORD_VARIANT(RemoveDevice);
  std::string id;
  std::optional<std::string> account_number;
};
QORV_PROTO_UNIT_VARIANT(PrepareNumberChange, "PrepareNumberChange");
struct CommitNumberChange {
  QORV_PROTO_RECORD_VARIANT(CommitNumberChange);
  std::string typed;
};
struct SaveCurrentNumber {
  QORV_PROTO_RECORD_VARIANT(SaveCurrentNumber);
  std::string account_number;
};
struct RenameDevice {
  QORV_PROTO_RECORD_VARIANT(RenameDevice);
  std::string id;
  std::string name;
};
#undef QORV_PROTO_RECORD_VARIANT
}  // namespace request

using RequestVariant =
    std::variant<request::GetStatus, request::Subscribe, request::Connect, request::Disconnect, request::GetCatalog,
                 request::GetSettings, request::SetSettings, request::GetDiagnostics, request::DumpLog,
                 request::CheckForUpdate, request::GetMe, request::GetDevices, request::GetDevicesPage,
                 request::SubmitReport, request::GetAddresses, request::AskTurn, request::AskConfirm,
                 request::GetAskDiag, request::RequestRecheck, request::MintSupportCode, request::GetMesh,
                 request::Mesh, request::CreateAccount, request::Link, request::PairMint, request::PairClaim,
                 request::RevealAccountNumber, request::Unlink, request::DeleteAccount, request::RemoveDevice,
                 request::PrepareNumberChange, request::CommitNumberChange, request::SaveCurrentNumber,
                 request::RenameDevice>;

// What a client asks: externally tagged, 34 variants in a fixed order.
struct Request : RequestVariant {
  using variant_type = RequestVariant;
  QORV_PROTO_LARGE_UNION_BODY(Request);
};

// The variant's name ("GetStatus", "Connect", ...).
std::string_view request_name(const Request& request);

// The requests that need the account owner's confirmation: the account and
// device changes, AskConfirm, and the four granting mesh commands. The daemon
// gates them; a client waits longer for their reply.
bool request_needs_owner(const Request& request);

// The groups of requests the daemon answers without its session lock, each
// served by one family of account verbs.
enum class SessionlessArm : std::uint8_t {
  Device,        // GetMe, GetDevices, GetDevicesPage, RemoveDevice, RenameDevice
  Account,       // CreateAccount, Link, PairMint, PairClaim, RevealAccountNumber, Unlink, DeleteAccount
  NumberChange,  // PrepareNumberChange, CommitNumberChange, SaveCurrentNumber
  Support,       // SubmitReport, MintSupportCode, AskTurn, AskConfirm
};
std::string_view sessionless_arm_name(SessionlessArm arm);
// The group of a request answered without the session lock; none for the
// requests that read or change the session, the settings or the mesh.
std::optional<SessionlessArm> sessionless_arm(const Request& request);

QORV_PROTO_DECLARE_CODEC(HopChoice);
QORV_PROTO_DECLARE_CODEC(DevicesQuery);
QORV_PROTO_DECLARE_CODEC(Request);

}  // namespace qorv::proto
