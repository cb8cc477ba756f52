// Replies of the control socket: one per decoded request, as the body of an
// Envelope.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-proto/account.hpp"
#include "qorv-proto/codec.hpp"
#include "qorv-proto/mesh.hpp"
#include "qorv-proto/settings.hpp"
#include "qorv-proto/status.hpp"
#include "qorv-proto/variant.hpp"

namespace qorv::proto {

namespace update_status {
// Its wire tag "up_to_date" is snake case, like "available" below, while its debug name keeps the
// type's spelling.
QORV_PROTO_UNIT_VARIANT(UpToDate, "up_to_date");
// Written by hand rather than with QORV_PROTO_NEWTYPE_VARIANT, so it has no newtype flag and its
// one member is named version instead of value.
struct Available {
  static constexpr std::string_view tag = "available";
  static constexpr std::string_view debug_name = "Available";
  std::string version;
  bool operator==(const Available&) const = default;
};
}  // namespace update_status

using UpdateStatusVariant = std::variant<update_status::UpToDate, update_status::Available>;
// Deriving from the std::variant, rather than aliasing it, gives the union a distinct type that
// QORV_PROTO_DECLARE_CODEC(UpdateStatus) can name. The body macro brings in the variant's
// constructors and a defaulted ==.
struct UpdateStatus : UpdateStatusVariant {
  using variant_type = UpdateStatusVariant;
  QORV_PROTO_UNION_BODY(UpdateStatus);
};

// Refused starts with unknown as its reason until one is set.
enum class NumberChangeRefusal : std::uint8_t { unknown, suspended, seniority, rotations, expired, cohort };

namespace number_change {
// Shorthand for record alternatives whose tag and debug name are both the type's own name. Macros
// ignore namespaces, so the response alternatives below use it too, and the #undef after them
// keeps it out of every file that includes this header.
#define QORV_PROTO_RECORD_VARIANT(Name)                  \
  static constexpr std::string_view tag = #Name;        \
  static constexpr std::string_view debug_name = #Name; \
  bool operator==(const Name&) const = default
// Carries a NumberPrepared whole. That type's debug output is a fixed redacted text, which keeps
// the account number out of debug text.
QORV_PROTO_NEWTYPE_VARIANT(Prepared, "Prepared", NumberPrepared);
struct Changed {
  QORV_PROTO_RECORD_VARIANT(Changed);
  std::string account_id_last4;
  std::int64_t devices = 0;
};
QORV_PROTO_UNIT_VARIANT(Mismatch, "Mismatch");
QORV_PROTO_UNIT_VARIANT(Saved, "Saved");
// retry_at is optional, so a refusal may carry no retry time at all.
struct Refused {
  QORV_PROTO_RECORD_VARIANT(Refused);
  NumberChangeRefusal reason = NumberChangeRefusal::unknown;
  std::optional<std::int64_t> retry_at;
};
QORV_PROTO_UNIT_VARIANT(Unchanged, "Unchanged");
QORV_PROTO_UNIT_VARIANT(ChangedElsewhere, "ChangedElsewhere");
QORV_PROTO_UNIT_VARIANT(Undecided, "Undecided");
}  // namespace number_change

using NumberChangeOutcomeVariant =
    std::variant<number_change::Prepared, number_change::Changed, number_change::Mismatch, number_change::Saved,
                 number_change::Refused, number_change::Unchanged, number_change::ChangedElsewhere,
                 number_change::Undecided>;
// The eight outcomes of a number change, carried whole by response::NumberChange.
struct NumberChangeOutcome : NumberChangeOutcomeVariant {
  using variant_type = NumberChangeOutcomeVariant;
  QORV_PROTO_UNION_BODY(NumberChangeOutcome);
};

namespace response {
QORV_PROTO_UNIT_VARIANT(Ok, "Ok");
// The payload type is fully qualified because a bare Status inside struct Status would name the
// struct being defined. UpdateStatus, PairCode, DevicesPage and DeviceRemoval are qualified for
// the same reason.
QORV_PROTO_NEWTYPE_VARIANT(Status, "Status", ::qorv::proto::Status);
QORV_PROTO_NEWTYPE_VARIANT(Settings, "Settings", TunnelSettings);
QORV_PROTO_NEWTYPE_VARIANT(Catalog, "Catalog", std::string);
QORV_PROTO_NEWTYPE_VARIANT(Diagnostics, "Diagnostics", std::string);
QORV_PROTO_NEWTYPE_VARIANT(Log, "Log", std::string);
QORV_PROTO_NEWTYPE_VARIANT(UpdateStatus, "UpdateStatus", ::qorv::proto::UpdateStatus);
// The account number itself: debug text leaves it out.
struct AccountNumber {
  static constexpr std::string_view tag = "AccountNumber";
  static constexpr std::string_view debug_name = "AccountNumber";
  static constexpr bool newtype = true;
  // This secret flag is the only member beyond what a NEWTYPE expansion would give, which is why
  // the struct is spelled out.
  static constexpr bool secret = true;
  std::string value;
  bool operator==(const AccountNumber&) const = default;
};
QORV_PROTO_NEWTYPE_VARIANT(PairCode, "PairCode", ::qorv::proto::PairCode);
QORV_PROTO_NEWTYPE_VARIANT(Me, "Me", MeSnapshot);
QORV_PROTO_NEWTYPE_VARIANT(Devices, "Devices", std::vector<AccountDevice>);
QORV_PROTO_NEWTYPE_VARIANT(DevicesPage, "DevicesPage", ::qorv::proto::DevicesPage);
QORV_PROTO_NEWTYPE_VARIANT(DeviceRemoval, "DeviceRemoval", ::qorv::proto::DeviceRemoval);
// expires_at is zero until set. Unlike SupportCodePending below, this alternative has no retrying
// flag.
struct SupportCode {
  QORV_PROTO_RECORD_VARIANT(SupportCode);
  std::string code;
  std::int64_t expires_at = 0;
};
struct SupportCodePending {
  QORV_PROTO_RECORD_VARIANT(SupportCodePending);
  std::string code;
  std::int64_t expires_at = 0;
  bool retrying = false;
};
QORV_PROTO_NEWTYPE_VARIANT(Error, "Error", ReasonCode);
QORV_PROTO_NEWTYPE_VARIANT(Addresses, "Addresses", DeviceAddresses);
// status is a 16-bit value that starts at zero, carried alongside the body text.
struct Ask {
  QORV_PROTO_RECORD_VARIANT(Ask);
  std::uint16_t status = 0;
  std::string body;
};
struct AskDiag {
  QORV_PROTO_RECORD_VARIANT(AskDiag);
  std::string json;
};
QORV_PROTO_UNIT_VARIANT(AskRefusedConnected, "AskRefusedConnected");
QORV_PROTO_NEWTYPE_VARIANT(Mesh, "Mesh", MeshView);
QORV_PROTO_NEWTYPE_VARIANT(NumberChange, "NumberChange", NumberChangeOutcome);
#undef QORV_PROTO_RECORD_VARIANT
}  // namespace response

using ResponseVariant =
    std::variant<response::Ok, response::Status, response::Settings, response::Catalog, response::Diagnostics,
                 response::Log, response::UpdateStatus, response::AccountNumber, response::PairCode, response::Me,
                 response::Devices, response::DevicesPage, response::DeviceRemoval, response::SupportCode,
                 response::SupportCodePending, response::Error, response::Addresses, response::Ask, response::AskDiag,
                 response::AskRefusedConnected, response::Mesh, response::NumberChange>;

// The daemon's answer to one request: externally tagged, 22 variants.
struct Response : ResponseVariant {
  using variant_type = ResponseVariant;
  // These members are only declared here. Without one QORV_PROTO_UNION_MEMBERS(Response) in a
  // source file, any copy, move, destruction or comparison of a Response fails to link.
  QORV_PROTO_LARGE_UNION_BODY(Response);
};

// Both helpers wrap one alternative in a Response; error_response stores the ReasonCode as
// response::Error's value.
inline Response ok_response() { return Response(response::Ok{}); }
inline Response error_response(ReasonCode code) { return Response(response::Error{code}); }

// The variant's name ("Ok", "Error", ...).
std::string_view response_name(const Response& response);

// Declares the read, write and debug entry points for the three unions and the refusal enum
// defined here.
QORV_PROTO_DECLARE_CODEC(UpdateStatus);
QORV_PROTO_DECLARE_CODEC(NumberChangeRefusal);
QORV_PROTO_DECLARE_CODEC(NumberChangeOutcome);
QORV_PROTO_DECLARE_CODEC(Response);

}  // namespace qorv::proto
