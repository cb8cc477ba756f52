// TUN offload helpers: checksums against published worked examples and a
// plain independent computation, the TSO splitter, the coalescer's frames
// (byte-exact through a socket pair standing in for the TUN descriptor), and
// both on real TUN interfaces with the virtio-net header, where the kernel's
// own TCP stack and forwarding judge the frames.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "offload/packets.hpp"
#include "offload/tun_fixture.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/offload.hpp"

using namespace qorv::quantum;
using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;

namespace {

using qorv::quantum::device::testing::Flow;  // not the engine's

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// ---- checksums ----

TEST(OffloadChecksum, PublishedExamples) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to 0x2ddf0, which
  // folds to 0xddf2.
  auto rfc1071 = bytes({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7});
  EXPECT_EQ(checksum::fold(checksum::sum(rfc1071)), 0xddf2);
  EXPECT_EQ(checksum::finish(checksum::sum(rfc1071)), 0x220d);

  // A widely quoted IPv4 header whose stored checksum is 0xb861.
  auto ip = bytes({0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01,
                   0xc0, 0xa8, 0x00, 0xc7});
  EXPECT_EQ(checksum::finish(checksum::sum(ip)), 0xb861);

  // RFC 1624 section 4: HC 0xdd2f, field 0x5555 changed to 0x3285 gives
  // 0x0000 (eqn. 3), not the 0xffff of eqn. 2.
  EXPECT_EQ(checksum::update32(0xdd2f, 0x00005555, 0x00003285), 0x0000);
}

TEST(OffloadChecksum, AgreesWithPlainSumAtEveryLengthAndAlignment) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> buf(300);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t off = 0; off < 4; ++off)
    for (std::size_t len = 0; len < 200; ++len) {
      std::span<const std::uint8_t> s(buf.data() + off, len);
      std::uint16_t got = checksum::finish(checksum::sum(s));
      // 0 and 0xffff are the same number in ones' complement.
      std::uint16_t want = plain_checksum(s);
      EXPECT_TRUE(got == want || (got ^ want) == 0xffff) << off << "/" << len;
    }
  // Long runs, past what one round of the wide sum's lanes holds: all ones
  // (every lane at its largest) and random bytes.
  for (std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0}}) {
    std::vector<std::uint8_t> big((1u << 21) + 4096 + 3, fill);
    if (fill == 0)
      for (auto& b : big) b = static_cast<std::uint8_t>(rng());
    std::uint16_t got = checksum::finish(checksum::sum(big));
    std::uint16_t want = plain_checksum(big);
    EXPECT_TRUE(got == want || (got ^ want) == 0xffff) << int{fill};
  }
  // The initial value is carried in, even near the top of 32 bits.
  auto data = bytes({0x12, 0x34});
  EXPECT_EQ(checksum::fold(checksum::sum(data, 0xFFFFFFFFu)), checksum::fold(0xFFFFu + 0x1234u));
}

TEST(OffloadChecksum, IncrementalUpdateMatchesRecomputation) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::uint8_t> hdr(20);
    for (auto& b : hdr) b = static_cast<std::uint8_t>(rng());
    hdr[10] = hdr[11] = 0;
    store_be16(&hdr[10], plain_checksum(hdr));
    std::uint32_t old_src = load_be32(&hdr[12]);
    std::uint32_t new_src = round == 0 ? 0 : static_cast<std::uint32_t>(rng());
    store_be32(&hdr[12], new_src);
    store_be16(&hdr[10], checksum::update32(load_be16(&hdr[10]), old_src, new_src));
    EXPECT_EQ(plain_checksum(hdr), 0) << round;
  }
}

TEST(OffloadChecksum, PseudoHeaderSumMatchesTheTcpChecksum) {
  for (bool v6 : {false, true}) {
    Flow f;
    if (v6) f = {true, "fd00:9::2", "fd00:9::1"};
    auto payload = stream_bytes(0, 333);
    auto p = tcp_packet(f, {}, payload);
    const std::size_t ip = v6 ? 40 : 20, alen = v6 ? 16 : 4;
    const std::uint8_t* a = p.data() + (v6 ? 8 : 12);
    std::uint32_t s = checksum::tcp_pseudo_sum({a, alen}, {a + alen, alen}, static_cast<std::uint32_t>(p.size() - ip));
    EXPECT_EQ(checksum::finish(checksum::sum(std::span(p).subspan(ip), s)), 0) << v6;
  }
}

TEST(OffloadChecksum, CompleteChecksumFinishesPartialFrames) {
  // A TCP frame as the kernel hands it over: the checksum field holds the
  // folded pseudo-header sum only.
  auto p = tcp_packet({}, {}, stream_bytes(0, 1001));
  const std::uint8_t* a = p.data() + 12;
  const auto tcp_len = static_cast<std::uint32_t>(p.size() - 20);
  store_be16(&p[36], checksum::fold(checksum::tcp_pseudo_sum({a, 4}, {a + 4, 4}, tcp_len)));
  ASSERT_TRUE(complete_checksum(p, 20, 16));
  EXPECT_TRUE(tcp_checksum_right(p));

  // Outside the frame: refused, nothing written.
  auto before = p;
  EXPECT_FALSE(complete_checksum(p, static_cast<std::uint16_t>(p.size()), 0));
  EXPECT_FALSE(complete_checksum(p, 20, static_cast<std::uint16_t>(p.size() - 21)));
  EXPECT_EQ(p, before);
  std::vector<std::uint8_t> two = {0, 0};
  EXPECT_TRUE(complete_checksum(two, 0, 0));

  // A sum of all ones finishes to 0, stored as 0xffff so a UDP checksum
  // never reads as "no checksum".
  auto ones = bytes({0xff, 0xff, 0x00, 0x00});
  ASSERT_TRUE(complete_checksum(ones, 0, 2));
  EXPECT_EQ(load_be16(&ones[2]), 0xffff);
}

TEST(OffloadHeader, EncodesInHostOrderAndRoundTrips) {
  VirtioNetHeader h{1, VirtioNetHeader::kGsoTcpV6, 0x0102, 0x0304, 0x0506, 0x0708};
  std::array<std::uint8_t, VirtioNetHeader::kSize> raw{};
  h.encode(raw);
  std::uint16_t gso_size;
  std::memcpy(&gso_size, raw.data() + 4, 2);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[1], 4);
  EXPECT_EQ(gso_size, 0x0304);
  auto d = VirtioNetHeader::decode(raw);
  EXPECT_EQ(d.hdr_len, 0x0102);
  EXPECT_EQ(d.gso_size, 0x0304);
  EXPECT_EQ(d.csum_start, 0x0506);
  EXPECT_EQ(d.csum_offset, 0x0708);
}

// ---- splitter ----

VirtioNetHeader tso_header(bool v6, std::uint16_t gso_size) {
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gso_type = v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4;
  h.gso_size = gso_size;
  return h;
}

Flow flow_of(bool v6) { return v6 ? Flow{true, "fd00:9::2", "fd00:9::1"} : Flow{}; }

TEST(OffloadSplit, CutsFramesIntoCorrectSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Tcp t;
    t.seq = 0xFFFFF000;  // the sequence wraps inside the frame
    t.flags = 0x19;      // ACK PSH FIN
    t.ip_id = 0xFFFE;
    t.options = bytes({1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2});
    auto payload = stream_bytes(0, 2500);
    auto frame = tcp_packet(flow_of(v6), t, payload);
    auto s = SegmentSplitter::prepare(tso_header(v6, 1000), frame);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->segment_count(), 3u);
    std::vector<std::uint8_t> joined;
    std::array<std::uint8_t, 2048> out;
    for (std::size_t n = 0; n < 3; ++n) {
      auto len = s->next(out);
      ASSERT_TRUE(len);
      std::span<const std::uint8_t> seg(out.data(), *len);
      const std::size_t ip = v6 ? 40 : 20;
      EXPECT_EQ(*len, ip + 32 + (n < 2 ? 1000 : 500));
      EXPECT_TRUE(tcp_checksum_right(seg));
      EXPECT_EQ(load_be32(&seg[ip + 4]), t.seq + 1000 * n);
      EXPECT_EQ(seg[ip + 13], n < 2 ? 0x10 : 0x19);
      EXPECT_TRUE(std::equal(seg.begin() + ip + 20, seg.begin() + ip + 32, t.options.begin()));
      if (v6) {
        EXPECT_EQ(load_be16(&seg[4]), *len - 40);
      } else {
        EXPECT_EQ(load_be16(&seg[2]), *len);
        EXPECT_EQ(load_be16(&seg[4]), static_cast<std::uint16_t>(0xFFFE + n));
        EXPECT_TRUE(ipv4_checksum_right(seg));
      }
      auto pl = tcp_payload(seg);
      joined.insert(joined.end(), pl.begin(), pl.end());
    }
    EXPECT_FALSE(s->next(out));
    EXPECT_TRUE(s->done());
    EXPECT_EQ(joined, payload);
  }
}

TEST(OffloadSplit, RefusesFramesItMustNotCut) {
  auto frame = tcp_packet({}, {}, stream_bytes(0, 3000));
  auto with_options = frame;
  with_options[0] = 0x46;  // IHL 6: IP options
  auto bad_offset = frame;
  bad_offset[32] = 0x40;
  auto long_offset = tcp_packet({}, {}, {});
  long_offset[32] = 0xF0;  // 60 bytes of TCP header in a 40-byte frame
  struct Case {
    const char* name;
    VirtioNetHeader header;
    std::vector<std::uint8_t> frame;
  };
  VirtioNetHeader udp = tso_header(false, 1000);
  udp.gso_type = 5;  // UDP segmentation
  const Case cases[] = {
      {"IP options", tso_header(false, 1000), with_options},
      {"UDP segmentation", udp, frame},
      {"no segmentation", VirtioNetHeader{}, frame},
      {"gso_size 0", tso_header(false, 0), frame},
      {"payload fits one segment", tso_header(false, 3000), frame},
      {"data offset below 5", tso_header(false, 1000), bad_offset},
      {"headers longer than the frame", tso_header(false, 10), long_offset},
      {"frame shorter than the headers", tso_header(false, 10), {frame.begin(), frame.begin() + 30}},
      {"empty", tso_header(false, 10), {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(SegmentSplitter::prepare(c.header, c.frame)) << c.name;
}

TEST(OffloadSplit, ResumesWhereItStoppedSoNoSegmentIsLost) {
  // 100 segments of 100 bytes: more than one pass of 64 can take, written
  // into an area with room for a handful at a time.
  auto payload = stream_bytes(0, 10000);
  auto frame = tcp_packet({}, {}, payload);
  auto s = SegmentSplitter::prepare(tso_header(false, 100), frame);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->segment_count(), 100u);
  std::vector<std::uint8_t> joined;
  std::vector<std::uint8_t> area(5 * 140 + 139);  // room for five, and almost a sixth
  std::size_t passes = 0;
  while (!s->done()) {
    ++passes;
    std::size_t used = 0;
    for (int taken = 0; taken < 64; ++taken) {
      const std::size_t index = s->segment_index();
      auto len = s->next(std::span(area).subspan(used));
      if (!len) {
        if (s->done()) break;
        EXPECT_EQ(s->segment_index(), index) << "a segment that did not fit stays next";
        EXPECT_GT(s->next_size(), area.size() - used);
        break;
      }
      auto pl = tcp_payload(std::span<const std::uint8_t>(area.data() + used, *len));
      joined.insert(joined.end(), pl.begin(), pl.end());
      used += *len;
    }
    ASSERT_LT(passes, 100u);
  }
  EXPECT_EQ(passes, 20u);
  EXPECT_EQ(joined, payload);
  EXPECT_EQ(s->next_size(), 0u);
}

// ---- coalescer, byte-exact through a socket pair ----

struct PairQueue {
  TunQueue queue;
  int peer = -1;
  PairQueue() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
    queue.fd = fds[0];
    queue.vnet_hdr = true;
    peer = fds[1];
  }
  ~PairQueue() { ::close(peer); }
  // Every message written so far.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buf(70000);
    while (true) {
      ssize_t n = ::recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
};

// Segment n of a flow: payload bytes from stream offset n * size.
std::vector<std::uint8_t> segment(const Flow& f, std::uint32_t n, std::size_t size = 1000, std::uint8_t flags = 0x10,
                                  std::size_t len = 0) {
  Tcp t;
  t.seq = 5000 + n * static_cast<std::uint32_t>(size);
  t.ack = 77 + n;
  t.window = static_cast<std::uint16_t>(500 + n);
  t.flags = flags;
  t.ip_id = static_cast<std::uint16_t>(n);
  return tcp_packet(f, t, stream_bytes(n * size, len ? len : size));
}

TEST(OffloadCoalesce, MergesOneFlowIntoAGsoFrame) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    PairQueue q;
    Coalescer c;
    Flow f = flow_of(v6);
    for (std::uint32_t n = 0; n < 4; ++n) ASSERT_TRUE(c.coalesce(segment(f, n, 1000, n == 3 ? 0x18 : 0x10)));
    EXPECT_EQ(c.segments(), 4u);
    c.flush(q.queue);
    EXPECT_TRUE(c.empty());
    auto msgs = q.drain();
    ASSERT_EQ(msgs.size(), 1u);
    auto& m = msgs[0];
    const std::size_t ip = v6 ? 40 : 20;
    ASSERT_EQ(m.size(), 10 + ip + 20 + 4000);
    auto h = VirtioNetHeader::decode(std::span<const std::uint8_t, 10>(m.data(), 10));
    EXPECT_EQ(h.flags, VirtioNetHeader::kNeedsChecksum);
    EXPECT_EQ(h.gso_type, v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4);
    EXPECT_EQ(h.hdr_len, ip + 20);
    EXPECT_EQ(h.gso_size, 1000);
    EXPECT_EQ(h.csum_start, ip);
    EXPECT_EQ(h.csum_offset, 16);
    std::vector<std::uint8_t> frame(m.begin() + 10, m.end());
    if (v6) {
      EXPECT_EQ(load_be16(&frame[4]), frame.size() - 40);
    } else {
      EXPECT_EQ(load_be16(&frame[2]), frame.size());
      EXPECT_EQ(load_be16(&frame[4]), 0);  // the first segment's identification
      EXPECT_TRUE(ipv4_checksum_right(frame));
    }
    EXPECT_EQ(load_be32(&frame[ip + 4]), 5000u);
    EXPECT_EQ(load_be32(&frame[ip + 8]), 80u) << "the last segment's acknowledgement";
    EXPECT_EQ(load_be16(&frame[ip + 14]), 503) << "the last segment's window";
    EXPECT_EQ(frame[ip + 13], 0x18) << "PSH of the last segment";
    auto pl = tcp_payload(frame);
    EXPECT_EQ(std::vector<std::uint8_t>(pl.begin(), pl.end()), stream_bytes(0, 4000));
    // Completing the partial checksum as the kernel would gives a valid
    // checksum over the whole frame.
    ASSERT_TRUE(complete_checksum(frame, h.csum_start, h.csum_offset));
    EXPECT_TRUE(tcp_checksum_right(frame));
  }
}

TEST(OffloadCoalesce, SingleSegmentIsWrittenUnchangedBehindAZeroHeader) {
  PairQueue q;
  Coalescer c;
  auto p = segment({}, 0);
  ASSERT_TRUE(c.coalesce(p));
  c.flush(q.queue);
  c.flush(q.queue);  // empty: nothing
  auto msgs = q.drain();
  ASSERT_EQ(msgs.size(), 1u);
  std::vector<std::uint8_t> want(10, 0);
  want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(msgs[0], want);
}

TEST(OffloadCoalesce, RefusesWhatMustNotBeMerged) {
  Flow f;
  auto corrupt = segment(f, 1);
  corrupt.back() ^= 0x01;
  auto fragmentable = segment(f, 1);
  fragmentable[6] = 0;  // DF cleared
  fragmentable[10] = fragmentable[11] = 0;
  store_be16(&fragmentable[10], plain_checksum({fragmentable.data(), 20}));
  auto padded = segment(f, 1);
  padded.push_back(0);  // a byte past the IP length
  Tcp with_options = tcp_fields(6000);
  with_options.options = bytes({1, 1, 1, 0});
  auto other_options = tcp_packet(f, with_options, stream_bytes(1000, 1000));
  auto ecn = segment(f, 1, 1000, 0x50);  // ACK CWR

  struct Case {
    const char* name;
    std::vector<std::uint8_t> second;
  };
  const Case refused[] = {
      {"sequence gap", segment(f, 2)},
      {"retransmission", segment(f, 0)},
      {"bad TCP checksum", corrupt},
      {"longer than the first", segment(f, 1, 1000, 0x10, 1001)},
      {"SYN", segment(f, 1, 1000, 0x12)},
      {"RST", segment(f, 1, 1000, 0x14)},
      {"URG", segment(f, 1, 1000, 0x30)},
      {"other flags", ecn},
      {"other TCP options", other_options},
      {"DF not set", fragmentable},
      {"bytes past the IP length", padded},
      {"no payload", tcp_packet(f, tcp_fields(6000), {})},
      {"too long", std::vector<std::uint8_t>(2049, 0x45)},
  };
  for (const auto& r : refused) {
    Coalescer c;
    ASSERT_TRUE(c.coalesce(segment(f, 0)));
    EXPECT_FALSE(c.coalesce(r.second)) << r.name;
    EXPECT_EQ(c.segments(), 1u) << r.name;
  }
  // Not even a first segment.
  for (const auto& p : {segment(f, 0, 1000, 0x02), padded, fragmentable, std::vector<std::uint8_t>(40, 0x45)}) {
    Coalescer c;
    EXPECT_FALSE(c.coalesce(p));
  }
}

TEST(OffloadCoalesce, InterleavedFlowsLeaveAsOneFramePerFlowInTheirOrder) {
  Flow a;
  Flow other_port = a;
  other_port.sport = 40001;
  Flow other_host = a;
  other_host.src = "10.9.0.3";
  const Flow flows[] = {a, other_port, other_host, flow_of(true)};
  PairQueue q;
  Coalescer c;
  // Round robin over the flows, three segments each.
  for (std::uint32_t n = 0; n < 3; ++n)
    for (const Flow& f : flows) ASSERT_TRUE(c.coalesce(segment(f, n))) << n;
  EXPECT_EQ(c.segments(), 12u);

  // Neither TCP nor of any flow: refused, passes by, and the frames keep
  // what they hold. A TCP packet the coalescer refuses does not pass by.
  auto udp = segment(a, 3);
  udp[9] = 17;
  auto icmp6 = segment(flow_of(true), 3);
  icmp6[6] = 58;
  for (const auto& p : {udp, icmp6}) {
    EXPECT_FALSE(c.coalesce(p));
    EXPECT_TRUE(Coalescer::passes_by(p));
  }
  EXPECT_FALSE(Coalescer::passes_by(segment(a, 0, 1000, 0x12)));
  EXPECT_EQ(c.segments(), 12u);

  c.flush(q.queue);
  EXPECT_TRUE(c.empty());
  auto msgs = q.drain();
  ASSERT_EQ(msgs.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const bool v6 = flows[i].v6;
    std::vector<std::uint8_t> frame(msgs[i].begin() + 10, msgs[i].end());
    EXPECT_EQ(msgs[i][1], v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4);
    // The frame of the flow that started i-th: its addresses and ports,
    // and its three payloads in order.
    auto first = segment(flows[i], 0);
    const std::size_t ip = v6 ? 40 : 20;
    EXPECT_TRUE(std::equal(first.begin() + (v6 ? 8 : 12), first.begin() + ip + 4, frame.begin() + (v6 ? 8 : 12)));
    auto pl = tcp_payload(frame);
    EXPECT_EQ(std::vector<std::uint8_t>(pl.begin(), pl.end()), stream_bytes(0, 3000));
  }
}

TEST(OffloadCoalesce, HoldsAtMostItsFlowsAndAFlowThatCannotGrowWaitsForAFlush) {
  PairQueue q;
  Coalescer c;
  std::vector<Flow> flows;
  for (std::uint16_t i = 0; i <= Coalescer::kFlows; ++i) {
    Flow f;
    f.sport = static_cast<std::uint16_t>(41000 + i);
    flows.push_back(f);
  }
  for (std::size_t i = 0; i < Coalescer::kFlows; ++i) ASSERT_TRUE(c.coalesce(segment(flows[i], 0))) << i;
  EXPECT_FALSE(c.has_room(1000));
  EXPECT_FALSE(c.coalesce(segment(flows[Coalescer::kFlows], 0))) << "one flow too many";
  // A held flow still grows; one with a gap in its sequence does not.
  EXPECT_TRUE(c.coalesce(segment(flows[0], 1)));
  EXPECT_FALSE(c.coalesce(segment(flows[1], 2)));
  c.flush(q.queue);
  EXPECT_EQ(q.drain().size(), Coalescer::kFlows);
  EXPECT_TRUE(c.has_room(1000));
  EXPECT_TRUE(c.coalesce(segment(flows[Coalescer::kFlows], 0)));
}

TEST(OffloadCoalesce, APacketThatCannotJoinWaitsOnlyForItsOwnFlow) {
  // Through the writes of inbound packets: what a refused packet has to
  // follow is written before it, and no other flow's frame is cut short.
  Flow a;
  Flow b = a;
  b.sport = 40001;
  const Flow v6 = flow_of(true);
  auto source_port = [](const std::vector<std::uint8_t>& m) {
    std::span<const std::uint8_t> p(m.data() + 10, m.size() - 10);
    return load_be16(p.data() + ip_len_of(p));
  };
  auto segments_of = [](const std::vector<std::uint8_t>& m) {
    return tcp_payload(std::span<const std::uint8_t>(m.data() + 10, m.size() - 10)).size() / 1000;
  };
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "copied");
    PairQueue q;
    Coalescer c;
    std::vector<std::vector<std::uint8_t>> kept;
    auto write = [&](std::vector<std::uint8_t> p) {
      kept.push_back(std::move(p));
      write_inbound(q.queue, c, kept.back(), in_place);
    };
    kept.reserve(64);
    write(segment(a, 0));
    write(segment(b, 0));
    write(segment(a, 1));
    write(segment(b, 1));
    write(segment(a, 3));  // a gap: a's frame goes, b's stays
    auto msgs = q.drain();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(source_port(msgs[0]), a.sport);
    EXPECT_EQ(segments_of(msgs[0]), 2u);
    write(segment(b, 2));
    // An acknowledgement of b's flow without data follows b's frame out;
    // a's frame stays.
    write(tcp_packet(b, tcp_fields(8000), {}));
    msgs = q.drain();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(source_port(msgs[0]), b.sport);
    EXPECT_EQ(segments_of(msgs[0]), 3u);
    EXPECT_TRUE(tcp_payload(std::span<const std::uint8_t>(msgs[1]).subspan(10)).empty());
    EXPECT_EQ(c.segments(), 1u);

    // Every place taken: a new flow makes the oldest frame go, alone.
    for (std::size_t i = 0; i + 1 < Coalescer::kFlows; ++i) {
      Flow f = a;
      f.sport = static_cast<std::uint16_t>(41000 + i);
      write(segment(f, 0));
    }
    ASSERT_TRUE(q.drain().empty());
    Flow last = a;
    last.sport = 42000;
    write(segment(last, 0));
    msgs = q.drain();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(source_port(msgs[0]), a.sport) << "the oldest frame";
    EXPECT_EQ(c.segments(), Coalescer::kFlows);

    // A packet whose flow cannot be told waits for every frame: TCP behind
    // an IPv6 extension header, or a later IPv4 fragment, whose bytes where
    // the ports would be are payload (here they look like a held flow's).
    auto hidden = segment(v6, 0);
    hidden[6] = 0;  // hop-by-hop options
    auto fragment = segment(last, 1);
    store_be16(&fragment[6], 0x0010);  // offset 128 bytes, DF clear
    std::size_t frames = Coalescer::kFlows;
    for (const auto& p : {hidden, fragment}) {
      write(p);
      msgs = q.drain();
      ASSERT_EQ(msgs.size(), frames + 1);
      EXPECT_EQ(std::vector<std::uint8_t>(msgs.back().begin() + 10, msgs.back().end()), p);
      EXPECT_TRUE(c.empty());
      write(segment(a, 20));
      write(segment(last, 20));
      ASSERT_TRUE(q.drain().empty());
      frames = 2;
    }
  }
}

TEST(OffloadCoalesce, ClosesOnPushFinAndShortSegments) {
  Flow f;
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::size_t len;
  };
  const Case closing[] = {{"PSH", 0x18, 1000}, {"FIN", 0x11, 1000}, {"short", 0x10, 999}};
  for (const auto& cs : closing) {
    PairQueue q;
    Coalescer c;
    ASSERT_TRUE(c.coalesce(segment(f, 0)));
    ASSERT_TRUE(c.coalesce(segment(f, 1, 1000, cs.flags, cs.len))) << cs.name;
    EXPECT_FALSE(c.coalesce(segment(f, 2))) << cs.name;
    // The caller's retry after a flush starts a new frame.
    c.flush(q.queue);
    EXPECT_TRUE(c.coalesce(segment(f, 2))) << cs.name;
  }
  // A first segment with PSH takes nothing after it.
  Coalescer c;
  ASSERT_TRUE(c.coalesce(segment(f, 0, 1000, 0x18)));
  EXPECT_FALSE(c.coalesce(segment(f, 1)));
}

TEST(OffloadCoalesce, BadFirstSegmentIsNeverMergedAndGoesOutAlone) {
  Flow f;
  PairQueue q;
  Coalescer c;
  auto bad = segment(f, 0);
  bad.back() ^= 0x80;
  ASSERT_TRUE(c.coalesce(bad));  // checked only when a second one comes
  EXPECT_FALSE(c.coalesce(segment(f, 1)));
  c.flush(q.queue);
  EXPECT_TRUE(c.coalesce(segment(f, 1)));
  EXPECT_TRUE(c.coalesce(segment(f, 2)));
  c.flush(q.queue);
  auto msgs = q.drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(msgs[0].begin() + 10, msgs[0].end()), bad) << "written unchanged";
  EXPECT_EQ(msgs[1][1], VirtioNetHeader::kGsoTcpV4);
}

TEST(OffloadCoalesce, StopsAtSixtyFourSegmentsAndAtTheBufferSize) {
  Flow f;
  Coalescer c;
  for (std::uint32_t n = 0; n < 64; ++n) ASSERT_TRUE(c.coalesce(segment(f, n, 100))) << n;
  EXPECT_FALSE(c.coalesce(segment(f, 64, 100)));

  Coalescer big;
  const std::size_t per = 1400 + 40;
  std::size_t fit = 1 + (Coalescer::kBufferSize - per) / 1400;
  for (std::uint32_t n = 0; n < fit; ++n) ASSERT_TRUE(big.coalesce(segment(f, n, 1400))) << n;
  EXPECT_FALSE(big.coalesce(segment(f, static_cast<std::uint32_t>(fit), 1400)));
}

TEST(OffloadCoalesce, FramesOfPacketsLeftInPlaceMatchCopiedOnes) {
  // The same packets through both ways of taking them: every answer and
  // every byte written agree, refusals included (a bad checksum, a gap, a
  // closed frame, one flow too many).
  Flow a;
  Flow b = flow_of(true);
  auto corrupt = segment(a, 2);
  corrupt.back() ^= 0x01;
  std::vector<std::vector<std::uint8_t>> packets = {
      segment(a, 0), segment(b, 0),        segment(a, 1), corrupt,       segment(a, 2),
      segment(a, 4), segment(b, 1, 1000, 0x18), segment(b, 2), segment(a, 3, 1000, 0x10, 600),
      segment(a, 4)};
  for (std::uint16_t i = 0; i < Coalescer::kFlows; ++i) {
    Flow f;
    f.sport = static_cast<std::uint16_t>(42000 + i);
    packets.push_back(segment(f, 0));
  }
  auto run = [&](bool in_place, std::vector<bool>& taken) {
    PairQueue q;
    Coalescer c;
    for (const auto& p : packets) {
      const bool ok = in_place ? c.coalesce_in_place(p) : c.coalesce(p);
      taken.push_back(ok);
      if (!ok && !c.empty()) {
        c.flush(q.queue);
        if (!(in_place ? c.coalesce_in_place(p) : c.coalesce(p))) write_packet(q.queue, p);
      }
    }
    c.flush(q.queue);
    return q.drain();
  };
  std::vector<bool> copied_taken, in_place_taken;
  auto copied = run(false, copied_taken);
  auto in_place = run(true, in_place_taken);
  EXPECT_EQ(in_place_taken, copied_taken);
  ASSERT_EQ(in_place.size(), copied.size());
  for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_TRUE(in_place[i] == copied[i]) << "message " << i;
  // The run did merge: fewer writes than packets.
  EXPECT_LT(copied.size(), packets.size());
}

// ---- real TUN interfaces ----

// The engine side of a TUN with the virtio-net header, a peer host
// 10.9.0.2 / fd00:9::2 played by the test, and a real TCP listener on the
// interface's own address.
TEST(OffloadTun, SplitSegmentsAndCoalescedFramesReachARealTcpSocket) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    TunPair net(v6);
    ASSERT_TRUE(net.ok()) << net.error;
    TcpPeer peer(net, v6);
    ASSERT_TRUE(peer.connect()) << peer.error;
    ASSERT_TRUE(coalescing_enabled(*net.engine));

    // Outbound style: a TSO frame cut by the splitter, each segment written
    // with write_packet; the kernel checks every checksum and drops bad ones.
    std::size_t sent = 0;
    auto frame = peer.data_packet(sent, stream_bytes(sent, 12000), 0x10);
    auto s = SegmentSplitter::prepare(tso_header(v6, 1200), frame);
    ASSERT_TRUE(s);
    std::array<std::uint8_t, 2048> out;
    while (auto len = s->next(out)) write_packet(*net.engine, {out.data(), *len});
    sent += 12000;

    // Inbound style: segments merged by the coalescer and written as one
    // GSO frame, copied into it or gathered from where they lie.
    for (bool in_place : {false, true}) {
      Coalescer c;
      std::vector<std::vector<std::uint8_t>> kept;
      for (int n = 0; n < 20; ++n) {
        kept.push_back(peer.data_packet(sent, stream_bytes(sent, 1000), n == 19 ? 0x18 : 0x10));
        ASSERT_TRUE(in_place ? c.coalesce_in_place(kept.back()) : c.coalesce(kept.back())) << in_place;
        sent += 1000;
      }
      c.flush(*net.engine);
      EXPECT_TRUE(coalescing_enabled(*net.engine)) << "the kernel took the frame";
    }

    auto got = peer.receive(sent);
    EXPECT_EQ(got.size(), sent);
    EXPECT_TRUE(got == stream_bytes(0, sent));

    // The largest frame: a whole 64 KB send of the peer's TCP, in segments
    // of 1368 bytes (a 1420-byte tunnel with timestamps), for as long as
    // the coalescer takes them.
    Coalescer c;
    std::vector<std::vector<std::uint8_t>> kept;
    kept.reserve(Coalescer::kMaxSegments);
    const std::size_t from = sent;
    while (kept.size() < Coalescer::kMaxSegments) {
      kept.push_back(peer.data_packet(sent, stream_bytes(sent, 1368), 0x10));
      if (!c.coalesce_in_place(kept.back())) break;
      sent += 1368;
    }
    EXPECT_EQ(c.segments(), 47u);
    EXPECT_GT(sent - from + (v6 ? 60 : 40), 64000u);
    c.flush(*net.engine);
    EXPECT_TRUE(coalescing_enabled(*net.engine)) << "the kernel took the largest frame";
    got = peer.receive(sent - from);
    EXPECT_EQ(got.size(), sent - from);
    EXPECT_TRUE(got == stream_bytes(from, sent - from));
  }
}

TEST(OffloadTun, ForwardedCoalescedFrameIsSegmentedWithValidChecksums) {
  // The kernel forwards the GSO frame to a second TUN without offloads: it
  // cuts the frame itself and finishes each checksum from the partial sum
  // the coalescer left, so a wrong pseudo-header sum shows up here.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    TunPair net(v6, /*forward=*/true);
    ASSERT_TRUE(net.ok()) << net.error;
    Flow f = v6 ? Flow{true, "fd00:9::2", "fd00:10::2"} : Flow{false, "10.9.0.2", "10.10.0.2"};
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "in place" : "copied");
      Coalescer c;
      std::vector<std::vector<std::uint8_t>> kept;
      for (std::uint32_t n = 0; n < 10; ++n) {
        kept.push_back(segment(f, n, 1100));
        ASSERT_TRUE(in_place ? c.coalesce_in_place(kept.back()) : c.coalesce(kept.back()));
      }
      c.flush(*net.engine);
      auto segs = net.read_forwarded(f.dport, 11000);
      ASSERT_GE(segs.size(), 2u);
      std::vector<std::uint8_t> joined;
      for (auto& seg : segs) {
        EXPECT_TRUE(tcp_checksum_right(seg));
        if (!v6) {
          EXPECT_TRUE(ipv4_checksum_right(seg));
        }
        auto pl = tcp_payload(seg);
        EXPECT_LE(pl.size(), 1100u);
        joined.insert(joined.end(), pl.begin(), pl.end());
      }
      EXPECT_TRUE(joined == stream_bytes(0, 11000));
    }
  }
}

}  // namespace
