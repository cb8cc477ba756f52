// A TUN interface that refuses coalesced frames: the write of a frame behind
// a GSO virtio-net header fails, as a kernel without TCP segmentation for
// TUN writes answers it. This binary stands in for that kernel by answering
// such writes on one chosen descriptor with an error (every other write goes
// to the real system call); the segments written instead travel through a
// real TUN and are forwarded by the kernel, so their checksums and payload
// are judged there.
#include <dlfcn.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "../offload/packets.hpp"
#include "../offload/tun_fixture.hpp"
#include "quorvane-quantum/device/offload.hpp"

namespace {
std::atomic<int> g_refuse_fd{-1};
std::atomic<int> g_refuse_errno{EINVAL};
std::atomic<int> g_refused{0};
}  // namespace

extern "C" ssize_t writev(int fd, const iovec* iov, int iovcnt) {
  using Fn = ssize_t (*)(int, const iovec*, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "writev"));
  if (fd == g_refuse_fd.load() && iovcnt > 0 && iov[0].iov_len >= 10 &&
      static_cast<const std::uint8_t*>(iov[0].iov_base)[1] != 0) {  // gso_type set
    ++g_refused;
    errno = g_refuse_errno.load();
    return -1;
  }
  return real(fd, iov, iovcnt);
}

using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;

namespace {

TEST(OffloadRefusal, RefusedFrameGoesOutAsSegmentsAndOnlyEinvalStopsCoalescing) {
  struct Case {
    bool v6;
    int error;
    bool still_enabled;
  };
  // Each case opens its queue afresh, so a switch-off stays with its case.
  for (const Case& c : {Case{true, EIO, true}, Case{false, EINVAL, false}}) {
    SCOPED_TRACE(c.error == EINVAL ? "EINVAL" : "EIO");
    TunPair net(c.v6, /*forward=*/true);
    ASSERT_TRUE(net.ok()) << net.error;
    ASSERT_TRUE(coalescing_enabled(*net.engine));
    g_refuse_fd = net.engine->fd;
    g_refuse_errno = c.error;
    g_refused = 0;

    Flow f = c.v6 ? Flow{true, "fd00:9::2", "fd00:10::2"} : Flow{false, "10.9.0.2", "10.10.0.2"};
    // The EIO case gathers the frame from packets left in place, the EINVAL
    // case from copies: either way the segments come from the whole frame.
    const bool in_place = c.error != EINVAL;
    Coalescer co;
    std::vector<std::vector<std::uint8_t>> kept;
    for (std::uint32_t n = 0; n < 8; ++n) {
      Tcp t = tcp_fields(9000 + n * 1200, 1, n == 7 ? 0x19 : 0x10, static_cast<std::uint16_t>(n));
      kept.push_back(tcp_packet(f, t, stream_bytes(n * 1200, 1200)));
      ASSERT_TRUE(in_place ? co.coalesce_in_place(kept.back()) : co.coalesce(kept.back()));
    }
    co.flush(*net.engine);
    g_refuse_fd = -1;
    EXPECT_EQ(g_refused.load(), 1);
    EXPECT_TRUE(co.empty());
    EXPECT_EQ(coalescing_enabled(*net.engine), c.still_enabled);

    auto segs = net.read_forwarded(f.dport, 8 * 1200);
    ASSERT_EQ(segs.size(), 8u);
    std::vector<std::uint8_t> joined;
    for (std::size_t n = 0; n < segs.size(); ++n) {
      const auto& s = segs[n];
      EXPECT_TRUE(tcp_checksum_right(s)) << n;
      EXPECT_EQ(s[ip_len_of(s) + 13], n == 7 ? 0x19 : 0x10) << "FIN and PSH only on the last";
      auto pl = tcp_payload(s);
      joined.insert(joined.end(), pl.begin(), pl.end());
    }
    EXPECT_TRUE(joined == stream_bytes(0, 8 * 1200));
  }
}

// The switch-off belongs to the refusing device's queue: another device's
// queue goes on coalescing.
TEST(OffloadRefusal, EinvalStopsCoalescingOnlyOnTheRefusingDevice) {
  TunPair net(false);
  ASSERT_TRUE(net.ok()) << net.error;
  auto other = tun_open_queue("qoffb");
  ASSERT_TRUE(other && (*other)->vnet_hdr);
  ASSERT_TRUE(coalescing_enabled(**other));
  g_refuse_fd = net.engine->fd;
  g_refuse_errno = EINVAL;
  g_refused = 0;

  Flow f{false, "10.9.0.2", "10.10.0.2"};
  Coalescer co;
  for (std::uint32_t n = 0; n < 4; ++n)
    ASSERT_TRUE(co.coalesce(tcp_packet(f, tcp_fields(9000 + n * 1200, 1, 0x10, static_cast<std::uint16_t>(n)),
                                       stream_bytes(n * 1200, 1200))));
  co.flush(*net.engine);
  g_refuse_fd = -1;
  ASSERT_EQ(g_refused.load(), 1);
  EXPECT_FALSE(coalescing_enabled(*net.engine));
  EXPECT_TRUE(coalescing_enabled(**other));
}

}  // namespace
