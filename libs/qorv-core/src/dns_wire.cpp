/*
 * Reads DNS wire-format messages from a byte span: the 12-byte header, questions and answer
 * records. Names become lists of lower-cased labels, and compression pointers may only point
 * backwards, with a cap on pointer count and on the dotted name length. parse_query reads one
 * question of a query; parse_message reads every question and answer, copying each answer's data
 * and keeping its offset in the message. Every failure is a DnsError, never an out-of-range read.
 */
#include "qorv-core/dns_wire.hpp"

namespace qorv::core::dns {

namespace {

// A, AAAA and PTR get their own kind; every other type is other, which same_as then compares by
// raw type number.
TypeKind kind_of(std::uint16_t type) {
  switch (type) {
    case kTypeA: return TypeKind::a;
    case kTypeAaaa: return TypeKind::aaaa;
    case kTypePtr: return TypeKind::ptr;
    default: return TypeKind::other;
  }
}

// Reads a name, then the 2-byte type and 2-byte class; pos ends just past the class.
std::expected<Question, DnsError> read_question(std::span<const std::uint8_t> msg, std::size_t& pos,
                                                std::size_t max_pointers, std::size_t name_text_max) {
  auto labels = read_name(msg, pos, max_pointers, name_text_max);
  if (!labels) return std::unexpected(labels.error());
  // The name may end right at the end of the message, so the fixed fields need their own bounds
  // check.
  if (pos + 4 > msg.size()) return std::unexpected(DnsError::truncated);
  Question q;
  q.labels = std::move(*labels);
  q.type = read_u16(msg, pos);
  q.kind = kind_of(q.type);
  q.qclass = read_u16(msg, pos + 2);
  pos += 4;
  return q;
}

}  // namespace

std::string_view to_string(DnsError e) {
  switch (e) {
    case DnsError::truncated: return "truncated";
    case DnsError::bad_label: return "bad_label";
    case DnsError::bad_pointer: return "bad_pointer";
    case DnsError::name_too_long: return "name_too_long";
    case DnsError::no_question: return "no_question";
  }
  return "unknown";
}

std::string Question::name() const {
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += '.';
    out += l;
  }
  return out;
}

// Labels are already lower-cased by read_name, so this comparison ignores ASCII case in names.
bool Question::same_as(const Question& o) const {
  if (labels != o.labels || kind != o.kind || qclass != o.qclass) return false;
  return kind != TypeKind::other || type == o.type;
}

// Big-endian; the caller must have checked that at+1 lies inside msg.
std::uint16_t read_u16(std::span<const std::uint8_t> msg, std::size_t at) {
  return static_cast<std::uint16_t>(msg[at] << 8 | msg[at + 1]);
}

// pos moves past the name as written at pos: past its zero byte, or past the first pointer's two
// bytes, which end the inline part; bytes reached by jumping never move pos.
std::expected<std::vector<std::string>, DnsError> read_name(std::span<const std::uint8_t> msg, std::size_t& pos,
                                                            std::size_t max_pointers, std::size_t name_text_max) {
  std::vector<std::string> labels;
  std::size_t at = pos;
  std::size_t text_len = 0;  // the labels joined with "."
  std::size_t jumps = 0;
  bool jumped = false;
  for (;;) {
    if (at >= msg.size()) return std::unexpected(DnsError::truncated);
    const std::uint8_t len = msg[at];
    if (len == 0) {
      // After a jump, the zero byte lies elsewhere in the message, so pos keeps the value set at
      // the first pointer.
      if (!jumped) pos = at + 1;
      return labels;
    }
    // Length bytes 0 to 63 are plain labels, 64 to 191 are refused, and 192 and up start a
    // two-byte pointer.
    if (len < 64) {
      if (at + 1 + len > msg.size()) return std::unexpected(DnsError::truncated);
      text_len += (labels.empty() ? 0u : 1u) + len;
      if (text_len > name_text_max) return std::unexpected(DnsError::name_too_long);
      std::string label(reinterpret_cast<const char*>(msg.data() + at + 1), len);
      for (auto& c : label) {
        // Only ASCII letters are folded; every other byte is kept as it is.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      labels.push_back(std::move(label));
      at += 1 + len;
      continue;
    }
    if (len < 192) return std::unexpected(DnsError::bad_label);
    if (at + 2 > msg.size()) return std::unexpected(DnsError::truncated);
    // The low six bits of the first byte and the whole second byte form a 14-bit offset: C0 0C
    // points to offset 12, the first byte after the header.
    const std::size_t target = std::size_t{len & 0x3Fu} << 8 | msg[at + 1];
    // Pointing backwards only, every pointer moves strictly down: no loop
    // can last longer than the message.
    if (target >= at || ++jumps > msg.size() || jumps > max_pointers) return std::unexpected(DnsError::bad_pointer);
    if (!jumped) pos = at + 2;
    jumped = true;
    at = target;
  }
}

std::expected<Query, DnsError> parse_query(std::span<const std::uint8_t> msg) {
  // The header is 12 bytes, with the question count at offset 4.
  if (msg.size() < 12) return std::unexpected(DnsError::truncated);
  if (read_u16(msg, 4) == 0) return std::unexpected(DnsError::no_question);
  Query q;
  q.id = read_u16(msg, 0);
  // Byte 2 holds the opcode in bits 3 to 6 and the recursion-desired flag in bit 0.
  q.opcode = static_cast<std::uint8_t>(msg[2] >> 3 & 0x0F);
  q.rd = (msg[2] & 1) != 0;
  std::size_t pos = 12;
  // Only the first question is read. The pointer count is uncapped here, since backward-only
  // pointers already bound the walk.
  auto question = read_question(msg, pos, std::numeric_limits<std::size_t>::max(), kNameTextMax);
  if (!question) return std::unexpected(question.error());
  q.question = std::move(*question);
  return q;
}

std::expected<Message, DnsError> parse_message(std::span<const std::uint8_t> msg, std::size_t max_pointers,
                                               std::size_t name_text_max) {
  if (msg.size() < 12) return std::unexpected(DnsError::truncated);
  Message m;
  m.id = read_u16(msg, 0);
  m.flags = read_u16(msg, 2);
  std::size_t pos = 12;
  // Authority and additional sections are not read; their bytes after the answers are left alone.
  const std::size_t questions = read_u16(msg, 4);
  const std::size_t answers = read_u16(msg, 6);
  for (std::size_t i = 0; i < questions; ++i) {
    auto q = read_question(msg, pos, max_pointers, name_text_max);
    if (!q) return std::unexpected(q.error());
    m.questions.push_back(std::move(*q));
  }
  for (std::size_t i = 0; i < answers; ++i) {
    auto owner = read_name(msg, pos, max_pointers, name_text_max);
    if (!owner) return std::unexpected(owner.error());
    if (pos + 10 > msg.size()) return std::unexpected(DnsError::truncated);
    ResourceRecord r;
    r.owner = std::move(*owner);
    r.type = read_u16(msg, pos);
    r.rclass = read_u16(msg, pos + 2);
    // The 32-bit TTL is built from two big-endian halves.
    r.ttl = std::uint32_t{read_u16(msg, pos + 4)} << 16 | read_u16(msg, pos + 6);
    const std::size_t length = read_u16(msg, pos + 8);
    pos += 10;
    if (pos + length > msg.size()) return std::unexpected(DnsError::truncated);
    r.data.assign(msg.begin() + static_cast<std::ptrdiff_t>(pos),
                  msg.begin() + static_cast<std::ptrdiff_t>(pos + length));
    // The offset lets a caller resolve compressed names inside the record data against the whole
    // message.
    r.data_offset = pos;
    pos += length;
    m.answers.push_back(std::move(r));
  }
  return m;
}

}  // namespace qorv::core::dns
