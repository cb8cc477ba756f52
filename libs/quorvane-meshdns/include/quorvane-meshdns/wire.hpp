// DNS messages as the mesh DNS service reads and writes them: the query's
// header and first question, whole messages (questions and answer records)
// for checking upstream answers (qorv-core's readers), and the answers the
// service builds (never compressed).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/dns_wire.hpp"
#include "qorv-core/encoding.hpp"
#include "quorvane-quantum/device/values.hpp"

namespace qorv::meshdns {

using core::Bytes;
using quantum::device::IpAddress;

// The readers are the shared ones of qorv-core.
using core::dns::DnsError;
using core::dns::kClassIn;
using core::dns::kTypeA;
using core::dns::kTypeAaaa;
using core::dns::kTypePtr;
using core::dns::Message;
using core::dns::parse_message;
using core::dns::parse_query;
using core::dns::Query;
using core::dns::Question;
using core::dns::Rcode;
using core::dns::read_name;
using core::dns::ResourceRecord;
using core::dns::to_string;
using core::dns::TypeKind;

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
