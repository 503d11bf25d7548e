// The descriptor owner: exactly one close, by whichever of its ways comes first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "norvel/posix/unique_fd.hpp"

namespace {

using norvel::posix::unique_fd;

// fcntl with F_GETFD returns -1 for a descriptor number that is not open, so this tells whether a
// close has happened without changing the descriptor's flags.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct pipe_ends {
  int read = -1;
  int write = -1;
};

// Each test closes by hand every pipe end it never hands to a unique_fd, so no descriptor outlives
// its test.
pipe_ends make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFd, ClosesWhenItGoesAndOnReset) {
  const auto p = make_pipe();
  {
    unique_fd r(p.read);
    unique_fd w(p.write);
    EXPECT_TRUE(r);
    w.reset();
    EXPECT_FALSE(w);
    EXPECT_FALSE(is_open(p.write));
    EXPECT_TRUE(is_open(p.read));
  }
  EXPECT_FALSE(is_open(p.read));
}

TEST(UniqueFd, MovingHandsTheDescriptorOverAndClosesTheOneReplaced) {
  const auto a = make_pipe();
  const auto b = make_pipe();
  unique_fd first(a.read);
  unique_fd second(std::move(first));
  // A moved-from owner holds nothing and tests false.
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), a.read);
  unique_fd other(b.read);
  // Move-assignment closes b.read, the descriptor `other` held before, and takes a.read.
  other = std::move(second);
  EXPECT_FALSE(is_open(b.read));
  EXPECT_TRUE(is_open(a.read));
  other.reset();
  ::close(a.write);
  ::close(b.write);
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosing) {
  const auto p = make_pipe();
  int kept = -1;
  {
    unique_fd r(p.read);
    // release returns the number and empties r, so leaving the scope closes nothing.
    kept = r.release();
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(kept, p.read);
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
  ::close(p.write);
}

TEST(UniqueFd, CloseReportsItsOutcomeOnce) {
  const auto p = make_pipe();
  unique_fd r(p.read);
  EXPECT_TRUE(r.close());
  EXPECT_FALSE(r);
  EXPECT_FALSE(is_open(p.read));
  EXPECT_TRUE(r.close());  // owns nothing: nothing to fail
  ::close(p.write);

  unique_fd not_a_descriptor(1 << 20);  // above any open descriptor
  // Cleared first so the check sees only the errno that close() leaves.
  errno = 0;
  EXPECT_FALSE(not_a_descriptor.close());
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
