// DNS messages as the mesh DNS service reads and writes them: the query's
// header and first question, whole messages (questions and answer records)
// for checking upstream answers, and the answers the service builds (never
// compressed). The readers only parse; they have no effects.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/encoding.hpp"
#include "quorvane-quantum/device/values.hpp"

namespace qorv::meshdns {

using core::Bytes;
using quantum::device::IpAddress;

enum class DnsError : std::uint8_t {
  truncated,      // the message ends inside a field
  bad_label,      // a label length byte of 64 .. 191
  bad_pointer,    // a compression pointer that does not point backwards, or too many jumps
  name_too_long,  // the labels with their length bytes reach 256 bytes
  no_question,    // a query whose question count is 0
};
std::string_view to_string(DnsError e);

enum class Rcode : std::uint8_t { no_error = 0, serv_fail = 2, nx_domain = 3, refused = 5 };

enum class TypeKind : std::uint8_t { a, aaaa, ptr, other };
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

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
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;  // the answer section only
};

// Reads a (possibly compressed) name starting at `pos`; `pos` moves past it
// in the message (past the first pointer when there is one).
std::expected<std::vector<std::string>, DnsError> read_name(std::span<const std::uint8_t> msg, std::size_t& pos);
// The header and the first question.
std::expected<Query, DnsError> parse_query(std::span<const std::uint8_t> msg);
// The header, every question and the answer records.
std::expected<Message, DnsError> parse_message(std::span<const std::uint8_t> msg);

// A record of a local answer.
struct AnswerRecord {
  std::uint16_t type = kTypeA;
  std::uint32_t ttl = 600;
  Bytes data;                       // A and AAAA: the address bytes
  std::vector<std::string> target;  // PTR: the name pointed to
  std::vector<std::string> owner;   // empty: the question's name
};

// A local answer: the question as asked and the records, no compression.
Bytes build_answer(const Query& query, bool authoritative, Rcode code, const std::vector<AnswerRecord>& records);
// The 12-byte error answer to a raw query (its id and RD bit, no question).
Bytes build_error(std::span<const std::uint8_t> query, Rcode code);
// An upstream answer passed on with the client's id, or SERVFAIL when it
// does not parse, runs past its end, or names an address in a mesh range.
Bytes sanitize_upstream_answer(std::span<const std::uint8_t> answer, std::uint16_t client_id);

// The mesh ranges 100.80.0.0/12 and fd32:8e7a:a6e0::/48.
bool in_mesh_range(const IpAddress& a);

}  // namespace qorv::meshdns
