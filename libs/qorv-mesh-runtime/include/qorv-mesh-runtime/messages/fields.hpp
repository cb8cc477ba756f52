// Checked field types of the mesh messages.
//
// Every value a mesh record carries is one of these types, and each can only
// be made through its check: a record that decodes holds only values that
// passed. Constructors return the value or the check that refused it; the
// JSON readers below turn that into a DecodeError of the whole record, which
// keeps its parts until a log line or a reply renders its text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/encoding.hpp"
#include "qorv-core/ip_address.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"

namespace qorv::mesh {

using core::ByteView;
using core::Bytes;
using core::Json;
using core::OrderedJson;

// ---------------------------------------------------------------------------
// Decoding errors

enum class DecodeErrorKind : std::uint8_t {
  syntax,           // not JSON, trailing text, nesting too deep
  duplicate_field,  // "duplicate field `x`"
  missing_field,    // "missing field `x`"
  invalid_type,     // a value of the wrong JSON type
  invalid_value,    // right JSON type, refused by the reader (range, address syntax, base64)
  unknown_variant,  // a tag or enumeration value not in the list
  invalid_length,   // a positional (array) form with too many elements
  custom,           // a field type's own check ("invalid HostId", "more than 8 entries", ...)
};

// Which check refused a value: a field type's own (kind `custom`), or the
// form a leaf reader wanted (kind `invalid_value`).
enum class FieldCheck : std::uint8_t {
  none,
  host_id,
  region,
  wss_url,
  mesh_label,
  dns_label,
  invite_code,
  code,
  name,
  port,
  lan_addr,
  public_addr,
  ipv6_candidate,
  mesh_addr,
  sealed_box,
  byte_length,  // a byte string of another length than its type's
  entry_count,  // a bounded list with more entries than its limit
  integer,      // an integer outside the type's range
  address,      // text that is not the address form asked for
  id_base64,    // not URL-safe unpadded canonical base64
  key_base64,   // not padded canonical base64
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::syntax;
  FieldCheck check = FieldCheck::none;
  // What the input held, as the text shows it: the key (missing_field), the
  // type and value (invalid_type), the integer (invalid_value), the tag
  // (unknown_variant), the parser's own text (syntax, duplicate_field).
  std::string seen{};
  // What the reader wanted: "u8", "a string", "socket address", the tags.
  std::string expected{};
  std::size_t limit = 0;  // bytes wanted, entries allowed, positional fields known
  std::size_t count = 0;  // bytes or positional fields found
  std::string path{};     // where in the value: "members[3].addr4"; empty at the top

  // The exact text without position, and with it (for logs and command replies).
  std::string message() const;
  std::string describe() const;
  bool operator==(const DecodeError&) const = default;
};

// The error a reader reports when `check` refuses a field's value.
DecodeError refused(FieldCheck check);

template <typename T>
using Decoded = std::expected<T, DecodeError>;

// True when the byte length lies in [min_len, max_len] and every byte
// satisfies `in_class`.
bool text_len_and_chars_ok(std::string_view text, std::size_t min_len, std::size_t max_len, bool (*in_class)(char));

bool validate_invite_code(std::string_view text);
bool validate_reason_code(std::string_view text);

// ---------------------------------------------------------------------------
// Text types

namespace detail {
struct HostIdRule { static bool check(std::string_view); static constexpr FieldCheck refusal = FieldCheck::host_id; };
struct RegionRule { static bool check(std::string_view); static constexpr FieldCheck refusal = FieldCheck::region; };
struct WssUrlRule { static bool check(std::string_view); static constexpr FieldCheck refusal = FieldCheck::wss_url; };
struct MeshLabelRule { static bool check(std::string_view); static constexpr FieldCheck refusal = FieldCheck::mesh_label; };
struct DnsLabelRule { static bool check(std::string_view); static constexpr FieldCheck refusal = FieldCheck::dns_label; };
struct InviteCodeRule { static bool check(std::string_view); static constexpr FieldCheck refusal = FieldCheck::invite_code; };
struct CodeRule { static bool check(std::string_view); static constexpr FieldCheck refusal = FieldCheck::code; };
struct NameRule { static bool check(std::string_view); static constexpr FieldCheck refusal = FieldCheck::name; };
}  // namespace detail

template <typename Rule>
class CheckedText {
 public:
  static std::expected<CheckedText, FieldCheck> make(std::string_view text) {
    if (!core::is_valid_utf8(text) || !Rule::check(text)) return std::unexpected(Rule::refusal);
    return CheckedText(std::string(text));
  }
  const std::string& str() const { return value_; }
  auto operator<=>(const CheckedText&) const = default;

 private:
  explicit CheckedText(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

using HostId = CheckedText<detail::HostIdRule>;
using Region = CheckedText<detail::RegionRule>;
using WssUrl = CheckedText<detail::WssUrlRule>;
using MeshLabel = CheckedText<detail::MeshLabelRule>;
using DnsLabel = CheckedText<detail::DnsLabelRule>;
using InviteCode = CheckedText<detail::InviteCodeRule>;
using Code = CheckedText<detail::CodeRule>;
using Name = CheckedText<detail::NameRule>;

// ---------------------------------------------------------------------------
// Numbers and addresses

class Port {
 public:
  static std::expected<Port, FieldCheck> make(std::uint16_t value);
  std::uint16_t value() const { return value_; }
  auto operator<=>(const Port&) const = default;

 private:
  explicit Port(std::uint16_t v) : value_(v) {}
  std::uint16_t value_;
};

// Addresses are the core's; a message field reads a socket address in the
// plain form only (SocketText::plain: no scope, no "+" before the port).
using IpAddr = core::IpAddress;
using SocketAddr = core::SocketAddress;

// The address as a message carries it: none for an IPv6 address with a
// scope (a link-local one learned from a socket), which no message can name.
std::optional<SocketAddr> message_addr(const SocketAddr& addr);

namespace detail {
struct LanAddrRule { static bool check(const SocketAddr&); static constexpr FieldCheck refusal = FieldCheck::lan_addr; };
struct PublicAddrRule { static bool check(const SocketAddr&); static constexpr FieldCheck refusal = FieldCheck::public_addr; };
struct Ipv6CandidateRule { static bool check(const SocketAddr&); static constexpr FieldCheck refusal = FieldCheck::ipv6_candidate; };
}  // namespace detail

template <typename Rule>
class CheckedAddr {
 public:
  static std::expected<CheckedAddr, FieldCheck> make(const SocketAddr& addr) {
    if (!Rule::check(addr)) return std::unexpected(Rule::refusal);
    return CheckedAddr(addr);
  }
  const SocketAddr& addr() const { return value_; }
  auto operator<=>(const CheckedAddr&) const = default;

 private:
  explicit CheckedAddr(const SocketAddr& v) : value_(v) {}
  SocketAddr value_;
};

using LanAddr = CheckedAddr<detail::LanAddrRule>;
using PublicAddr = CheckedAddr<detail::PublicAddrRule>;
using Ipv6Candidate = CheckedAddr<detail::Ipv6CandidateRule>;

// The IPv4 address of a member inside the mesh: 100.80.0.0/12 without
// 100.80.0.0/24.
class MeshAddr {
 public:
  static std::expected<MeshAddr, FieldCheck> make(std::array<std::uint8_t, 4> octets);
  const std::array<std::uint8_t, 4>& octets() const { return octets_; }
  std::string to_string() const;
  auto operator<=>(const MeshAddr&) const = default;

 private:
  explicit MeshAddr(std::array<std::uint8_t, 4> o) : octets_(o) {}
  std::array<std::uint8_t, 4> octets_;
};

// ---------------------------------------------------------------------------
// Byte strings

template <std::size_t N, typename Tag>
struct FixedBytes {
  static constexpr std::size_t size = N;
  std::array<std::uint8_t, N> bytes{};
  ByteView view() const { return {bytes.data(), N}; }
  auto operator<=>(const FixedBytes&) const = default;
};

struct MemberIdTag {};
struct GrantIdTag {};
struct InviteSecretTag {};
struct KeyTag {};
struct CredentialTag {};
struct NonceTag {};
struct MeetTicketTag {};

using MemberId = FixedBytes<8, MemberIdTag>;         // id encoding
using GrantId = FixedBytes<16, GrantIdTag>;          // id encoding
using InviteSecret = FixedBytes<16, InviteSecretTag>;  // id encoding
using Key = FixedBytes<32, KeyTag>;                  // key encoding (X25519 public keys, proofs)
using CredentialBytes = FixedBytes<172, CredentialTag>;  // key encoding
using ChallengeNonce = FixedBytes<32, NonceTag>;     // key encoding
using MeetTicket = FixedBytes<134, MeetTicketTag>;   // key encoding

inline constexpr std::size_t kSealedBoxMin = 41;
inline constexpr std::size_t kSealedBoxMax = 1065;
// The first byte of every sealed box: the format it is sealed in.
inline constexpr std::uint8_t kSealedBoxVersion = 1;

// A sealed box as it travels: 41 to 1065 bytes, first byte kSealedBoxVersion.
class SealedBox {
 public:
  static std::expected<SealedBox, FieldCheck> make(Bytes bytes);
  const Bytes& bytes() const { return bytes_; }
  auto operator<=>(const SealedBox&) const = default;

 private:
  explicit SealedBox(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

// ---------------------------------------------------------------------------
// JSON readers of the leaf types (used by every record reader)

namespace read {
Decoded<std::string> string(const Json& v, std::string_view expected = "a string");
Decoded<bool> boolean(const Json& v);
Decoded<std::uint8_t> u8(const Json& v);
Decoded<std::uint16_t> u16(const Json& v);
Decoded<std::uint32_t> u32(const Json& v);
Decoded<std::uint64_t> u64(const Json& v);
Decoded<std::int64_t> time(const Json& v);  // signed 64-bit seconds

template <typename T>
Decoded<T> text(const Json& v) {
  auto s = string(v);
  if (!s) return std::unexpected(s.error());
  auto r = T::make(*s);
  if (!r) return std::unexpected(refused(r.error()));
  return std::move(*r);
}

Decoded<Port> port(const Json& v);
Decoded<SocketAddr> socket_addr(const Json& v);
Decoded<LanAddr> lan_addr(const Json& v);
Decoded<PublicAddr> public_addr(const Json& v);
Decoded<Ipv6Candidate> ipv6_candidate(const Json& v);
Decoded<MeshAddr> mesh_addr(const Json& v);
Decoded<IpAddr> ip(const Json& v);
Decoded<IpAddr> ipv4(const Json& v);
Decoded<IpAddr> ipv6(const Json& v);

// Base64 in the id encoding (URL-safe, unpadded) or key encoding (standard,
// padded), then the exact decoded length.
Decoded<Bytes> id_bytes(const Json& v, std::size_t want);
Decoded<Bytes> key_bytes(const Json& v, std::size_t want);

template <typename T>
Decoded<T> id(const Json& v) {
  auto b = id_bytes(v, T::size);
  if (!b) return std::unexpected(b.error());
  T out;
  std::copy(b->begin(), b->end(), out.bytes.begin());
  return out;
}
template <typename T>
Decoded<T> key(const Json& v) {
  auto b = key_bytes(v, T::size);
  if (!b) return std::unexpected(b.error());
  T out;
  std::copy(b->begin(), b->end(), out.bytes.begin());
  return out;
}
Decoded<SealedBox> sealed_box(const Json& v);

// Bounded address lists: every entry is checked, then the limit.
Decoded<std::vector<LanAddr>> lan_list(const Json& v);             // at most 8
Decoded<std::vector<PublicAddr>> reflexive_list(const Json& v);    // at most 2
Decoded<std::vector<Ipv6Candidate>> ipv6_candidate_list(const Json& v);  // at most 4
}  // namespace read

// ---------------------------------------------------------------------------
// Writers (the forms the readers accept)

namespace write {
template <std::size_t N, typename Tag>
std::string id(const FixedBytes<N, Tag>& v) {
  return core::base64url_encode(v.view());
}
template <std::size_t N, typename Tag>
std::string key(const FixedBytes<N, Tag>& v) {
  return core::base64_encode(v.view());
}
inline std::string sealed_box(const SealedBox& b) { return core::base64_encode(b.bytes()); }
}  // namespace write

}  // namespace qorv::mesh
