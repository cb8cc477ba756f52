// TUN offload: the virtio-net header, the segment splitter for outbound TSO
// frames, Internet checksum helpers, and the coalescer that merges inbound
// TCP segments of one flow into one large frame for the TUN interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qorv::quantum::device {

struct TunQueue;

// The longest IP and TCP headers of a segment: IPv6 and TCP with every option.
inline constexpr std::size_t kMaxSegmentHeaders = 40 + 60;

// The virtio-net header without the buffer count, in host byte order as the
// Linux TUN driver uses it.
struct VirtioNetHeader {
  static constexpr std::size_t kSize = 10;
  static constexpr std::uint8_t kNeedsChecksum = 0x01;
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoTcpV6 = 4;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  static VirtioNetHeader decode(std::span<const std::uint8_t, kSize> bytes);
  void encode(std::span<std::uint8_t, kSize> out) const;
};

// Internet checksum helpers (RFC 1071, RFC 1624).
namespace checksum {
// Ones' complement sum of big-endian 16-bit words (an odd last byte is
// padded with zero), added to `initial`; not folded.
std::uint32_t sum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);
// Folds a sum to 16 bits (not complemented).
std::uint16_t fold(std::uint32_t sum);
// Folds and complements: the value stored in a checksum field.
std::uint16_t finish(std::uint32_t sum);
// Incremental update of a stored checksum for a 32-bit field that changed
// from `old_value` to `new_value` (both as the bytes read big-endian).
std::uint16_t update32(std::uint16_t stored, std::uint32_t old_value, std::uint32_t new_value);
// The TCP (protocol 6) pseudo-header sum over the two addresses (4 or 16
// bytes each) and the TCP length; not folded.
std::uint32_t tcp_pseudo_sum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                             std::uint32_t tcp_length);
}  // namespace checksum

// Cuts one TSO frame (IP + TCP headers + payload) into segments of at most
// gso_size payload bytes each. The splitter points into the caller's frame,
// which must stay unchanged until the last segment was taken.
//
// A frame may need more segments than fit in one pass (the caller's room or
// its per-pass budget ran out, or the frame has more than 64 segments): the
// splitter keeps its place, and the caller resumes it later with further
// `next()` calls until `done()`, so no part of the frame is lost.
class SegmentSplitter {
 public:
  // No split: another gso_type (UDP segmentation included), IPv4 with IP
  // options, headers that don't fit, or a payload not longer than gso_size.
  static std::optional<SegmentSplitter> prepare(const VirtioNetHeader& header, std::span<const std::uint8_t> frame);

  // Writes the next segment into `out` and answers its length. None when
  // all segments were written (`done()`), or when `out` is shorter than
  // `next_size()`: then nothing was written and the splitter stays on the
  // same segment, ready to be called again with more room.
  std::optional<std::size_t> next(std::span<std::uint8_t> out);

  bool done() const { return index_ * gso_size_ >= payload_len_; }
  // Length of the segment the next call writes (0 when done).
  std::size_t next_size() const;
  // Index of the segment the next call writes; the number written so far.
  std::size_t segment_index() const { return index_; }
  // Number of segments of the whole frame.
  std::size_t segment_count() const { return (payload_len_ + gso_size_ - 1) / gso_size_; }

 private:
  SegmentSplitter() = default;
  std::span<const std::uint8_t> frame_;
  std::size_t headers_len_ = 0;
  std::size_t gso_size_ = 0;
  std::size_t ip_header_len_ = 0;
  std::size_t payload_len_ = 0;
  std::size_t index_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint16_t ip_id_ = 0;
  std::uint8_t tcp_flags_ = 0;
  bool ipv6_ = false;
  // The sums of what every segment shares, taken once: the addresses and
  // protocol of the pseudo-header, the TCP header without its checksum,
  // sequence number and flags, and the IPv4 header without its checksum,
  // length and identification.
  std::uint32_t pseudo_sum_ = 0;
  std::uint32_t tcp_sum_ = 0;
  std::uint32_t ip_sum_ = 0;
};

// Finishes a partial checksum: sums from csum_start to the end of the frame
// and stores the folded complement big-endian at csum_start + csum_offset
// (a result of 0 is stored as 0xFFFF, which means the same to TCP and keeps a
// UDP checksum from reading as "none"). False (frame unchanged) when
// csum_start lies outside the frame or the two bytes don't fit.
bool complete_checksum(std::span<std::uint8_t> frame, std::uint16_t csum_start, std::uint16_t csum_offset);

// Writes one packet to the TUN queue, behind an all-zero virtio-net header
// when the queue carries one; false when the interface refused it.
bool write_packet(TunQueue& queue, std::span<const std::uint8_t> packet);

// Whether inbound coalescing may run on this queue: it carries the
// virtio-net header, QV_TUN_GSO allows it, and the interface has not
// refused a coalesced frame written through it.
bool coalescing_enabled(const TunQueue& queue);

// One per worker: merges inbound TCP segments into one frame per flow,
// holding up to kFlows flows at a time, so interleaved flows each still
// leave as large frames.
class Coalescer {
 public:
  // A frame's bytes, headers included: the most an IP length field
  // holds, so that one frame takes a whole 64 KB send of the peer's TCP.
  static constexpr std::size_t kBufferSize = 65535;  // per flow
  static constexpr std::size_t kMaxSegments = 64;    // per flow
  static constexpr std::size_t kFlows = 8;

  // Appends the packet (1 to 2,048 bytes) to its flow's pending frame, or
  // starts one; false when it was not taken (the caller flushes and offers it
  // once more, then writes it on its own). Only TCP segments whose IP length
  // field matches the packet length and whose TCP checksums verify are
  // merged. The packet's payload is copied into the frame.
  bool coalesce(std::span<const std::uint8_t> packet);
  // coalesce for a packet whose bytes stay where they are, unchanged, until
  // the next flush: the frame refers to its payload instead of copying it,
  // and the write gathers the payloads from where they lie.
  bool coalesce_in_place(std::span<const std::uint8_t> packet);
  // Writes the pending frames in the order they were started and empties
  // the coalescer.
  void flush(TunQueue& queue);
  // Writes what a packet the coalescer refused has to wait for: the frame
  // of its flow, or the oldest frame when its flow has none and every place
  // is taken; everything when the packet's flow cannot be told. Frames of
  // other flows stay and go on growing.
  void make_room(TunQueue& queue, std::span<const std::uint8_t> packet);
  bool empty() const { return pending_ == 0; }
  // Whether a packet of this size could join whatever frame it belongs to,
  // or start one, without a write first; false means the next coalesce may
  // need a flush first.
  bool has_room(std::size_t packet_size) const;
  // Segments pending over all flows.
  std::size_t segments() const;
  // A packet that no pending frame's flow can hold, which may be written on
  // its own before them (neither TCP nor a packet hiding its protocol
  // behind IPv6 extension headers).
  static bool passes_by(std::span<const std::uint8_t> packet);

 private:
  static constexpr std::size_t kMaxHeaders = kMaxSegmentHeaders;
  struct Frame {
    // The first segment's headers, updated as segments join; then each
    // segment's payload, where the caller keeps it or copied into `buffer`.
    std::array<std::uint8_t, kMaxHeaders> headers{};
    std::array<std::span<const std::uint8_t>, kMaxSegments> payloads{};
    std::vector<std::uint8_t> buffer;  // kBufferSize, allocated on first copy
    std::size_t copied = 0;            // bytes of `buffer` in use
    std::size_t total = 0;             // headers and payloads
    std::size_t headers_len = 0;
    std::size_t ip_header_len = 0;
    std::size_t segment_size = 0;
    std::size_t segments = 0;
    std::uint32_t next_sequence = 0;
    bool ipv6 = false;
    bool closed = false;
    bool checksum_checked = false;
  };
  bool add(std::span<const std::uint8_t> packet, bool in_place);
  void write_frame(TunQueue& queue, Frame& frame);
  // Writes the k-th pending frame and gives its place back.
  void write_pending(TunQueue& queue, std::size_t k);
  Frame& pending(std::size_t k) { return frames_[order_[k]]; }
  const Frame& pending(std::size_t k) const { return frames_[order_[k]]; }

  std::array<Frame, kFlows> frames_;
  // The places of frames_ in use, oldest first, then the free ones.
  std::array<std::uint8_t, kFlows> order_ = [] {
    std::array<std::uint8_t, kFlows> o{};
    for (std::size_t i = 0; i < kFlows; ++i) o[i] = static_cast<std::uint8_t>(i);
    return o;
  }();
  std::size_t pending_ = 0;
};

}  // namespace qorv::quantum::device
