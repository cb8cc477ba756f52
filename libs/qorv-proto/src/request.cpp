/*
 * Gives the request types their JSON codecs and sorts requests into groups. Each request record is
 * described once as a Schema, and the generic reader, writer and debug printer from schema.hpp
 * follow that description. A true fifth argument marks a member secret, and secret members print
 * as <redacted> in debug text. Request itself is an externally tagged union. The classifiers visit
 * its variant and choose by alternative type at compile time.
 */
#include "qorv-proto/request.hpp"

#include "schema.hpp"

namespace qorv::proto {
namespace detail {

namespace rq = request;

// Position in `names` is the enumerator's value, both for parse_hop_choice and for enum_text, so
// these arrays must follow the declaration order of the enumerators starting at 0.
template <>
struct EnumNames<HopChoice> {
  static constexpr std::string_view type = "HopChoice";
  static constexpr std::array<std::string_view, 4> names{"single", "automatic", "always", "three"};
  static constexpr std::array<std::string_view, 4> debug{"Single", "Automatic", "Always", "Three"};
};

// Only `limit` is required. `cursor`, `q` and `platforms` keep their default values when missing,
// in object form or as absent trailing elements of the array form, so [10] reads as limit 10.
template <>
struct Schema<DevicesQuery> {
  using S = DevicesQuery;
  static constexpr auto members = std::make_tuple(member("limit", &S::limit, Write::always, Read::required),
                                                  member("cursor", &S::cursor, Write::always, Read::defaulted),
                                                  member("q", &S::q, Write::always, Read::defaulted),
                                                  member("platforms", &S::platforms, Write::always, Read::defaulted));
};

template <>
struct Schema<rq::Connect> {
  static constexpr auto members = std::make_tuple(member("location", &rq::Connect::location, Write::always, Read::required),
                                                  member("hops", &rq::Connect::hops, Write::always, Read::required));
};
template <>
struct Schema<rq::GetCatalog> {
  static constexpr auto members =
      std::make_tuple(member("refresh", &rq::GetCatalog::refresh, Write::always, Read::required));
};
template <>
struct Schema<rq::SubmitReport> {
  static constexpr auto members = std::make_tuple(member("body", &rq::SubmitReport::body, Write::always, Read::required));
};
template <>
struct Schema<rq::GetAddresses> {
  static constexpr auto members =
      std::make_tuple(member("force", &rq::GetAddresses::force, Write::always, Read::required));
};
template <>
struct Schema<rq::AskTurn> {
  static constexpr auto members = std::make_tuple(member("body", &rq::AskTurn::body, Write::always, Read::required));
};
template <>
struct Schema<rq::AskConfirm> {
  static constexpr auto members = std::make_tuple(member("body", &rq::AskConfirm::body, Write::always, Read::required));
};
template <>
struct Schema<rq::GetAskDiag> {
  static constexpr auto members =
      std::make_tuple(member("app_version", &rq::GetAskDiag::app_version, Write::always, Read::required),
                      member("os_version", &rq::GetAskDiag::os_version, Write::always, Read::required));
};
// The account number is secret, so debug text shows `account_number: <redacted>`.
template <>
struct Schema<rq::Link> {
  static constexpr auto members =
      std::make_tuple(member("account_number", &rq::Link::account_number, Write::always, Read::required, true));
};
template <>
struct Schema<rq::PairClaim> {
  static constexpr auto members = std::make_tuple(member("code", &rq::PairClaim::code, Write::always, Read::required, true));
};
// `account_number` may be left out of an object, but the array form must carry both elements:
// ["dev"] fails with an invalid length error expecting 2 elements.
template <>
struct Schema<rq::RemoveDevice> {
  static constexpr auto members = std::make_tuple(
      member("id", &rq::RemoveDevice::id, Write::always, Read::required),
      member("account_number", &rq::RemoveDevice::account_number, Write::always, Read::object_optional, true));
};
// `typed` is secret and is redacted in debug text.
template <>
struct Schema<rq::CommitNumberChange> {
  static constexpr auto members =
      std::make_tuple(member("typed", &rq::CommitNumberChange::typed, Write::always, Read::required, true));
};
template <>
struct Schema<rq::SaveCurrentNumber> {
  static constexpr auto members = std::make_tuple(
      member("account_number", &rq::SaveCurrentNumber::account_number, Write::always, Read::required, true));
};
template <>
struct Schema<rq::RenameDevice> {
  static constexpr auto members = std::make_tuple(member("id", &rq::RenameDevice::id, Write::always, Read::required),
                                                  member("name", &rq::RenameDevice::name, Write::always, Read::required));
};

}  // namespace detail

using namespace detail;

// The index of the matching name becomes the enumerator, so "three" gives HopChoice value 3.
// Matching is exact, so a debug spelling such as "Single" gives nullopt.
std::optional<HopChoice> parse_hop_choice(std::string_view text) {
  const auto& names = EnumNames<HopChoice>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<HopChoice>(i);
  return std::nullopt;
}

std::string_view hop_choice_text(HopChoice choice) { return enum_text(choice); }

// Returns the alternative's static tag, which is the same string used as its JSON key or bare name
// when written.
std::string_view request_name(const Request& r) {
  return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::tag; }, r.as_variant());
}

// Mesh defers to mesh_command_needs_owner on its payload. Every other listed alternative gives
// true and any unlisted one gives false, so a new alternative counts as needing no owner until it
// is added here.
bool request_needs_owner(const Request& r) {
  return std::visit(
      [](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rq::Mesh>) {
          return mesh_command_needs_owner(v.value);
        } else {
          return std::is_same_v<T, rq::AskConfirm> || std::is_same_v<T, rq::CreateAccount> ||
                 std::is_same_v<T, rq::Link> || std::is_same_v<T, rq::PairMint> || std::is_same_v<T, rq::PairClaim> ||
                 std::is_same_v<T, rq::RevealAccountNumber> || std::is_same_v<T, rq::Unlink> ||
                 std::is_same_v<T, rq::DeleteAccount> || std::is_same_v<T, rq::RemoveDevice> ||
                 std::is_same_v<T, rq::PrepareNumberChange> || std::is_same_v<T, rq::CommitNumberChange> ||
                 std::is_same_v<T, rq::SaveCurrentNumber> || std::is_same_v<T, rq::RenameDevice>;
        }
      },
      r.as_variant());
}

// The switch names all four arms; "?" is only reached for a value outside them.
std::string_view sessionless_arm_name(SessionlessArm arm) {
  switch (arm) {
    case SessionlessArm::Device:
      return "device";
    case SessionlessArm::Account:
      return "account";
    case SessionlessArm::NumberChange:
      return "number change";
    case SessionlessArm::Support:
      return "support";
  }
  return "?";
}

// Alternatives in none of the groups give nullopt. This grouping is kept apart from
// request_needs_owner: GetMe and GetDevices have an arm but need no owner.
std::optional<SessionlessArm> sessionless_arm(const Request& r) {
  return std::visit(
      [](const auto& v) -> std::optional<SessionlessArm> {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rq::GetMe> || std::is_same_v<T, rq::GetDevices> ||
                      std::is_same_v<T, rq::GetDevicesPage> || std::is_same_v<T, rq::RemoveDevice> ||
                      std::is_same_v<T, rq::RenameDevice>) {
          return SessionlessArm::Device;
        } else if constexpr (std::is_same_v<T, rq::CreateAccount> || std::is_same_v<T, rq::Link> ||
                             std::is_same_v<T, rq::PairMint> || std::is_same_v<T, rq::PairClaim> ||
                             std::is_same_v<T, rq::RevealAccountNumber> || std::is_same_v<T, rq::Unlink> ||
                             std::is_same_v<T, rq::DeleteAccount>) {
          return SessionlessArm::Account;
        } else if constexpr (std::is_same_v<T, rq::PrepareNumberChange> ||
                             std::is_same_v<T, rq::CommitNumberChange> || std::is_same_v<T, rq::SaveCurrentNumber>) {
          return SessionlessArm::NumberChange;
        } else if constexpr (std::is_same_v<T, rq::SubmitReport> || std::is_same_v<T, rq::MintSupportCode> ||
                             std::is_same_v<T, rq::AskTurn> || std::is_same_v<T, rq::AskConfirm>) {
          return SessionlessArm::Support;
        } else {
          return std::nullopt;
        }
      },
      r.as_variant());
}

// Expands to read, write and debug for HopChoice as strings, and to record codecs for DevicesQuery
// that name "struct DevicesQuery" in errors.
QORV_PROTO_ENUM_CODEC(HopChoice)
QORV_PROTO_RECORD_CODEC(DevicesQuery, "DevicesQuery")

std::expected<Request, JsonError> Codec<Request>::read(const Json& v) { return read_external<Request>(v, "Request"); }
// Unit alternatives are written as their bare tag string and all others as {"Tag": payload}, which
// read_external accepts back.
OrderedJson Codec<Request>::write(const Request& v) { return write_external(v); }
void Codec<Request>::debug(std::string& out, const Request& v) { debug_external(out, v); }

QORV_PROTO_UNION_MEMBERS(Request);

}  // namespace qorv::proto
