/*
 * Encodes the service's own DNS answers and checks upstream ones before passing them on.
 * build_answer writes the question and uncompressed records; build_error gives a 12-byte
 * header-only reply. sanitize_upstream_answer runs qorv-core's parser, then a raw walk of every
 * section, turning any answer that runs past its end or holds a mesh address into SERVFAIL.
 */
#include "quorvane-meshdns/wire.hpp"

#include <algorithm>

namespace qorv::meshdns {

namespace {

using core::dns::read_u16;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

void write_name(Bytes& out, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    // Labels longer than 63 bytes, the DNS limit, are cut to 63; the name ends with a zero byte.
    const std::size_t n = std::min<std::size_t>(l.size(), 63);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
  }
  out.push_back(0);
}

// Error answer with the given id and RD bit.
Bytes error_answer(std::uint16_t id, bool rd, Rcode code) {
  Bytes out;
  out.reserve(12);
  put16(out, id);
  // QR plus the query's RD; opcode, AA, RA and all four counts stay zero.
  out.push_back(static_cast<std::uint8_t>(0x80 | (rd ? 1 : 0)));
  out.push_back(static_cast<std::uint8_t>(code));
  out.resize(12, 0);
  return out;
}

bool mesh_address_record(std::uint16_t type, std::span<const std::uint8_t> data) {
  IpAddress a;
  // Only A with 4 bytes or AAAA with 16 can carry a mesh address; any other record passes.
  if (type == kTypeA && data.size() == 4) {
    std::copy(data.begin(), data.end(), a.bytes.begin());
  } else if (type == kTypeAaaa && data.size() == 16) {
    a.v6 = true;
    std::copy(data.begin(), data.end(), a.bytes.begin());
  } else {
    return false;
  }
  return in_mesh_range(a);
}

// Walks every section of the raw message; false when a record runs past
// the end or an address record names a mesh address.
bool raw_sections_clean(std::span<const std::uint8_t> msg) {
  std::size_t pos = 12;
  const std::size_t questions = read_u16(msg, 4);
  // Answer, authority and additional records are walked alike: 10 fixed bytes after each name,
  // with RDLENGTH at offset 8.
  const std::size_t records = std::size_t{read_u16(msg, 6)} + read_u16(msg, 8) + read_u16(msg, 10);
  for (std::size_t i = 0; i < questions; ++i) {
    if (!read_name(msg, pos) || pos + 4 > msg.size()) return false;
    pos += 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    if (!read_name(msg, pos) || pos + 10 > msg.size()) return false;
    const std::uint16_t type = read_u16(msg, pos);
    const std::size_t length = read_u16(msg, pos + 8);
    pos += 10;
    if (pos + length > msg.size()) return false;
    if (mesh_address_record(type, msg.subspan(pos, length))) return false;
    pos += length;
  }
  return true;
}

}  // namespace

Bytes build_answer(const Query& query, bool authoritative, Rcode code, const std::vector<AnswerRecord>& records) {
  Bytes out;
  out.reserve(64);
  put16(out, query.id);
  // QR 0x80, opcode in bits 3..6, AA 0x04, RD echoed; byte 3 holds only the rcode, so RA is clear.
  out.push_back(static_cast<std::uint8_t>(0x80 | query.opcode << 3 | (authoritative ? 0x04 : 0) | (query.rd ? 1 : 0)));
  out.push_back(static_cast<std::uint8_t>(code));
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(records.size()));
  put16(out, 0);
  put16(out, 0);
  write_name(out, query.question.labels);
  put16(out, query.question.type);
  put16(out, query.question.qclass);
  for (const auto& r : records) {
    write_name(out, r.owner.empty() ? query.question.labels : r.owner);
    put16(out, r.type);
    put16(out, kClassIn);
    put32(out, r.ttl);
    if (r.type == kTypePtr) {
      // Encoded first to learn its length: laptop.home.mesh.example takes 26 bytes.
      Bytes target;
      write_name(target, r.target);
      put16(out, static_cast<std::uint16_t>(target.size()));
      out.insert(out.end(), target.begin(), target.end());
    } else {
      put16(out, static_cast<std::uint16_t>(r.data.size()));
      out.insert(out.end(), r.data.begin(), r.data.end());
    }
  }
  return out;
}

Bytes build_error(std::span<const std::uint8_t> query, Rcode code) {
  // Under 2 bytes the id is 0; under 3 bytes RD is clear.
  const std::uint16_t id = query.size() >= 2 ? read_u16(query, 0) : 0;
  const bool rd = query.size() >= 3 && (query[2] & 1) != 0;
  return error_answer(id, rd, code);
}

Bytes sanitize_upstream_answer(std::span<const std::uint8_t> answer, std::uint16_t client_id) {
  // For errors, RD is taken from the upstream answer.
  const bool rd = answer.size() >= 3 && (answer[2] & 1) != 0;
  auto parsed = parse_message(answer);
  if (!parsed) return error_answer(client_id, rd, Rcode::serv_fail);
  for (const auto& r : parsed->answers) {
    if (mesh_address_record(r.type, r.data)) return error_answer(client_id, rd, Rcode::serv_fail);
  }
  // The raw walk also checks authority and additional records and every record's bounds.
  if (!raw_sections_clean(answer)) return error_answer(client_id, rd, Rcode::serv_fail);
  Bytes out(answer.begin(), answer.end());
  // Only the id changes; all other bytes pass on as the resolver sent them.
  out[0] = static_cast<std::uint8_t>(client_id >> 8);
  out[1] = static_cast<std::uint8_t>(client_id);
  return out;
}

bool in_mesh_range(const IpAddress& a) {
  // The second octet's top nibble must be 0x50: 100.80 through 100.95 pass, 100.96 fails.
  if (!a.v6) return a.bytes[0] == 100 && (a.bytes[1] & 0xF0) == 80;
  static constexpr std::uint8_t prefix[6] = {0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0};
  return std::equal(std::begin(prefix), std::end(prefix), a.bytes.begin());
}

}  // namespace qorv::meshdns
