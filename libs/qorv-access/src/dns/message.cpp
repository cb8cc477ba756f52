/*
 * Builds DNS queries in wire format and checks each response against the query that was sent,
 * returning the A or AAAA addresses with their TTLs. encode_query and read_answer work as a pair:
 * the id, name and type given to one must be given to the other. read_answer rejects any message
 * whose id, flags, question count or echoed question differ. Answer records are followed through
 * CNAME chains by owner name, and every name must be ASCII. doh_request_path puts an encoded query
 * into a GET path as base64url.
 */
#include "qorv-access/dns/message.hpp"

#include <algorithm>
#include <cstring>

#include "qorv-core/dns_wire.hpp"
#include "qorv-core/text.hpp"

namespace qorv::access::dns {

namespace wire = core::dns;

namespace {

// Upper bound on the answer count in the header. Messages claiming more are rejected before any
// parsing.
constexpr std::size_t kMaxAnswers = 64;
constexpr std::size_t kMaxPointers = 8;
// Names in answers are taken while their text stays under 256 bytes.
constexpr std::size_t kNameTextMax = 255;

// One trailing dot dropped, lower case.
std::string query_name(std::string_view name) {
  // Drops only one dot, whereas normalize_host drops all of them.
  if (name.ends_with('.')) name.remove_suffix(1);
  return core::ascii_lower(name);
}

bool ascii(const std::vector<std::string>& labels) {
  for (const auto& l : labels)
    for (unsigned char c : l)
      if (c >= 0x80) return false;
  return true;
}

std::string joined(const std::vector<std::string>& labels) {
  return core::join(labels, ".");
}

void put16(core::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// Drops every trailing dot, so "Example.COM.." becomes "example.com".
std::string normalize_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return core::ascii_lower(host);
}

std::optional<core::Bytes> encode_query(std::string_view name, std::uint16_t type, std::uint16_t id) {
  // One trailing dot is accepted as the fully qualified form. "." alone becomes empty and is
  // refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  core::Bytes out;
  // Header fields: the id, the recursion-desired flag, one question, and zero answer, authority
  // and additional records.
  put16(out, id);
  put16(out, wire::kFlagRecursion);
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  // Wire length of the name. It starts at 1 for the closing zero byte, and each label adds its
  // length plus its length byte, so "a.bc" gives 1+2+3=6. A total of 256 or more is refused.
  std::size_t encoded = 1;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty labels, coming from "..", a leading dot or a second trailing dot, are refused, as are
    // labels over 63 bytes.
    if (label.empty() || label.size() > 63) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    for (unsigned char c : label) {
      // Non-ASCII bytes are refused. The name is sent in the letter case given.
      if (c >= 0x80) return std::nullopt;
      out.push_back(c);
    }
    encoded += label.size() + 1;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (encoded >= 256) return std::nullopt;
  out.push_back(0);
  put16(out, type);
  put16(out, wire::kClassIn);
  return out;
}

std::string_view to_string(AnswerError e) {
  switch (e) {
    case AnswerError::malformed: return "malformed";
    case AnswerError::wrong_id: return "id mismatch";
    case AnswerError::not_a_response: return "not a response";
    case AnswerError::truncated: return "truncated";
    case AnswerError::rcode: return "error code";
    case AnswerError::question_mismatch: return "another question";
    case AnswerError::too_many_records: return "too many records";
  }
  return "unknown";
}

std::expected<std::vector<TtlAddress>, AnswerFailure> read_answer(std::span<const std::uint8_t> message,
                                                                  std::uint16_t id, std::string_view name,
                                                                  std::uint16_t type) {
  auto fail = [](AnswerError e, std::uint8_t rcode = 0) { return std::unexpected(AnswerFailure{e, rcode}); };
  // Too short to hold the 12-byte header.
  if (message.size() < 12) return fail(AnswerError::malformed);
  const std::uint16_t flags = wire::read_u16(message, 2);
  // The cheap header checks run before the full parse, in a fixed order that decides which error
  // is reported.
  if (wire::read_u16(message, 0) != id) return fail(AnswerError::wrong_id);
  if (!(flags & wire::kFlagResponse)) return fail(AnswerError::not_a_response);
  if (flags & wire::kFlagTruncated) return fail(AnswerError::truncated);
  // The low four flag bits are the response code. Any nonzero code is returned with the failure.
  if (const auto rcode = static_cast<std::uint8_t>(flags & 0x0F); rcode != 0) return fail(AnswerError::rcode, rcode);
  if (wire::read_u16(message, 4) != 1) return fail(AnswerError::question_mismatch);
  if (wire::read_u16(message, 6) > kMaxAnswers) return fail(AnswerError::too_many_records);
  auto parsed = wire::parse_message(message, kMaxPointers, kNameTextMax);
  if (!parsed) return fail(AnswerError::malformed);
  const auto& question = parsed->questions.front();
  if (!ascii(question.labels)) return fail(AnswerError::malformed);
  const std::string asked = query_name(name);
  // The echoed question must equal the sent name, after lowering and dropping one trailing dot,
  // and must match the type and class IN.
  if (joined(question.labels) != asked || question.type != type || question.qclass != wire::kClassIn)
    return fail(AnswerError::question_mismatch);

  // Owner names whose records count. The list starts with the asked name and grows with each CNAME
  // target. Because this is a single pass, a chain is followed only when each CNAME comes before
  // the records of its target.
  std::vector<std::string> wanted{asked};
  std::vector<TtlAddress> out;
  for (const auto& record : parsed->answers) {
    // A non-ASCII owner fails the whole answer, even when the record would otherwise be skipped.
    if (!ascii(record.owner)) return fail(AnswerError::malformed);
    if (record.rclass != wire::kClassIn) continue;
    if (std::find(wanted.begin(), wanted.end(), joined(record.owner)) == wanted.end()) continue;
    if (record.type == wire::kTypeCname) {
      std::size_t pos = record.data_offset;
      // The target is read from the message prefix that ends at this record's data. Compression
      // pointers to earlier bytes can therefore resolve, but the name cannot run past the record.
      auto target =
          wire::read_name(message.first(record.data_offset + record.data.size()), pos, kMaxPointers, kNameTextMax);
      if (!target || !ascii(*target)) return fail(AnswerError::malformed);
      wanted.push_back(joined(*target));
    } else if (record.type == type && type == kTypeA && record.data.size() == 4) {
      std::array<std::uint8_t, 4> v4{};
      std::memcpy(v4.data(), record.data.data(), 4);
      out.push_back({record.ttl, core::IpAddress::v4_of(v4)});
    } else if (record.type == type && type == kTypeAaaa && record.data.size() == 16) {
      std::array<std::uint8_t, 16> v6{};
      std::memcpy(v6.data(), record.data.data(), 16);
      out.push_back({record.ttl, core::IpAddress::v6_of(v6)});
    }
  }
  // An empty list is a valid result, for example an answer holding only CNAMEs.
  return out;
}

std::string doh_request_path(std::string_view path, std::span<const std::uint8_t> query) {
  return std::string(path) + "?dns=" + core::base64url_encode(core::ByteView(query.data(), query.size()));
}

}  // namespace qorv::access::dns
