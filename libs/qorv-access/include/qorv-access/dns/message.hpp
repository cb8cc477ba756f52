// The engine's DNS questions and the checks of their answers, for plain
// DNS over UDP and for DNS-over-HTTPS alike: an answer counts only when it
// is a response (QR set), complete (TC clear), carries the query's id,
// asks exactly the question that was sent, and its address records belong
// to the asked name or to a name the CNAME chain from it leads to.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/encoding.hpp"
#include "qorv-access/vetting.hpp"

namespace qorv::access::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;

// All trailing dots removed, ASCII lower case.
std::string normalize_host(std::string_view host);

// A query with this id, recursion desired, one question of `type` (A or
// AAAA) and class IN. One trailing dot of `name` is dropped; none when the
// rest is empty, not ASCII, has a label outside 1 to 63 bytes, or encodes
// to 256 bytes or more.
std::optional<core::Bytes> encode_query(std::string_view name, std::uint16_t type, std::uint16_t id);

struct TtlAddress {
  std::uint32_t ttl = 0;  // seconds
  core::IpAddress address;
};

enum class AnswerError : std::uint8_t {
  malformed,          // a read ran past the end, a bad label or pointer, a name too long or not ASCII
  wrong_id,           // not the id of the query
  not_a_response,     // QR clear
  truncated,          // TC set: the whole answer did not fit
  rcode,              // the server reported an error (see `rcode`)
  question_mismatch,  // not exactly one question, or another name, type or class
  too_many_records,   // more than 64 answer records
};
std::string_view to_string(AnswerError e);

struct AnswerFailure {
  AnswerError error = AnswerError::malformed;
  std::uint8_t rcode = 0;  // with AnswerError::rcode
  bool operator==(const AnswerFailure&) const = default;
};

// The addresses of `type` that an answer gives for `name` (normalised as
// encode_query does), in record order; records of another type, class or
// owner, and address records of the wrong length, are passed over.
std::expected<std::vector<TtlAddress>, AnswerFailure> read_answer(std::span<const std::uint8_t> message,
                                                                  std::uint16_t id, std::string_view name,
                                                                  std::uint16_t type);

// The request target of a DNS-over-HTTPS GET: `path`, "?dns=" and the query
// in URL-safe base64 without padding.
std::string doh_request_path(std::string_view path, std::span<const std::uint8_t> query);

}  // namespace qorv::access::dns
