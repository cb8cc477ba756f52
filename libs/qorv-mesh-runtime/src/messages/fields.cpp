/*
 * Turns loose JSON values into checked message fields and reports any refusal as a DecodeError.
 * Text rules, address rules and the `make` factories decide what a value may hold. The `read`
 * functions layer on them: each first checks the JSON type, then the rule, then wraps a failure as
 * a DecodeError. Errors gain a path one segment at a time as `at` is applied on the way out, and
 * `describe` joins the message with that path. `read_tagged` serves every internally tagged union,
 * in either object or array form.
 */
#include "qorv-mesh-runtime/messages/fields.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "messages/reader.hpp"

namespace qorv::mesh {

// ---------------------------------------------------------------------------
// Errors

namespace {
// Outside text echoed in an error is cut short so a huge value cannot make a
// huge error.
std::string clip(std::string_view s) {
  // Cuts at 64 bytes: a 100-byte value comes back as its first 64 bytes followed by "...".
  if (s.size() <= 64) return std::string(s);
  return fmt::format("{}...", s.substr(0, 64));
}

// Fixed texts for checks whose message needs no numbers or names.
std::string_view check_text(FieldCheck check) {
  switch (check) {
    case FieldCheck::host_id: return "invalid HostId";
    case FieldCheck::region: return "invalid Region";
    case FieldCheck::wss_url: return "invalid WssUrl";
    case FieldCheck::mesh_label: return "invalid MeshLabel";
    case FieldCheck::dns_label: return "invalid DnsLabel";
    case FieldCheck::invite_code: return "invalid InviteCode";
    case FieldCheck::code: return "invalid Code";
    case FieldCheck::name: return "invalid Name";
    case FieldCheck::port: return "invalid Port";
    case FieldCheck::lan_addr: return "invalid LanAddr";
    case FieldCheck::public_addr: return "invalid PublicAddr";
    case FieldCheck::ipv6_candidate: return "invalid Ipv6Candidate";
    case FieldCheck::mesh_addr: return "not a mesh address";
    case FieldCheck::sealed_box: return "not a sealed box";
    case FieldCheck::id_base64: return "invalid URL-safe base64 (unpadded, canonical)";
    case FieldCheck::key_base64: return "invalid base64 (padded, canonical)";
    case FieldCheck::none:
    case FieldCheck::byte_length:
    case FieldCheck::entry_count:
    case FieldCheck::integer:
    case FieldCheck::address: break;  // their texts carry numbers or names; DecodeError::message builds them
  }
  // Reached for `none` and for the checks whose texts `DecodeError::message` builds itself.
  return "invalid value";
}
}  // namespace

// `seen` holds the offending text or key, `expected` what was wanted, and `limit`/`count` the
// numbers; which of them are used depends on `kind` and, for two kinds, on `check`.
std::string DecodeError::message() const {
  switch (kind) {
    case DecodeErrorKind::syntax:
    // For these two kinds `seen` is the parser's own message, passed through unchanged.
    case DecodeErrorKind::duplicate_field: return seen;
    case DecodeErrorKind::missing_field: return fmt::format("missing field `{}`", seen);
    case DecodeErrorKind::invalid_type: return fmt::format("invalid type: {}, expected {}", seen, expected);
    case DecodeErrorKind::invalid_value:
      // With seen "300" and expected "u8" this reads "invalid value: integer `300`, expected u8".
      if (check == FieldCheck::integer) return fmt::format("invalid value: integer `{}`, expected {}", seen, expected);
      if (check == FieldCheck::address) return fmt::format("invalid value: expected {}", expected);
      return std::string(check_text(check));
    case DecodeErrorKind::unknown_variant:
      return fmt::format("unknown variant `{}`, expected one of {}", seen, expected);
    case DecodeErrorKind::invalid_length:
      // A positional array with three fields for a kind that names two gives "invalid length 3,
      // expected at most 2 fields".
      return fmt::format("invalid length {}, expected at most {} fields", count, limit);
    case DecodeErrorKind::custom:
      // A 31-byte key where 32 were wanted gives "expected 32 bytes, got 31".
      if (check == FieldCheck::byte_length) return fmt::format("expected {} bytes, got {}", limit, count);
      if (check == FieldCheck::entry_count) return fmt::format("more than {} entries", limit);
      return std::string(check_text(check));
  }
  // Only reached when `kind` holds a value outside the enumerators.
  return "invalid value";
}

// An empty path means the error is about the top-level value itself.
std::string DecodeError::describe() const {
  if (path.empty()) return message();
  return fmt::format("{} at `{}`", message(), path);
}

// Marks a failed rule check: the `custom` kind makes `message` fall through to the check's fixed
// text.
DecodeError refused(FieldCheck check) { return DecodeError{.kind = DecodeErrorKind::custom, .check = check}; }

namespace detail {

DecodeError parse_error(const core::JsonError& e) {
  // Only a repeated key is told apart; every other parser failure counts as syntax.
  auto kind = e.kind == core::JsonErrorKind::duplicate_key ? DecodeErrorKind::duplicate_field : DecodeErrorKind::syntax;
  return DecodeError{.kind = kind, .seen = e.message};
}

std::string index_segment(std::size_t i) { return fmt::format("[{}]", i); }

// Errors are built innermost first, so each caller prepends its own segment. A key before a key
// gets a dot ("addr" under "bound" gives "bound.addr"), while an index path is joined directly
// ("[3]" under "members" gives "members[3]").
DecodeError at(DecodeError e, std::string_view segment) {
  if (e.path.empty())
    e.path = std::string(segment);
  else if (e.path.front() == '[')
    e.path = fmt::format("{}{}", segment, e.path);
  else
    e.path = fmt::format("{}.{}", segment, e.path);
  return e;
}

// Numbers and booleans are echoed in the message, strings only by their type, so string content
// never reaches the error text; for example a string given for a port reads "invalid type: string,
// expected u16".
DecodeError type_error(const Json& v, std::string_view expected) {
  std::string got;
  switch (v.type()) {
    case Json::value_t::null: got = "null"; break;
    case Json::value_t::boolean: got = fmt::format("boolean `{}`", v.get<bool>()); break;
    case Json::value_t::number_integer: got = fmt::format("integer `{}`", v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: got = fmt::format("integer `{}`", v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: got = fmt::format("floating point `{}`", v.get<double>()); break;
    case Json::value_t::string: got = "string"; break;
    case Json::value_t::array: got = "sequence"; break;
    case Json::value_t::object: got = "map"; break;
    default: got = "value"; break;
  }
  return DecodeError{.kind = DecodeErrorKind::invalid_type, .seen = std::move(got), .expected = std::string(expected)};
}

DecodeError missing_field(std::string_view key) {
  return DecodeError{.kind = DecodeErrorKind::missing_field, .seen = std::string(key)};
}
DecodeError unknown_variant(std::string_view got, std::span<const std::string_view> tags) {
  std::string list;
  // Builds "`a`, `b`, `c`": each tag in backticks, separated by commas.
  for (std::size_t i = 0; i < tags.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", tags[i]);
  return DecodeError{.kind = DecodeErrorKind::unknown_variant, .seen = clip(got), .expected = std::move(list)};
}

// Reads either `{"k": "tick", ...}` or `["tick", ...]` and returns the tag's index into `tags`
// together with an object holding the remaining fields.
Decoded<Tagged> read_tagged(const Json& v, std::string_view tag_key, std::span<const std::string_view> tags,
                            std::span<const std::string_view> (*fields_of)(std::size_t)) {
  auto find_tag = [&](const Json& t) -> Decoded<std::size_t> {
    if (!t.is_string()) return std::unexpected(type_error(t, "a string"));
    const auto& s = t.get_ref<const std::string&>();
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (s == tags[i]) return i;
    // Only an unknown tag gets the tag key as its path; a non-string tag is reported without one.
    return std::unexpected(at(unknown_variant(s, tags), tag_key));
  };
  Tagged out;
  if (v.is_object()) {
    auto it = v.find(tag_key);
    if (it == v.end()) return std::unexpected(missing_field(tag_key));
    MESH_LET(index, find_tag(*it));
    out.index = index;
    // The object form points at `v` itself, so `v` must outlive the returned Tagged; the tag key
    // stays in the object and record readers skip it as unknown.
    out.source = &v;
    return out;
  }
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(missing_field(tag_key));
    MESH_LET(index, find_tag(v[0]));
    out.index = index;
    auto names = fields_of(index);
    out.positional = Json::object();
    // A kind with no listed field names skips this check. For `["meet_bound", m, p, x]` there are
    // three fields against two names, so the array is refused with limit 2 and count 3.
    if (!names.empty() && v.size() - 1 > names.size())
      return std::unexpected(
          DecodeError{.kind = DecodeErrorKind::invalid_length, .limit = names.size(), .count = v.size() - 1});
    // Missing trailing elements are simply absent keys, so a required field among them later fails
    // as a missing field.
    for (std::size_t i = 1; i < v.size() && i - 1 < names.size(); ++i) out.positional[std::string(names[i - 1])] = v[i];
    return out;
  }
  return std::unexpected(type_error(v, "an internally tagged map"));
}

// ---------------------------------------------------------------------------
// Text rules

namespace {
bool lower_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lower_digit_dash(char c) { return lower_digit(c) || c == '-'; }
bool lower_digit_underscore(char c) { return lower_digit(c) || c == '_'; }
// Digits and upper-case letters, minus I, L, O and U.
bool crockford_upper(char c) {
  if (c >= '0' && c <= '9') return true;
  return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
}
}  // namespace

// One to 64 characters of lower-case letters, digits and dashes.
bool HostIdRule::check(std::string_view s) { return text_len_and_chars_ok(s, 1, 64, lower_digit_dash); }

bool RegionRule::check(std::string_view s) {
  // Exactly one of these seven two-letter codes, matched case-sensitively.
  for (auto r : {"af", "an", "as", "eu", "na", "oc", "sa"})
    if (s == r) return true;
  return false;
}

bool WssUrlRule::check(std::string_view s) {
  if (s.size() < 7 || s.size() > 256 || !s.starts_with("wss://")) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

bool MeshLabelRule::check(std::string_view s) { return text_len_and_chars_ok(s, 6, 6, lower_digit); }

bool DnsLabelRule::check(std::string_view s) {
  // The length check runs first and needs at least one character, so `front` and `back` are never
  // called on empty text.
  return text_len_and_chars_ok(s, 1, 63, lower_digit_dash) && s.front() != '-' && s.back() != '-';
}

bool InviteCodeRule::check(std::string_view s) { return validate_invite_code(s); }
bool CodeRule::check(std::string_view s) { return validate_reason_code(s); }
// Limits only the byte length; any characters are allowed.
bool NameRule::check(std::string_view s) { return !s.empty() && s.size() <= 128; }

}  // namespace detail

// An empty range (min above max) refuses every text, and `in_class` is called on each byte.
bool text_len_and_chars_ok(std::string_view text, std::size_t min_len, std::size_t max_len, bool (*in_class)(char)) {
  if (text.size() < min_len || text.size() > max_len) return false;
  for (char c : text)
    if (!in_class(c)) return false;
  return true;
}

bool validate_invite_code(std::string_view text) { return text_len_and_chars_ok(text, 8, 8, detail::crockford_upper); }

// The text is split at the first dot; the rest must be 1 to 48 of lower-case letters, digits and
// underscores. "net.timeout" passes, while "net." and "net.a.b" fail because a second dot is
// outside that class.
bool validate_reason_code(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  auto head = text.substr(0, dot);
  if (head != "cp" && head != "net" && head != "session" && head != "ne") return false;
  return text_len_and_chars_ok(text.substr(dot + 1), 1, 48, detail::lower_digit_underscore);
}

// ---------------------------------------------------------------------------
// Numbers and addresses

std::expected<Port, FieldCheck> Port::make(std::uint16_t value) {
  // Zero is the only refused port.
  if (value == 0) return std::unexpected(FieldCheck::port);
  return Port(value);
}

std::optional<SocketAddr> message_addr(const SocketAddr& addr) {
  // Addresses carrying an IPv6 scope id are kept out of messages.
  if (addr.scope_id != 0) return std::nullopt;
  return addr;
}

namespace detail {
namespace {
bool private_v4(const std::uint8_t* o) {
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}
}  // namespace

bool PublicAddrRule::check(const SocketAddr& a) {
  if (a.port == 0) return false;
  const auto* o = a.ip.bytes.data();
  // An IPv6 address must have 001 as its top three bits, the 2000::/3 block; no narrower range is
  // excluded.
  if (a.ip.v6) return (o[0] & 0xE0) == 0x20;
  if (o[0] == 0 || private_v4(o) || o[0] == 127) return false;
  if (o[0] == 169 && o[1] == 254) return false;
  if (o[0] == 100 && o[1] >= 64 && o[1] <= 127) return false;
  // Besides the refusals above (0/8, private, loopback, link-local, 100.64/10), the first octet
  // must be below 224.
  return o[0] < 224;
}

bool LanAddrRule::check(const SocketAddr& a) {
  if (a.port == 0) return false;
  const auto* o = a.ip.bytes.data();
  // IPv4 LAN addresses are exactly the private ranges.
  if (!a.ip.v6) return private_v4(o);
  // IPv6 LAN addresses must lie in fc00::/7 and must not start with the six bytes in
  // `mesh_prefix`.
  if (o[0] != 0xfc && o[0] != 0xfd) return false;
  static constexpr std::uint8_t mesh_prefix[6] = {0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0};
  return !std::equal(o, o + 6, mesh_prefix);
}

// The IPv4 branch of PublicAddrRule is never reached here.
bool Ipv6CandidateRule::check(const SocketAddr& a) { return a.ip.v6 && PublicAddrRule::check(a); }
}  // namespace detail

std::expected<MeshAddr, FieldCheck> MeshAddr::make(std::array<std::uint8_t, 4> o) {
  if (o[0] != 100 || o[1] < 80 || o[1] > 95 || (o[1] == 80 && o[2] == 0)) return std::unexpected(FieldCheck::mesh_addr);
  return MeshAddr(o);
}

std::string MeshAddr::to_string() const { return fmt::format("{}.{}.{}.{}", octets_[0], octets_[1], octets_[2], octets_[3]); }

std::expected<SealedBox, FieldCheck> SealedBox::make(Bytes bytes) {
  // The length must lie in [kSealedBoxMin, kSealedBoxMax]; the first-byte check needs at least one
  // byte, so a zero kSealedBoxMin would mean an empty box indexes past its end.
  if (bytes.size() < kSealedBoxMin || bytes.size() > kSealedBoxMax || bytes[0] != kSealedBoxVersion)
    return std::unexpected(FieldCheck::sealed_box);
  return SealedBox(std::move(bytes));
}

// ---------------------------------------------------------------------------
// Leaf readers

namespace read {
using detail::type_error;

Decoded<std::string> string(const Json& v, std::string_view expected) {
  if (!v.is_string()) return std::unexpected(type_error(v, expected));
  return v.get<std::string>();
}

Decoded<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
  return v.get<bool>();
}

namespace {
// `value` keeps its own signedness, so a negative number is echoed with its minus sign.
DecodeError out_of_range(auto value, std::string_view name) {
  return DecodeError{.kind = DecodeErrorKind::invalid_value,
                     .check = FieldCheck::integer,
                     .seen = fmt::format("{}", value),
                     .expected = std::string(name)};
}

template <typename T>
Decoded<T> unsigned_of(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // For u8 the JSON value 300 is above 255 and gives "integer `300`, expected u8"; for u64 every
    // unsigned value fits.
    if (u <= std::numeric_limits<T>::max()) return static_cast<T>(u);
    return std::unexpected(out_of_range(u, name));
  }
  // The JSON library classifies non-negative integers as unsigned, so reaching this line means the
  // number is negative.
  if (v.is_number_integer()) return std::unexpected(out_of_range(v.get<std::int64_t>(), name));  // negative
  // Floats, strings and all other types are type errors, so 5.0 is refused even though it is
  // whole.
  return std::unexpected(type_error(v, name));
}
}  // namespace

Decoded<std::uint8_t> u8(const Json& v) { return unsigned_of<std::uint8_t>(v, "u8"); }
Decoded<std::uint16_t> u16(const Json& v) { return unsigned_of<std::uint16_t>(v, "u16"); }
Decoded<std::uint32_t> u32(const Json& v) { return unsigned_of<std::uint32_t>(v, "u32"); }
Decoded<std::uint64_t> u64(const Json& v) { return unsigned_of<std::uint64_t>(v, "u64"); }

Decoded<std::int64_t> time(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Values above the int64 maximum are refused; negative values are accepted as-is.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::unexpected(out_of_range(u, "i64"));
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(type_error(v, "i64"));
}

// 70000 fails the u16 range as an integer, while 0 passes u16 and then fails as "invalid Port".
Decoded<Port> port(const Json& v) {
  MESH_LET(n, u16(v));
  auto p = Port::make(n);
  if (!p) return std::unexpected(refused(p.error()));
  return *p;
}

namespace {
DecodeError not_address(std::string_view what) {
  return DecodeError{.kind = DecodeErrorKind::invalid_value, .check = FieldCheck::address, .expected = std::string(what)};
}
}  // namespace

Decoded<SocketAddr> socket_addr(const Json& v) {
  MESH_LET(s, string(v, "socket address"));
  auto a = SocketAddr::parse(s, core::SocketText::plain);
  // The error names only the expected form, not the offending text.
  if (!a) return std::unexpected(not_address("socket address"));
  return *a;
}

namespace {
template <typename T>
Decoded<T> checked_addr(const Json& v) {
  MESH_LET(a, socket_addr(v));
  auto r = T::make(a);
  if (!r) return std::unexpected(refused(r.error()));
  return *r;
}
// `parse` sets which families are accepted, and `what` is used both in the type error and in the
// address error.
Decoded<IpAddr> ip_of(const Json& v, std::optional<IpAddr> (*parse)(std::string_view), std::string_view what) {
  MESH_LET(s, string(v, what));
  auto a = parse(s);
  if (!a) return std::unexpected(not_address(what));
  return *a;
}
}  // namespace

Decoded<LanAddr> lan_addr(const Json& v) { return checked_addr<LanAddr>(v); }
Decoded<PublicAddr> public_addr(const Json& v) { return checked_addr<PublicAddr>(v); }
Decoded<Ipv6Candidate> ipv6_candidate(const Json& v) { return checked_addr<Ipv6Candidate>(v); }

Decoded<IpAddr> ip(const Json& v) { return ip_of(v, &IpAddr::parse, "IP address"); }
Decoded<IpAddr> ipv4(const Json& v) { return ip_of(v, &IpAddr::parse_v4, "IPv4 address"); }
Decoded<IpAddr> ipv6(const Json& v) { return ip_of(v, &IpAddr::parse_v6, "IPv6 address"); }

// Parsing as IPv4 first means IPv6 text fails as "expected IPv4 address" before the mesh range is
// checked.
Decoded<MeshAddr> mesh_addr(const Json& v) {
  MESH_LET(a, ipv4(v));
  auto m = MeshAddr::make({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  if (!m) return std::unexpected(refused(m.error()));
  return *m;
}

namespace {
Decoded<Bytes> base64_field(const Json& v, bool url_safe) {
  MESH_LET(s, string(v, url_safe ? "URL-safe base64 text" : "base64 text"));
  // The URL-safe alphabet serves ids and the standard one serves keys and sealed boxes.
  auto b = url_safe ? core::base64url_decode(s) : core::base64_decode(s);
  if (!b)
    return std::unexpected(DecodeError{.kind = DecodeErrorKind::invalid_value,
                                       .check = url_safe ? FieldCheck::id_base64 : FieldCheck::key_base64});
  return std::move(*b);
}
Decoded<Bytes> exact(Decoded<Bytes> b, std::size_t want) {
  // Passes on an earlier decode error unchanged.
  if (!b) return b;
  if (b->size() != want)
    return std::unexpected(DecodeError{
        .kind = DecodeErrorKind::custom, .check = FieldCheck::byte_length, .limit = want, .count = b->size()});
  return b;
}
}  // namespace

Decoded<Bytes> id_bytes(const Json& v, std::size_t want) { return exact(base64_field(v, true), want); }
Decoded<Bytes> key_bytes(const Json& v, std::size_t want) { return exact(base64_field(v, false), want); }

// The length is bounded by SealedBox::make, not by an exact byte count.
Decoded<SealedBox> sealed_box(const Json& v) {
  MESH_LET(b, base64_field(v, false));
  auto box = SealedBox::make(std::move(b));
  if (!box) return std::unexpected(refused(box.error()));
  return std::move(*box);
}

// The limits are 8 LAN addresses, 2 reflexive addresses and 4 IPv6 candidates; since the count is
// checked only after the entries are read, a bad entry is reported before an overlong list.
Decoded<std::vector<LanAddr>> lan_list(const Json& v) { return detail::list(v, lan_addr, 8); }
Decoded<std::vector<PublicAddr>> reflexive_list(const Json& v) { return detail::list(v, public_addr, 2); }
Decoded<std::vector<Ipv6Candidate>> ipv6_candidate_list(const Json& v) { return detail::list(v, ipv6_candidate, 4); }

}  // namespace read
}  // namespace qorv::mesh
