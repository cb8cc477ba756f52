// TUN offload: virtio-net header coding, Internet checksums, the splitter for
// outbound TSO frames and the coalescer for inbound TCP segments.
#include "quorvane-quantum/device/offload.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "cpu_features.hpp"
#include "quorvane-quantum/bytes.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/event_poll.hpp"

namespace qorv::quantum::device {

namespace {

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kUrg = 0x20;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kMaxPacket = 2048;

std::uint32_t fold32(std::uint64_t s) {
  while (s >> 32) s = (s & 0xFFFFFFFFu) + (s >> 32);
  return static_cast<std::uint32_t>(s);
}

// The sum of the first n bytes (a multiple of 32) as 16-bit native-order
// halves, in vector lanes: each 32-bit lane adds one 16-bit half per step,
// so 65535 steps cannot overflow it. With kCopy the bytes go to `out` on
// the way.
using SumLane = std::uint32_t __attribute__((vector_size(32), aligned(1), may_alias));
template <bool kCopy>
[[gnu::always_inline]] inline std::uint64_t sum_lanes(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
  std::uint64_t total = 0;
  while (n != 0) {
    const std::size_t steps = std::min<std::size_t>(n / 32, 65535);
    SumLane lo{}, hi{};
    for (std::size_t i = 0; i < steps; ++i) {
      const SumLane w = *reinterpret_cast<const SumLane*>(p);
      if constexpr (kCopy) {
        *reinterpret_cast<SumLane*>(out) = w;
        out += 32;
      }
      lo += w & 0xFFFF;
      hi += w >> 16;
      p += 32;
    }
    n -= steps * 32;
    for (int j = 0; j < 8; ++j) total += std::uint64_t{lo[j]} + hi[j];
  }
  return total;
}

[[gnu::target("avx2")]] std::uint64_t offload_sum_lanes_avx2(const std::uint8_t* p, std::size_t n) {
  return sum_lanes<false>(p, n, nullptr);
}

[[gnu::target("avx2")]] std::uint64_t offload_sum_lanes_copy_avx2(const std::uint8_t* p, std::size_t n,
                                                                  std::uint8_t* out) {
  return sum_lanes<true>(p, n, out);
}

// The AVX2 form where the processor has it.
std::uint64_t offload_sum_lanes(const std::uint8_t* p, std::size_t n) {
  return cpu_has_avx2() ? offload_sum_lanes_avx2(p, n) : sum_lanes<false>(p, n, nullptr);
}

std::uint64_t offload_sum_lanes_copy(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
  return cpu_has_avx2() ? offload_sum_lanes_copy_avx2(p, n, out) : sum_lanes<true>(p, n, out);
}

// The folded sum of n bytes (as checksum::sum without its initial value);
// with kCopy the bytes are copied to `out` on the way, so a packet is read
// once to be both moved and summed.
template <bool kCopy>
std::uint32_t sum_bytes(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
  // Sums native-order words (16-bit halves in the lanes, 32-bit words in the
  // tail) in a 64-bit accumulator; ones' complement addition is byte-order
  // independent (RFC 1071 section 2), so the folded result only needs a byte
  // swap on a little-endian host.
  const std::size_t wide = n & ~std::size_t{31};
  std::uint64_t acc = 0;
  if (wide != 0) {
    if constexpr (kCopy) {
      acc = offload_sum_lanes_copy(p, wide, out);
      out += wide;
    } else {
      acc = offload_sum_lanes(p, wide);
    }
    p += wide;
    n -= wide;
  }
  if constexpr (kCopy) std::memcpy(out, p, n);
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  std::uint16_t tail_pair = 0;
  if (n >= 2) {
    std::memcpy(&tail_pair, p, 2);
    acc += tail_pair;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // Padded with a zero byte after it, in memory order.
    std::uint8_t pad[2] = {p[0], 0};
    std::memcpy(&tail_pair, pad, 2);
    acc += tail_pair;
  }
  std::uint64_t folded = acc;
  while (folded >> 16) folded = (folded & 0xFFFF) + (folded >> 16);
  auto r = static_cast<std::uint16_t>(folded);
  if constexpr (std::endian::native == std::endian::little) r = static_cast<std::uint16_t>((r >> 8) | (r << 8));
  return r;
}

// Where a packet's addresses start and how long each is.
std::size_t addr_offset(bool ipv6) { return ipv6 ? 8 : 12; }
std::size_t addr_len(bool ipv6) { return ipv6 ? 16 : 4; }

// Whether a TCP segment, given as its IP and TCP headers and its payload
// apart, carries a right checksum. The TCP header is a whole number of
// words, so the sums of the two parts add up.
bool tcp_checksum_ok(const std::uint8_t* headers, std::size_t ip_header_len, std::size_t headers_len, bool ipv6,
                     std::span<const std::uint8_t> payload) {
  const std::uint8_t* addrs = headers + addr_offset(ipv6);
  const std::size_t alen = addr_len(ipv6);
  const std::size_t tcp_headers = headers_len - ip_header_len;
  std::uint32_t s = checksum::tcp_pseudo_sum({addrs, alen}, {addrs + alen, alen},
                                             static_cast<std::uint32_t>(tcp_headers + payload.size()));
  return checksum::fold(checksum::sum(payload, checksum::sum({headers + ip_header_len, tcp_headers}, s))) == 0xFFFF;
}

void write_ipv4_checksum(std::uint8_t* ip) {
  ip[10] = 0;
  ip[11] = 0;
  store_be16(ip + 10, checksum::finish(checksum::sum({ip, 20})));
}

// The parsed headers of one packet the coalescer may take.
struct TcpPacket {
  bool ipv6 = false;
  std::size_t ip_header_len = 0;
  std::size_t headers_len = 0;
  std::size_t payload_len = 0;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
};

std::optional<TcpPacket> parse_for_coalescing(std::span<const std::uint8_t> p) {
  TcpPacket t;
  if (p.size() >= 40 && p[0] == 0x45) {
    if (p[9] != 6 || p[6] != 0x40 || p[7] != 0x00) return std::nullopt;
    // A packet with bytes beyond its IP length would carry them into the
    // merged payload.
    if (load_be16(p.data() + 2) != p.size()) return std::nullopt;
    t.ip_header_len = 20;
  } else if (p.size() >= 60 && (p[0] >> 4) == 6) {
    if (p[6] != 6) return std::nullopt;
    if (std::size_t{load_be16(p.data() + 4)} + 40 != p.size()) return std::nullopt;
    t.ipv6 = true;
    t.ip_header_len = 40;
  } else {
    return std::nullopt;
  }
  const std::uint8_t* tcp = p.data() + t.ip_header_len;
  if (tcp[12] < 0x50) return std::nullopt;
  t.headers_len = t.ip_header_len + std::size_t{static_cast<std::uint8_t>(tcp[12] >> 4)} * 4;
  if (t.headers_len >= p.size()) return std::nullopt;  // headers must fit and the payload be non-empty
  t.payload_len = p.size() - t.headers_len;
  t.flags = tcp[13];
  if (t.flags & (kSyn | kRst | kUrg)) return std::nullopt;
  t.sequence = load_be32(tcp + 4);
  return t;
}

// One packet to a TUN queue: the kernel takes it whole or not at all, so
// there is no short write to continue (unlike core::write_all on a stream).
// A TUN write takes the whole packet or fails.
bool writev_packet(int fd, const iovec* iov, int count) {
  for (;;) {
    if (::writev(fd, iov, count) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

VirtioNetHeader VirtioNetHeader::decode(std::span<const std::uint8_t, kSize> b) {
  VirtioNetHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, b.data() + 2, 2);
  std::memcpy(&h.gso_size, b.data() + 4, 2);
  std::memcpy(&h.csum_start, b.data() + 6, 2);
  std::memcpy(&h.csum_offset, b.data() + 8, 2);
  return h;
}

void VirtioNetHeader::encode(std::span<std::uint8_t, kSize> out) const {
  out[0] = flags;
  out[1] = gso_type;
  std::memcpy(out.data() + 2, &hdr_len, 2);
  std::memcpy(out.data() + 4, &gso_size, 2);
  std::memcpy(out.data() + 6, &csum_start, 2);
  std::memcpy(out.data() + 8, &csum_offset, 2);
}

namespace checksum {

std::uint32_t sum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  return fold32(std::uint64_t{initial} + sum_bytes<false>(data.data(), data.size(), nullptr));
}

std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

std::uint16_t finish(std::uint32_t s) { return static_cast<std::uint16_t>(~fold(s)); }

std::uint16_t update32(std::uint16_t stored, std::uint32_t old_value, std::uint32_t new_value) {
  // RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'), over both 16-bit halves.
  std::uint32_t s = static_cast<std::uint16_t>(~stored);
  s += static_cast<std::uint16_t>(~(old_value >> 16)) + static_cast<std::uint16_t>(~old_value);
  s += (new_value >> 16) + (new_value & 0xFFFF);
  return finish(s);
}

std::uint32_t tcp_pseudo_sum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                             std::uint32_t tcp_length) {
  std::uint32_t s = sum(dst, sum(src));
  return fold32(std::uint64_t{s} + 6 + (tcp_length >> 16) + (tcp_length & 0xFFFF));
}

}  // namespace checksum

std::optional<SegmentSplitter> SegmentSplitter::prepare(const VirtioNetHeader& header,
                                                        std::span<const std::uint8_t> frame) {
  SegmentSplitter s;
  if (header.gso_size == 0) return std::nullopt;
  if (header.gso_type == VirtioNetHeader::kGsoTcpV4) {
    if (frame.empty() || (frame[0] & 0x0F) != 5) return std::nullopt;
    s.ip_header_len_ = 20;
  } else if (header.gso_type == VirtioNetHeader::kGsoTcpV6) {
    s.ip_header_len_ = 40;
    s.ipv6_ = true;
  } else {
    return std::nullopt;
  }
  if (frame.size() < s.ip_header_len_ + 20) return std::nullopt;
  const std::uint8_t* tcp = frame.data() + s.ip_header_len_;
  if (tcp[12] < 0x50) return std::nullopt;
  s.headers_len_ = s.ip_header_len_ + std::size_t{static_cast<std::uint8_t>(tcp[12] >> 4)} * 4;
  if (s.headers_len_ > frame.size()) return std::nullopt;
  s.payload_len_ = frame.size() - s.headers_len_;
  s.gso_size_ = header.gso_size;
  if (s.payload_len_ <= s.gso_size_) return std::nullopt;
  s.frame_ = frame;
  s.sequence_ = load_be32(tcp + 4);
  s.tcp_flags_ = tcp[13];
  s.ip_id_ = s.ipv6_ ? 0 : load_be16(frame.data() + 4);
  const std::uint8_t* addrs = frame.data() + addr_offset(s.ipv6_);
  const std::size_t alen = addr_len(s.ipv6_);
  s.pseudo_sum_ = checksum::sum({addrs + alen, alen}, checksum::sum({addrs, alen})) + 6;
  std::uint8_t h[kMaxSegmentHeaders];
  std::memcpy(h, frame.data(), s.headers_len_);
  std::uint8_t* t = h + s.ip_header_len_;
  std::memset(t + 4, 0, 4);                     // sequence number
  t[13] = 0;                                    // flags
  std::memset(t + kTcpChecksumOffset, 0, 2);
  s.tcp_sum_ = checksum::sum({t, s.headers_len_ - s.ip_header_len_});
  if (!s.ipv6_) {
    std::memset(h + 2, 0, 4);  // total length, identification
    std::memset(h + 10, 0, 2);
    s.ip_sum_ = checksum::sum({h, s.ip_header_len_});
  }
  return s;
}

std::size_t SegmentSplitter::next_size() const {
  std::size_t offset = index_ * gso_size_;
  if (offset >= payload_len_) return 0;
  return headers_len_ + std::min(gso_size_, payload_len_ - offset);
}

std::optional<std::size_t> SegmentSplitter::next(std::span<std::uint8_t> out) {
  const std::size_t offset = index_ * gso_size_;
  if (offset >= payload_len_) return std::nullopt;
  const std::size_t chunk = std::min(gso_size_, payload_len_ - offset);
  const std::size_t len = headers_len_ + chunk;
  if (out.size() < len) return std::nullopt;  // keep the place for a later call

  // The headers go out as the frame has them, then the fields that differ
  // per segment are stored over them and the checksums made from the sums
  // taken once and these fields' values. Nothing just written is read
  // back: such a load waits for every store before it to reach the cache,
  // and a transmit batch's lines are mostly another core's.
  std::uint8_t* o = out.data();
  std::memcpy(o, frame_.data(), headers_len_);
  std::uint8_t* tcp = o + ip_header_len_;
  const std::uint32_t sequence = sequence_ + static_cast<std::uint32_t>(offset);
  const bool last = offset + chunk >= payload_len_;
  const std::uint8_t flags = last ? tcp_flags_ : static_cast<std::uint8_t>(tcp_flags_ & ~(kFin | kPsh));
  store_be32(tcp + 4, sequence);
  tcp[13] = flags;
  if (ipv6_) {
    store_be16(o + 4, static_cast<std::uint16_t>(len - 40));
  } else {
    const auto id = static_cast<std::uint16_t>(ip_id_ + index_);
    store_be16(o + 2, static_cast<std::uint16_t>(len));
    store_be16(o + 4, id);
    store_be16(o + 10, checksum::finish(fold32(std::uint64_t{ip_sum_} + len + id)));
  }
  const std::uint32_t payload_sum = sum_bytes<true>(frame_.data() + headers_len_ + offset, chunk, o + headers_len_);
  // The TCP header is a whole number of words, so its sum and the
  // payload's, taken while it was copied, add up.
  const std::uint64_t tcp_len = len - ip_header_len_;
  const std::uint64_t total = std::uint64_t{pseudo_sum_} + (tcp_len >> 16) + (tcp_len & 0xFFFF) + tcp_sum_ +
                              (sequence >> 16) + (sequence & 0xFFFF) + flags + payload_sum;
  store_be16(tcp + kTcpChecksumOffset, checksum::finish(fold32(total)));
  ++index_;
  return len;
}

bool complete_checksum(std::span<std::uint8_t> frame, std::uint16_t csum_start, std::uint16_t csum_offset) {
  const std::size_t start = csum_start;
  const std::size_t at = start + csum_offset;
  if (start >= frame.size() || at + 2 > frame.size()) return false;
  std::uint16_t c = checksum::finish(checksum::sum(frame.subspan(start)));
  if (c == 0) c = 0xFFFF;
  store_be16(frame.data() + at, c);
  return true;
}

bool write_packet(TunQueue& queue, std::span<const std::uint8_t> packet) {
  static const std::uint8_t zero_header[VirtioNetHeader::kSize] = {};
  iovec iov[2];
  int count = 0;
  if (queue.vnet_hdr) iov[count++] = {const_cast<std::uint8_t*>(zero_header), sizeof zero_header};
  iov[count++] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
  return writev_packet(queue.fd, iov, count);
}

bool coalescing_enabled(const TunQueue& queue) {
  return queue.vnet_hdr && tun_gso_enabled() && queue.coalescing_allowed.load(std::memory_order_relaxed);
}

namespace {
// Whether two packets of the same family belong to one TCP flow: addresses
// and ports.
bool same_flow(const std::uint8_t* a, const std::uint8_t* b, bool ipv6, std::size_t ip_header_len) {
  const std::size_t at = addr_offset(ipv6);
  const std::size_t len = 2 * addr_len(ipv6);
  return std::memcmp(a + at, b + at, len) == 0 && std::memcmp(a + ip_header_len, b + ip_header_len, 4) == 0;
}
}  // namespace

bool Coalescer::passes_by(std::span<const std::uint8_t> p) {
  if (p.empty()) return true;
  if ((p[0] >> 4) == 4) return p.size() < 20 || p[9] != 6;
  if ((p[0] >> 4) == 6) return p.size() < 40 || p[6] == 17 || p[6] == 58;  // UDP, ICMPv6
  return true;
}

std::size_t Coalescer::segments() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < pending_; ++i) n += pending(i).segments;
  return n;
}

bool Coalescer::has_room(std::size_t packet_size) const {
  if (pending_ == 0) return true;
  if (pending_ == kFlows) return false;
  for (std::size_t i = 0; i < pending_; ++i) {
    const Frame& f = pending(i);
    if (f.closed || f.segments >= kMaxSegments || f.total + packet_size > kBufferSize) return false;
  }
  return true;
}

bool Coalescer::coalesce(std::span<const std::uint8_t> packet) { return add(packet, false); }

bool Coalescer::coalesce_in_place(std::span<const std::uint8_t> packet) { return add(packet, true); }

bool Coalescer::add(std::span<const std::uint8_t> packet, bool in_place) {
  if (packet.empty() || packet.size() > kMaxPacket) return false;
  auto t = parse_for_coalescing(packet);
  if (!t || t->headers_len > kMaxHeaders) return false;
  const std::span<const std::uint8_t> payload = packet.subspan(t->headers_len);

  Frame* match = nullptr;
  for (std::size_t i = 0; i < pending_; ++i) {
    Frame& f = pending(i);
    if (f.ipv6 == t->ipv6 && f.ip_header_len == t->ip_header_len &&
        same_flow(f.headers.data(), packet.data(), f.ipv6, f.ip_header_len)) {
      match = &f;
      break;
    }
  }

  if (match == nullptr) {
    if (pending_ == kFlows) return false;
    Frame& f = pending(pending_++);
    std::memcpy(f.headers.data(), packet.data(), t->headers_len);
    f.copied = 0;
    if (in_place) {
      f.payloads[0] = payload;
    } else {
      if (f.buffer.empty()) f.buffer.resize(kBufferSize);
      std::memcpy(f.buffer.data(), payload.data(), payload.size());
      f.payloads[0] = {f.buffer.data(), payload.size()};
      f.copied = payload.size();
    }
    f.total = packet.size();
    f.headers_len = t->headers_len;
    f.ip_header_len = t->ip_header_len;
    f.segment_size = t->payload_len;
    f.segments = 1;
    f.next_sequence = t->sequence + static_cast<std::uint32_t>(t->payload_len);
    f.ipv6 = t->ipv6;
    f.closed = (t->flags & (kFin | kPsh)) != 0;
    f.checksum_checked = false;
    return true;
  }

  Frame& f = *match;
  if (f.segments >= kMaxSegments || f.closed || t->headers_len != f.headers_len ||
      t->payload_len > f.segment_size || f.total + t->payload_len > kBufferSize || t->sequence != f.next_sequence)
    return false;

  const std::uint8_t* a = f.headers.data();
  const std::uint8_t* b = packet.data();
  if (f.ipv6) {
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else {
    if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 || std::memcmp(a + 12, b + 12, 8) != 0)
      return false;
  }
  const std::uint8_t* ta = a + f.ip_header_len;
  const std::uint8_t* tb = b + f.ip_header_len;
  if (std::memcmp(ta, tb, 4) != 0 || ta[12] != tb[12]) return false;  // ports, data offset
  if ((ta[13] & ~(kFin | kPsh)) != (tb[13] & ~(kFin | kPsh))) return false;
  if (std::memcmp(ta + 20, tb + 20, f.headers_len - f.ip_header_len - 20) != 0) return false;  // options
  if (!f.checksum_checked) {
    // The first segment as it came: no header of it has changed yet.
    if (!tcp_checksum_ok(a, f.ip_header_len, f.headers_len, f.ipv6, f.payloads[0])) return false;
    f.checksum_checked = true;
  }
  // The payload is summed where it lies, or as it is copied behind the
  // frame's other copies; a packet whose checksum fails leaves nothing
  // behind (a copy stays outside the bytes in use).
  const std::size_t alen = addr_len(f.ipv6);
  const std::uint8_t* addrs = b + addr_offset(f.ipv6);
  std::uint32_t s = checksum::tcp_pseudo_sum({addrs, alen}, {addrs + alen, alen},
                                             static_cast<std::uint32_t>(packet.size() - f.ip_header_len));
  s = checksum::sum({tb, f.headers_len - f.ip_header_len}, s);
  std::span<const std::uint8_t> kept = payload;
  if (in_place) {
    s = fold32(std::uint64_t{s} + sum_bytes<false>(payload.data(), payload.size(), nullptr));
  } else {
    if (f.buffer.empty()) f.buffer.resize(kBufferSize);
    std::uint8_t* to = f.buffer.data() + f.copied;
    s = fold32(std::uint64_t{s} + sum_bytes<true>(payload.data(), payload.size(), to));
    kept = {to, payload.size()};
  }
  if (checksum::fold(s) != 0xFFFF) return false;
  if (!in_place) f.copied += payload.size();
  f.payloads[f.segments] = kept;

  std::uint8_t* stored = f.headers.data() + f.ip_header_len;
  std::memcpy(stored + 8, tb + 8, 4);    // acknowledgement number
  std::memcpy(stored + 14, tb + 14, 2);  // window
  stored[13] |= tb[13] & (kFin | kPsh);
  f.total += t->payload_len;
  f.next_sequence += static_cast<std::uint32_t>(t->payload_len);
  ++f.segments;
  if ((tb[13] & (kFin | kPsh)) != 0 || t->payload_len < f.segment_size) f.closed = true;
  return true;
}

void Coalescer::flush(TunQueue& queue) {
  for (std::size_t i = 0; i < pending_; ++i) write_frame(queue, pending(i));
  pending_ = 0;
}

void Coalescer::write_pending(TunQueue& queue, std::size_t k) {
  const std::uint8_t place = order_[k];
  write_frame(queue, frames_[place]);
  std::copy(order_.begin() + static_cast<std::ptrdiff_t>(k) + 1, order_.begin() + static_cast<std::ptrdiff_t>(pending_),
            order_.begin() + static_cast<std::ptrdiff_t>(k));
  order_[--pending_] = place;
}

void Coalescer::make_room(TunQueue& queue, std::span<const std::uint8_t> p) {
  // Only a TCP packet whose headers a frame could have can be told apart by
  // its addresses and ports (a later fragment has no ports).
  const bool v4 = p.size() >= 40 && p[0] == 0x45 && p[9] == 6 && (load_be16(p.data() + 6) & 0x3FFF) == 0;
  const bool v6 = p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6;
  if (!v4 && !v6) {
    flush(queue);
    return;
  }
  const std::size_t ip_header_len = v6 ? 40 : 20;
  for (std::size_t k = 0; k < pending_; ++k) {
    const Frame& f = pending(k);
    if (f.ipv6 == v6 && f.ip_header_len == ip_header_len &&
        same_flow(f.headers.data(), p.data(), v6, ip_header_len)) {
      write_pending(queue, k);
      return;
    }
  }
  if (pending_ == kFlows) write_pending(queue, 0);
}

void Coalescer::write_frame(TunQueue& queue, Frame& f) {
  const std::size_t segments = f.segments;
  const std::size_t total = f.total;
  f.segments = 0;
  f.total = 0;
  f.copied = 0;
  std::uint8_t* ip = f.headers.data();
  // The virtio-net header, the headers, then every payload where it lies.
  std::array<std::uint8_t, VirtioNetHeader::kSize> hdr{};
  iovec iov[2 + kMaxSegments];
  int count = 0;
  if (queue.vnet_hdr || segments > 1) iov[count++] = {hdr.data(), hdr.size()};
  const int first_data = count;
  iov[count++] = {ip, f.headers_len};
  for (std::size_t i = 0; i < segments; ++i)
    iov[count++] = {const_cast<std::uint8_t*>(f.payloads[i].data()), f.payloads[i].size()};
  if (segments == 1) {
    writev_packet(queue.fd, iov, count);  // unchanged, behind an all-zero header
    return;
  }

  std::uint8_t* tcp = ip + f.ip_header_len;
  const auto tcp_len = static_cast<std::uint32_t>(total - f.ip_header_len);
  if (f.ipv6) {
    store_be16(ip + 4, static_cast<std::uint16_t>(total - 40));
  } else {
    store_be16(ip + 2, static_cast<std::uint16_t>(total));
    write_ipv4_checksum(ip);
  }
  const std::size_t alen = addr_len(f.ipv6);
  const std::uint8_t* addrs = ip + addr_offset(f.ipv6);
  // The pseudo-header sum alone, as a partially checksummed frame carries it.
  store_be16(tcp + kTcpChecksumOffset,
          checksum::fold(checksum::tcp_pseudo_sum({addrs, alen}, {addrs + alen, alen}, tcp_len)));

  VirtioNetHeader header;
  header.flags = VirtioNetHeader::kNeedsChecksum;
  header.gso_type = f.ipv6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4;
  header.hdr_len = static_cast<std::uint16_t>(f.headers_len);
  header.gso_size = static_cast<std::uint16_t>(f.segment_size);
  header.csum_start = static_cast<std::uint16_t>(f.ip_header_len);
  header.csum_offset = kTcpChecksumOffset;
  header.encode(hdr);

  ssize_t n;
  do {
    n = ::writev(queue.fd, iov, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EINVAL) queue.coalescing_allowed.store(false, std::memory_order_relaxed);
    // Write the segments one by one instead, cut from the frame in one piece.
    std::vector<std::uint8_t> frame(total);
    std::size_t at = 0;
    for (int i = first_data; i < count; ++i) {
      std::memcpy(frame.data() + at, iov[i].iov_base, iov[i].iov_len);
      at += iov[i].iov_len;
    }
    if (auto splitter = SegmentSplitter::prepare(header, frame)) {
      std::array<std::uint8_t, kMaxPacket> segment;
      while (auto len = splitter->next(segment)) write_packet(queue, {segment.data(), *len});
    }
  }
}

}  // namespace qorv::quantum::device
