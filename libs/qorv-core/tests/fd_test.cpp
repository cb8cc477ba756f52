// Descriptor ownership and write_all.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qorv-core/fd.hpp"

using namespace qorv::core;

namespace {
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
}  // namespace

TEST(UniqueFd, ClosesOnceWhateverPathItTakes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(fds[0]));
    c.reset(fds[1]);  // the first one closes here
    EXPECT_FALSE(is_open(fds[0]));
    int kept = c.release();
    EXPECT_EQ(kept, fds[1]);
    EXPECT_FALSE(c);
    c.reset(kept);
  }
  EXPECT_FALSE(is_open(fds[1]));
}

TEST(WriteAll, WholeTextThroughPipesAndSockets) {
  // More than a pipe takes at once, read on the other side as it comes.
  const std::string text(1 << 20, 'x');
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(r.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  // BrokenPipe::error on a pipe: send() is refused with ENOTSOCK and write()
  // takes over.
  auto done = write_all(w.get(), text, BrokenPipe::error);
  w.reset();
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(got, text);
}

TEST(WriteAll, AGonePeerIsAnErrorNotASignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd mine(sv[0]);
  ::close(sv[1]);
  auto r = write_all(mine.get(), std::string_view("hello"), BrokenPipe::error);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::broken_pipe);
  EXPECT_EQ(r.error().written, 0u);

  auto bad = write_all(-1, std::string_view("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, std::errc::bad_file_descriptor);
}
