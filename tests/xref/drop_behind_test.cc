#include "xref/drop_behind.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace cxr {
namespace {

#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

constexpr std::int64_t kWindow = 64 << 10;

// Pages of [offset, offset + length) of the file that are in the kernel's cache; -1 when the
// kernel cannot tell.
std::int64_t cached_pages(int fd, std::int64_t offset, std::int64_t length) {
  struct {
    std::uint64_t offset, length;
  } range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
  std::uint64_t counts[5] = {};
  if (::syscall(SYS_cachestat, fd, &range, counts, 0) != 0) return -1;
  return static_cast<std::int64_t>(counts[0]);
}

// A new file in the test's scratch folder, removed at the end.
class scratch_file {
 public:
  scratch_file() : path_(testing::TempDir() + "drop_behind_XXXXXX") {
    fd_ = ::mkstemp(path_.data());
  }
  ~scratch_file() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_;
};

// Skips a test where the cache of a file cannot be seen or dropped (an old kernel, or a file
// system such as tmpfs whose files live in the cache).
bool cache_can_be_dropped(int fd) {
  std::string page(4096, 'x');
  if (::pwrite(fd, page.data(), page.size(), 0) != 4096 || ::fdatasync(fd) != 0) return false;
  ::posix_fadvise(fd, 0, 4096, POSIX_FADV_DONTNEED);
  const bool dropped = cached_pages(fd, 0, 4096) == 0;
  return ::ftruncate(fd, 0) == 0 && dropped;
}

// Writes `count` bytes of a pattern that tells each offset's byte, in pieces of `piece`, telling
// `cache` after each piece; every half window the file is synced, as a fast disk would have
// written it back by then.
void write_pattern(int fd, drop_behind& cache, std::int64_t count, std::int64_t piece) {
  std::string data;
  std::int64_t total = 0;
  while (total < count) {
    data.clear();
    for (std::int64_t i = 0; i < piece; ++i) data += static_cast<char>('a' + (total + i) % 23);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    total += piece;
    cache.written(total);
    if (total / (kWindow / 2) != (total - piece) / (kWindow / 2)) {
      ASSERT_EQ(::fdatasync(fd), 0);
    }
  }
}

// Whatever is dropped from the cache, the file holds every byte written, after what it held
// before; only windows the disk has are dropped, and the last ones stay.
TEST(DropBehind, DropsWrittenWindowsAndKeepsEveryByte) {
  struct test_case {
    const char* name;
    std::int64_t before;  // bytes in the file before the output starts
    std::int64_t piece;   // bytes per write
  };
  const test_case cases[] = {
      {"output from the start", 0, 4096},
      {"output after an odd number of bytes", 1000, 4096},
      {"writes that cross windows", 0, 10000},
  };
  for (const test_case& each : cases) {
    SCOPED_TRACE(each.name);
    scratch_file file;
    ASSERT_GE(file.fd(), 0);
    if (!cache_can_be_dropped(file.fd())) GTEST_SKIP() << "the file's cache cannot be dropped here";
    const std::string before(static_cast<std::size_t>(each.before), '#');
    ASSERT_EQ(::write(file.fd(), before.data(), before.size()), static_cast<ssize_t>(before.size()));

    drop_behind cache(file.fd(), kWindow);
    const std::int64_t count = 10 * kWindow;
    write_pattern(file.fd(), cache, count, each.piece);

    const std::int64_t end = each.before + count;
    EXPECT_EQ(cached_pages(file.fd(), 0, 4 * kWindow), 0);
    EXPECT_GT(cached_pages(file.fd(), end - kWindow, kWindow), 0);
    std::string back(static_cast<std::size_t>(end), '\0');
    ASSERT_EQ(::pread(file.fd(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back.substr(0, before.size()), before);
    for (std::int64_t i = 0; i < count; ++i) {
      if (back[static_cast<std::size_t>(each.before + i)] != static_cast<char>('a' + i % 23)) {
        ADD_FAILURE() << "byte " << i << " of the output differs";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace cxr
