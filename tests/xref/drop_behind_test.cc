#include "xref/drop_behind.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cxr {
namespace {

constexpr std::int64_t kPage = 4096;
constexpr std::int64_t kWindow = 64 << 10;

// --- against a simulated disk ---------------------------------------------------------------

// A file's pages as the kernel keeps them, beside a disk that takes delay(window) bytes of
// further output to write a window back: time is the bytes written so far. Each call that
// would be a fault is recorded: writeback of a page not yet written whole, or a drop of a page
// that is not on disk.
struct disk_state {
  enum class state { dirty, on_its_way, clean, dropped };
  struct page {
    state now = state::dirty;
    std::int64_t done_at = 0;  // on its way: the time it is on disk
  };

  std::function<std::int64_t(std::int64_t)> delay = [](std::int64_t) { return kWindow / 2; };
  std::set<std::int64_t> passed_over;  // pages that writeback never takes
  std::int64_t waits_at = -1;          // the offset whose start of writeback waits
  bool refuses = false;                // every call fails
  std::int64_t end = 0;                // the file's size, and the time
  std::vector<page> pages;
  std::vector<std::string> faults;
  std::vector<std::int64_t> sent;  // offsets written back, in order
  int calls_after_wait = 0;
  bool waited = false;

  // The file as it was before the output: on disk and in the cache.
  void hold(std::int64_t bytes) {
    grow_to(bytes);
    for (page& each : pages) each.now = state::clean;
  }
  void grow_to(std::int64_t new_end) {
    end = new_end;
    pages.resize(static_cast<std::size_t>((end + kPage - 1) / kPage));
    for (page& each : pages) {
      if (each.now == state::on_its_way && each.done_at <= end) each.now = state::clean;
    }
  }
  // Whether every page of [from, to) has left the cache.
  bool dropped(std::int64_t from, std::int64_t to) const {
    for (std::int64_t i = from / kPage; i < to / kPage; ++i) {
      if (pages[static_cast<std::size_t>(i)].now != state::dropped) return false;
    }
    return true;
  }
  bool window_dropped(std::int64_t window) const {
    return dropped(window * kWindow, (window + 1) * kWindow);
  }
  // Whether no page of [from, to) has left the cache.
  bool kept(std::int64_t from, std::int64_t to) const {
    for (std::int64_t i = from / kPage; i < to / kPage; ++i) {
      if (pages[static_cast<std::size_t>(i)].now == state::dropped) return false;
    }
    return true;
  }
  void note_call() {
    if (waited) ++calls_after_wait;
  }
};

class simulated_file final : public drop_behind::file {
 public:
  explicit simulated_file(disk_state& disk) : disk_(disk) {}

  bool count(std::int64_t offset, std::int64_t length, pages& counts) override {
    disk_.note_call();
    counts = {};
    for (std::int64_t i = offset / kPage; i < (offset + length + kPage - 1) / kPage; ++i) {
      if (i >= static_cast<std::int64_t>(disk_.pages.size())) break;
      const disk_state::state now = disk_.pages[static_cast<std::size_t>(i)].now;
      counts.dirty += now == disk_state::state::dirty;
      counts.writeback += now == disk_state::state::on_its_way;
    }
    return !disk_.refuses;
  }
  start write_back(std::int64_t offset, std::int64_t length) override {
    disk_.note_call();
    if (disk_.refuses) return start::refused;
    if (offset + length > disk_.end) {
      disk_.faults.push_back("writeback past the end: " + std::to_string(offset));
    }
    disk_.sent.push_back(offset);
    for (std::int64_t i = offset / kPage; i < (offset + length) / kPage; ++i) {
      if (i >= static_cast<std::int64_t>(disk_.pages.size())) break;
      disk_state::page& each = disk_.pages[static_cast<std::size_t>(i)];
      if (each.now != disk_state::state::dirty || disk_.passed_over.count(i) != 0) continue;
      each.now = disk_state::state::on_its_way;
      each.done_at = disk_.end + disk_.delay(offset / kWindow);
    }
    if (offset == disk_.waits_at) {
      disk_.waited = true;
      return start::waited;
    }
    return start::begun;
  }
  bool drop(std::int64_t offset, std::int64_t length) override {
    disk_.note_call();
    for (std::int64_t i = offset / kPage; i < (offset + length) / kPage; ++i) {
      if (i >= static_cast<std::int64_t>(disk_.pages.size())) {
        disk_.faults.push_back("drop past the end: " + std::to_string(i));
        break;
      }
      disk_state::page& each = disk_.pages[static_cast<std::size_t>(i)];
      if (each.now != disk_state::state::clean && each.now != disk_state::state::dropped) {
        disk_.faults.push_back("drop of a page not on disk: " + std::to_string(i));
      }
      each.now = disk_state::state::dropped;
    }
    return !disk_.refuses;
  }

 private:
  disk_state& disk_;
};

// Writes `windows` windows' worth of output from file offset `start` in writes of `piece`
// bytes, telling a drop_behind of each.
void write_output(disk_state& disk, std::int64_t start, std::int64_t piece, std::int64_t windows) {
  disk.hold(start);
  drop_behind cache(std::make_unique<simulated_file>(disk), start, kPage, kWindow);
  for (std::int64_t total = 0; total < windows * kWindow;) {
    total += piece;
    disk.grow_to(start + total);
    cache.written(total);
  }
}

// The windows from the start of the file that are whole and at least two windows behind the end:
// on a disk that keeps up, all of them have left the cache.
std::int64_t settled_windows(const disk_state& disk) { return disk.end / kWindow - 2; }

// Whatever page the output starts in, every page of it that the disk has written leaves the
// cache two windows behind the end, and what the file held before stays.
TEST(DropBehind, DropsEveryWindowOnDiskAndNothingElse) {
  struct test_case {
    const char* name;
    std::int64_t start;  // the file offset the output starts at
    std::int64_t piece;  // bytes per write
  };
  const test_case cases[] = {
      {"from the start, a page a write", 0, kPage},
      {"after one byte", 1, kPage},
      {"after most of a page", kPage - 1, 1000},
      {"after a page", kPage, 3000},
      {"after most of a window", kWindow - 1, kPage},
      {"after a window and a byte, writes of one byte", kWindow + 1, 1},
      {"writes of a window", 0, kWindow},
      {"writes of a window and a half", 100, 3 * kWindow / 2},
  };
  for (const test_case& each : cases) {
    SCOPED_TRACE(each.name);
    disk_state disk;
    write_output(disk, each.start, each.piece, 40);
    EXPECT_TRUE(disk.faults.empty()) << disk.faults.front();
    const std::int64_t base = each.start / kPage * kPage;
    EXPECT_TRUE(disk.kept(0, base));
    EXPECT_TRUE(disk.dropped(base, disk.end - 3 * kWindow));
    EXPECT_TRUE(disk.kept(disk.end - kWindow, disk.end));
  }
}

// A disk that falls behind holds nothing up, and once it catches up every window that was left
// behind follows.
TEST(DropBehind, CatchesUpWithADiskThatFellBehind) {
  disk_state disk;
  disk.delay = [](std::int64_t window) {
    return window >= 10 && window < 40 ? 5 * kWindow / 2 : kWindow / 2;
  };
  write_output(disk, 0, 128 << 10 >> 3, 128);
  EXPECT_TRUE(disk.faults.empty()) << disk.faults.front();
  for (std::int64_t window = 0; window < settled_windows(disk); ++window) {
    EXPECT_TRUE(disk.window_dropped(window)) << "window " << window;
  }
}

// A window that writeback passes over is sent again kResends times, then left in the cache;
// the windows after it go on as before.
TEST(DropBehind, LeavesAWindowThatStaysDirty) {
  disk_state disk;
  disk.passed_over = {3 * kWindow / kPage + 5};
  write_output(disk, 0, kPage, 20);
  EXPECT_TRUE(disk.faults.empty()) << disk.faults.front();
  EXPECT_EQ(std::count(disk.sent.begin(), disk.sent.end(), 3 * kWindow), 1 + drop_behind::kResends);
  EXPECT_FALSE(disk.window_dropped(3));
  for (std::int64_t window = 0; window < settled_windows(disk); ++window) {
    if (window != 3) {
      EXPECT_TRUE(disk.window_dropped(window)) << "window " << window;
    }
  }
}

// A disk whose start of writeback waits, or a kernel that refuses a call, ends all of it.
TEST(DropBehind, StopsOnASlowDiskOrARefusal) {
  disk_state slow;
  slow.waits_at = 5 * kWindow;
  write_output(slow, 0, kPage, 20);
  EXPECT_EQ(slow.calls_after_wait, 0);
  EXPECT_EQ(slow.sent.back(), 5 * kWindow);
  for (std::int64_t window = 5; window < 20; ++window) EXPECT_FALSE(slow.window_dropped(window));

  disk_state refusing;
  refusing.refuses = true;
  write_output(refusing, 0, kPage, 20);
  EXPECT_EQ(refusing.sent.size(), 0u);
  EXPECT_FALSE(refusing.window_dropped(0));
}

// --- against the kernel -------------------------------------------------------------------

#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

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

// A new file in the current folder (the build tree: /tmp may be held in memory, where a file's
// cache cannot be dropped), removed at the end.
class scratch_file {
 public:
  scratch_file() : path_("drop_behind_XXXXXX") {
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

// Skips a test where the cache of a file cannot be seen or dropped: an old kernel, a file system
// such as tmpfs whose files live in the cache, or one such as overlayfs whose cache the kernel
// does not show.
bool cache_can_be_dropped(int fd) {
  std::string page(4096, 'x');
  if (::pwrite(fd, page.data(), page.size(), 0) != 4096 || cached_pages(fd, 0, 4096) != 1 ||
      ::fdatasync(fd) != 0) {
    return false;
  }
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
// before; only the output's windows that the disk has are dropped, the last ones stay, and so
// does what the file held before the output's first page.
TEST(DropBehind, DropsWrittenWindowsAndKeepsEveryByte) {
  struct test_case {
    const char* name;
    std::int64_t before;  // bytes in the file before the output starts
    std::int64_t piece;   // bytes per write
    bool append;          // the descriptor appends, its offset standing at 0
  };
  const test_case cases[] = {
      {"output from the start", 0, 4096, false},
      {"output after an odd number of bytes", 1000, 4096, false},
      {"writes that cross windows", 0, 10000, false},
      {"appending after a window and a half", 3 * kWindow / 2, 4096, true},
  };
  for (const test_case& each : cases) {
    SCOPED_TRACE(each.name);
    scratch_file file;
    ASSERT_GE(file.fd(), 0);
    if (!cache_can_be_dropped(file.fd())) GTEST_SKIP() << "the file's cache cannot be dropped here";
    const std::string before(static_cast<std::size_t>(each.before), '#');
    ASSERT_EQ(::write(file.fd(), before.data(), before.size()),
              static_cast<ssize_t>(before.size()));
    if (each.append) {
      ASSERT_EQ(::fcntl(file.fd(), F_SETFL, O_APPEND), 0);
      ASSERT_EQ(::lseek(file.fd(), 0, SEEK_SET), 0);
    }

    drop_behind cache(file.fd(), kWindow);
    const std::int64_t count = 10 * kWindow;
    write_pattern(file.fd(), cache, count, each.piece);

    const std::int64_t end = each.before + count;
    const std::int64_t first_page = each.before / kPage * kPage;
    if (first_page != 0) {  // a length of 0 would ask for the whole file
      EXPECT_EQ(cached_pages(file.fd(), 0, first_page), first_page / kPage);
    }
    EXPECT_EQ(cached_pages(file.fd(), first_page, 4 * kWindow), 0);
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
