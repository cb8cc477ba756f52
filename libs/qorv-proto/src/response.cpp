/*
 * Gives the response types their JSON codecs. Schemas describe the records carried by alternatives
 * of UpdateStatus, NumberChangeOutcome and Response. NumberChangeRefusal is a string enum. The
 * three unions are read, written and debugged as externally tagged values by the generic code in
 * schema.hpp, and each union's name appears in its read errors, as in "enum Response".
 */
#include "qorv-proto/response.hpp"

#include "schema.hpp"

namespace qorv::proto {
namespace detail {

namespace rs = response;
namespace nc = number_change;

// The array index is the enumerator value, so "cohort" maps to value 5; these arrays must keep the
// enumerators' declaration order.
template <>
struct EnumNames<NumberChangeRefusal> {
  static constexpr std::string_view type = "NumberChangeRefusal";
  static constexpr std::array<std::string_view, 6> names{"unknown",   "suspended", "seniority",
                                                         "rotations", "expired",   "cohort"};
  static constexpr std::array<std::string_view, 6> debug{"Unknown",   "Suspended", "Seniority",
                                                         "Rotations", "Expired",   "Cohort"};
};

template <>
struct Schema<update_status::Available> {
  static constexpr auto members =
      std::make_tuple(member("version", &update_status::Available::version, Write::always, Read::required));
};
template <>
struct Schema<nc::Changed> {
  static constexpr auto members =
      std::make_tuple(member("account_id_last4", &nc::Changed::account_id_last4, Write::always, Read::required),
                      member("devices", &nc::Changed::devices, Write::always, Read::required));
};
// `retry_at` is defaulted: when it is missing, the member keeps the value from the
// value-initialised record.
template <>
struct Schema<nc::Refused> {
  static constexpr auto members = std::make_tuple(member("reason", &nc::Refused::reason, Write::always, Read::required),
                                                  member("retry_at", &nc::Refused::retry_at, Write::always, Read::defaulted));
};
template <>
struct Schema<rs::SupportCode> {
  static constexpr auto members =
      std::make_tuple(member("code", &rs::SupportCode::code, Write::always, Read::required),
                      member("expires_at", &rs::SupportCode::expires_at, Write::always, Read::required));
};
// All three members are required, so a pending code without `retrying` fails to read.
template <>
struct Schema<rs::SupportCodePending> {
  using S = rs::SupportCodePending;
  static constexpr auto members = std::make_tuple(member("code", &S::code, Write::always, Read::required),
                                                  member("expires_at", &S::expires_at, Write::always, Read::required),
                                                  member("retrying", &S::retrying, Write::always, Read::required));
};
template <>
struct Schema<rs::Ask> {
  static constexpr auto members = std::make_tuple(member("status", &rs::Ask::status, Write::always, Read::required),
                                                  member("body", &rs::Ask::body, Write::always, Read::required));
};
template <>
struct Schema<rs::AskDiag> {
  static constexpr auto members = std::make_tuple(member("json", &rs::AskDiag::json, Write::always, Read::required));
};

}  // namespace detail

using namespace detail;

// Reads "expired" or {"expired": null}, and writes the bare string.
QORV_PROTO_ENUM_CODEC(NumberChangeRefusal)

std::expected<UpdateStatus, JsonError> Codec<UpdateStatus>::read(const Json& v) {
  // An unknown tag is reported together with the list of every Response-side tag of UpdateStatus.
  return read_external<UpdateStatus>(v, "UpdateStatus");
}
OrderedJson Codec<UpdateStatus>::write(const UpdateStatus& v) { return write_external(v); }
void Codec<UpdateStatus>::debug(std::string& out, const UpdateStatus& v) { debug_external(out, v); }

std::expected<NumberChangeOutcome, JsonError> Codec<NumberChangeOutcome>::read(const Json& v) {
  return read_external<NumberChangeOutcome>(v, "NumberChangeOutcome");
}
OrderedJson Codec<NumberChangeOutcome>::write(const NumberChangeOutcome& v) { return write_external(v); }
void Codec<NumberChangeOutcome>::debug(std::string& out, const NumberChangeOutcome& v) { debug_external(out, v); }

// The union's alternatives are tried in declaration order and the first whose tag matches is read;
// a failed payload read is returned as is, with no fallback to later alternatives.
std::expected<Response, JsonError> Codec<Response>::read(const Json& v) { return read_external<Response>(v, "Response"); }
OrderedJson Codec<Response>::write(const Response& v) { return write_external(v); }
void Codec<Response>::debug(std::string& out, const Response& v) { debug_external(out, v); }

QORV_PROTO_UNION_MEMBERS(Response);

// Gives the tag of whichever alternative the response holds, the same string written as its JSON
// key.
std::string_view response_name(const Response& r) {
  return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::tag; }, r.as_variant());
}

}  // namespace qorv::proto
