/*
 * Tests length-prefixed framing: a 4-byte little-endian length, then that many body bytes, capped
 * at FRAME_CAP. Frames go over real Unix socket pairs. Helpers send raw bytes, build prefixes and
 * drain what is queued, so each test can check both what read_frame returns and which bytes it
 * left unread. Bounded reads take a deadline and a byte budget in FrameReadBounds, and the budget
 * is spent across calls that share it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qorv-core/fd.hpp"
#include "qorv-proto/frame.hpp"

using namespace qorv::proto;

namespace {

// A connected pair of Unix stream sockets, closed on destruction.
struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    close_a();
    close_b();
  }
  // Closing marks the end as -1, so a test can close one end early and the destructor then skips
  // it.
  void close_a() {
    if (a >= 0) ::close(a);
    a = -1;
  }
  void close_b() {
    if (b >= 0) ::close(b);
    b = -1;
  }
};

// A failing ASSERT in a void helper only returns from the helper, so the calling test goes on
// after the failure is recorded.
void send_raw(int fd, std::string_view bytes) {
  auto w = qorv::core::write_all(fd, bytes);
  ASSERT_TRUE(w) << w.error().code.message();
}

// Each cast keeps the low 8 bits, lowest byte first, so le32(27) gives the bytes 27, 0, 0, 0.
std::string le32(std::uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

// Bytes waiting on the socket, without blocking.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    // With MSG_DONTWAIT an empty socket returns -1 at once and ends the loop, as 0 does after the
    // peer closes.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TEST(Frame, WritesLittleEndianLengthThenBody) {
  SocketPair s;
  ASSERT_TRUE(write_frame(s.a, R"({"id":0,"body":"GetStatus"})"));
  ASSERT_TRUE(write_frame(s.a, ""));
  // 27 is the body length. The empty frame is only its four zero length bytes.
  EXPECT_EQ(drain(s.b), le32(27) + R"({"id":0,"body":"GetStatus"})" + le32(0));

  auto hdr = frame_header(0x00A0B0C1);
  ASSERT_TRUE(hdr);
  EXPECT_EQ((*hdr)[0], 0xC1);
  EXPECT_EQ((*hdr)[2], 0xA0);
  EXPECT_EQ((*hdr)[3], 0x00);
}

TEST(Frame, ReadsFramesBackToBackIncludingEmpty) {
  SocketPair s;
  send_raw(s.a, le32(3) + "abc" + le32(0) + le32(2) + "{}");
  EXPECT_EQ(read_frame(s.b), "abc");
  EXPECT_EQ(read_frame(s.b), "");
  EXPECT_EQ(read_frame(s.b), "{}");
}

TEST(Frame, BodyOfExactlyTheCapIsReadInFull) {
  SocketPair s;
  std::string body(FRAME_CAP, 'x');
  body.front() = '[';
  body.back() = ']';
  // A body this large can't sit in the socket buffer, so the write blocks until the reader drains
  // it. That is why the writer has its own thread.
  std::thread writer([&] { EXPECT_TRUE(write_frame(s.a, body)); });
  auto got = read_frame(s.b);
  writer.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), FRAME_CAP);
  EXPECT_TRUE(*got == body);
}

TEST(Frame, AnnouncedLengthOverTheCapIsRefusedBeforeAnyBodyByte) {
  SocketPair s;
  // One past the cap. The queued rest proves that reading stopped right after the header.
  send_raw(s.a, le32(16777217) + "rest");
  auto got = read_frame(s.b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FrameErrorKind::invalid_data);
  EXPECT_EQ(got.error().message, "peer announced a 16777217-byte frame, over the 16777216-byte cap");
  EXPECT_EQ(drain(s.b), "rest");  // nothing of the body was consumed

  send_raw(s.a, le32(0xFFFFFFFF));
  got = read_frame(s.b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "peer announced a 4294967295-byte frame, over the 16777216-byte cap");
}

TEST(Frame, WritingOverTheCapFailsAndWritesNothing) {
  SocketPair s;
  std::string body(FRAME_CAP + 1, ' ');
  auto r = write_frame(s.a, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameErrorKind::invalid_data);
  EXPECT_EQ(r.error().message, "refusing to write a 16777217-byte frame over the 16777216-byte cap");
  EXPECT_EQ(drain(s.b), "");

  // 1 << 32 is the first size a 4-byte prefix cannot hold, and it has its own message.
  auto huge = frame_header(std::size_t{1} << 32);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, FrameErrorKind::invalid_data);
  EXPECT_EQ(huge.error().message, "frame body too large to frame");
}

TEST(Frame, PeerClosingInsideAFrameIsAnUnexpectedEnd) {
  struct Case {
    const char* what;
    std::string sent;
  };
  // Every cut, even an empty stream, must give the same unexpected-end error once the writer
  // closes.
  const Case cases[] = {
      {"nothing at all", ""},
      {"2 of the 4 length bytes", le32(10).substr(0, 2)},
      {"half a body", le32(10) + "12345"},
      {"a large announcement and a few bytes", le32(FRAME_CAP) + "abc"},
  };
  for (const auto& c : cases) {
    SocketPair s;
    send_raw(s.a, c.sent);
    s.close_a();
    auto got = read_frame(s.b);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, FrameErrorKind::unexpected_end) << c.what;
    EXPECT_EQ(got.error().message, "failed to fill whole buffer") << c.what;
  }
}

TEST(Frame, BodyArrivingInPiecesIsJoined) {
  SocketPair s;
  std::string body(100000, 'q');
  // 100000 bytes go out in twelve slices of 7777 and a last slice of 6676, since substr clamps.
  std::thread writer([&] {
    send_raw(s.a, le32(static_cast<std::uint32_t>(body.size())));
    for (std::size_t off = 0; off < body.size(); off += 7777) {
      send_raw(s.a, std::string_view(body).substr(off, 7777));
      std::this_thread::yield();
    }
  });
  auto got = read_frame(s.b);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == body);
}

TEST(Frame, WriteToClosedPeerIsAnErrorNotASignal) {
  SocketPair s;
  // With the reader closed, the write must fail with EPIPE rather than raise SIGPIPE and kill the
  // test process.
  s.close_b();
  auto r = write_frame(s.a, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameErrorKind::io);
  EXPECT_EQ(r.error().error_number, EPIPE);
}

TEST(Frame, BoundedReadTakesNoMoreThanTheBudget) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::string sent;
    std::size_t budget;
    std::vector<std::string> frames;  // read in order before the failure
    std::string left_unread;
  };
  // Row one: 4+3 and 4 bytes use the 11 exactly, leaving more unread. Row two: after the header
  // only 7 bytes remain, fewer than the 8 announced, so no body byte is taken. Row three: 6 bytes
  // pass, then only 2 of the next header's 4 bytes fit the budget.
  const Case cases[] = {
      {"frames that fit exactly, then nothing more", le32(3) + "abc" + le32(0) + "more", 11, {"abc", ""}, "more"},
      {"a header announcing more than is left", le32(8) + "12345678", 11, {}, "12345678"},
      {"a header cut by the budget", le32(2) + "ab" + le32(1) + "c", 8, {"ab"}, le32(1).substr(2) + "c"},
  };
  for (const auto& c : cases) {
    SocketPair s;
    send_raw(s.a, c.sent);
    FrameReadBounds bounds{std::chrono::steady_clock::now() + 60s, c.budget};
    for (const auto& want : c.frames) EXPECT_EQ(read_frame(s.b, bounds), want) << c.what;
    // The peer is still connected: the spent budget alone ends the reading.
    auto got = read_frame(s.b, bounds);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, FrameErrorKind::unexpected_end) << c.what;
    EXPECT_EQ(drain(s.b), c.left_unread) << c.what;
  }
}

TEST(Frame, BoundedReadEndsAtTheDeadlineOfASilentOrSlowPeer) {
  using namespace std::chrono_literals;
  // An empty stream, half a header and half a body each hit the 50 ms deadline long before the 1
  // MiB budget runs out.
  for (std::string sent : {std::string(), le32(10).substr(0, 2), le32(10) + "12345"}) {
    SocketPair s;
    send_raw(s.a, sent);
    FrameReadBounds bounds{std::chrono::steady_clock::now() + 50ms, 1 << 20};
    auto got = read_frame(s.b, bounds);
    ASSERT_FALSE(got) << sent.size() << " bytes sent";
    EXPECT_EQ(got.error().kind, FrameErrorKind::timed_out);
    EXPECT_EQ(got.error().error_number, ETIMEDOUT);
  }
  // A closing peer is an end of stream, as without bounds.
  SocketPair s;
  send_raw(s.a, le32(10) + "123");
  s.close_a();
  FrameReadBounds bounds{std::chrono::steady_clock::now() + 60s, 1 << 20};
  EXPECT_EQ(read_frame(s.b, bounds).error().kind, FrameErrorKind::unexpected_end);
}
