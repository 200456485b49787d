#include "xref/drop_behind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace cxr {
namespace {

// The kernel's cachestat call, which glibc does not wrap yet: how many pages of a range of a
// file are in the cache, and of those how many are dirty or being written back.
#ifndef SYS_cachestat
#define SYS_cachestat 451  // the same number on every architecture
#endif
struct cachestat_range {
  std::uint64_t offset;
  std::uint64_t length;
};
struct cachestat_counts {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recently_evicted;
};

bool cache_counts(int fd, std::int64_t offset, std::int64_t length, cachestat_counts& counts) {
  cachestat_range range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
  return ::syscall(SYS_cachestat, fd, &range, &counts, 0) == 0;
}

// How long starting a window's writeback may take before the disk counts as slow: a fast disk
// takes 8 MiB in about a millisecond, a disk whose queue is full makes the call wait for it.
constexpr std::chrono::milliseconds kSlowStart{20};

// A regular file open for writing, as the kernel tells of it.
class kernel_file final : public drop_behind::file {
 public:
  explicit kernel_file(int fd) : fd_(fd) {}

  bool count(std::int64_t offset, std::int64_t length, pages& counts) override {
    cachestat_counts all;
    if (!cache_counts(fd_, offset, length, all)) return false;
    counts = {all.dirty, all.writeback};
    return true;
  }
  start write_back(std::int64_t offset, std::int64_t length) override {
    const auto begun = std::chrono::steady_clock::now();
    if (::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE) != 0) return start::refused;
    // Starting writeback waits only when the disk's queue is full.
    return std::chrono::steady_clock::now() - begun > kSlowStart ? start::waited : start::begun;
  }
  bool drop(std::int64_t offset, std::int64_t length) override {
    return ::posix_fadvise(fd_, offset, length, POSIX_FADV_DONTNEED) == 0;
  }

 private:
  int fd_;
};

}  // namespace

drop_behind::drop_behind(int fd, std::int64_t window) : window_(window) {
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  const int flags = ::fcntl(fd, F_GETFL);
  // An appending descriptor writes at the end, wherever its offset stands.
  const off_t offset = (flags & O_APPEND) != 0 ? status.st_size : ::lseek(fd, 0, SEEK_CUR);
  const long page = ::sysconf(_SC_PAGESIZE);
  cachestat_counts counts;
  if (flags < 0 || offset < 0 || page <= 0 || !cache_counts(fd, offset, 1, counts)) return;
  start(std::make_unique<kernel_file>(fd), offset, page);
}

drop_behind::drop_behind(std::unique_ptr<file> output, std::int64_t offset, std::int64_t page,
                         std::int64_t window)
    : window_(window) {
  start(std::move(output), offset, page);
}

void drop_behind::start(std::unique_ptr<file> output, std::int64_t offset, std::int64_t page) {
  file_ = std::move(output);
  // Windows are counted from the page the output starts in, so that none shares a page with the
  // next; the bytes before the output in that page count as written.
  base_ = offset / page * page;
  lead_ = offset - base_;
  next_check_ = window_ - lead_;
}

void drop_behind::advance(std::int64_t total) {
  const std::int64_t end = lead_ + total;  // from base_
  // The windows already on disk, oldest first, leave the cache. Writeback passes over a page it
  // finds busy, so a window found dirty with none of it on its way is sent again, and after
  // kResends left in the cache.
  std::int64_t clean_from = dropped_;  // the clean windows not yet dropped
  while (dropped_ < started_) {
    file::pages counts;
    if (!file_->count(base_ + dropped_, window_, counts)) return stop();
    if (counts.writeback != 0) break;
    if (counts.dirty != 0) {
      if (resends_ < kResends) {
        ++resends_;
        if (!write_back(dropped_)) return;
        break;
      }
      if (!drop(clean_from, dropped_)) return;
      clean_from = dropped_ + window_;
    }
    resends_ = 0;
    dropped_ += window_;
  }
  if (!drop(clean_from, dropped_)) return;
  // The next whole windows start on their way to disk while at most one is still on its way. Two
  // can start at once, so that the windows a slow disk left behind catch up once it is fast.
  while (started_ - dropped_ <= window_ && end - started_ >= window_) {
    if (!write_back(started_)) return;
    started_ += window_;
  }
  next_check_ = end - end % window_ + window_ - lead_;  // when the next window is complete
}

bool drop_behind::write_back(std::int64_t from) {
  const file::start result = file_->write_back(base_ + from, window_);
  // A disk that cannot take a window at once is slower than the listing, which then leaves the
  // rest to the kernel.
  if (result != file::start::begun) stop();
  return file_ != nullptr;
}

bool drop_behind::drop(std::int64_t from, std::int64_t to) {
  if (from < to && !file_->drop(base_ + from, to - from)) stop();
  return file_ != nullptr;
}

}  // namespace cxr
