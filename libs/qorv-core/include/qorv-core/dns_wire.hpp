// Reading DNS messages (RFC 1035 layout): names with compression pointers,
// the header and questions, and the answer records. Shared by every reader
// of DNS bytes from outside (mesh DNS, the engine's resolvers). The readers
// only parse; every read is checked against the message's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/encoding.hpp"

namespace qorv::core::dns {

enum class DnsError : std::uint8_t {
  truncated,      // the message ends inside a field
  bad_label,      // a label length byte of 64 .. 191
  bad_pointer,    // a compression pointer that does not point backwards, or too many jumps
  name_too_long,  // the name, labels joined with ".", is longer than the reader takes
  no_question,    // a query whose question count is 0
};
std::string_view to_string(DnsError e);

enum class Rcode : std::uint8_t { no_error = 0, serv_fail = 2, nx_domain = 3, refused = 5 };

enum class TypeKind : std::uint8_t { a, aaaa, ptr, other };
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

// Header flag bits.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;
inline constexpr std::uint16_t kFlagRecursion = 0x0100;

struct Question {
  std::vector<std::string> labels;  // ASCII upper case lowered
  TypeKind kind = TypeKind::other;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;

  // Labels joined with ".".
  std::string name() const;
  // Equal labels, kind, type (for other types only) and class.
  bool same_as(const Question& o) const;
};

struct Query {
  std::uint16_t id = 0;
  std::uint8_t opcode = 0;  // 4 bits
  bool rd = false;
  Question question;  // the first one
};

struct ResourceRecord {
  std::vector<std::string> owner;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  Bytes data;
  std::size_t data_offset = 0;  // where `data` starts in the message (names in it may point back)
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;  // the answer section only
};

// The big-endian u16 at `at` (the caller has checked the length).
std::uint16_t read_u16(std::span<const std::uint8_t> msg, std::size_t at);

// The longest name taken by default, as text with "." between labels: the
// labels with their length bytes stay under 256 bytes.
inline constexpr std::size_t kNameTextMax = 254;

// Reads a (possibly compressed) name starting at `pos`; `pos` moves past it
// in the message (past the first pointer when there is one). More than
// `max_pointers` pointers in one name is bad_pointer; a name whose text is
// longer than `name_text_max` is name_too_long.
std::expected<std::vector<std::string>, DnsError> read_name(
    std::span<const std::uint8_t> msg, std::size_t& pos,
    std::size_t max_pointers = std::numeric_limits<std::size_t>::max(), std::size_t name_text_max = kNameTextMax);
// The header and the first question.
std::expected<Query, DnsError> parse_query(std::span<const std::uint8_t> msg);
// The header, every question and the answer records; names with at most
// `max_pointers` pointers each, read as read_name reads them.
std::expected<Message, DnsError> parse_message(std::span<const std::uint8_t> msg,
                                               std::size_t max_pointers = std::numeric_limits<std::size_t>::max(),
                                               std::size_t name_text_max = kNameTextMax);

}  // namespace qorv::core::dns
