#include "xref/drop_behind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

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

}  // namespace

drop_behind::drop_behind(int fd, std::int64_t window) : window_(window), next_check_(window) {
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  const long page = ::sysconf(_SC_PAGESIZE);
  cachestat_counts counts;
  if (offset < 0 || page <= 0 || !cache_counts(fd, offset, 1, counts)) return;
  // Windows are counted from the page the output starts in, so that none shares a page with the
  // next; the bytes before the output in that page count as written.
  base_ = offset / page * page;
  lead_ = offset - base_;
  next_check_ = window_ - lead_;
  fd_ = fd;
}

void drop_behind::advance(std::int64_t total) {
  const std::int64_t end = lead_ + total;  // from base_
  next_check_ = end - end % window_ + window_ - lead_;
  // The windows already on disk, oldest first, leave the cache. Writeback passes over a page
  // it finds busy, so a window found dirty with none of it on its way is sent again.
  std::int64_t clean = dropped_;
  bool passed_over = false;
  while (clean < started_) {
    cachestat_counts counts;
    if (!cache_counts(fd_, base_ + clean, window_, counts)) return stop();
    if (counts.dirty != 0 || counts.writeback != 0) {
      passed_over = counts.writeback == 0;
      break;
    }
    clean += window_;
  }
  if (clean > dropped_) {
    if (::posix_fadvise(fd_, base_ + dropped_, clean - dropped_, POSIX_FADV_DONTNEED) != 0) {
      return stop();
    }
    dropped_ = clean;
  }
  if (passed_over && !write_back(clean)) return;
  // The next whole window starts on its way to disk while at most one is still on its way.
  if (started_ - dropped_ <= window_ && end - started_ >= window_) {
    if (!write_back(started_)) return;
    started_ += window_;
  }
}

bool drop_behind::write_back(std::int64_t from) {
  const auto start = std::chrono::steady_clock::now();
  if (::sync_file_range(fd_, base_ + from, window_, SYNC_FILE_RANGE_WRITE) != 0) {
    stop();
    return false;
  }
  // Starting writeback waits only when the disk's queue is full: a disk that cannot take a
  // window at once is slower than the listing, which then leaves the rest to the kernel.
  if (std::chrono::steady_clock::now() - start > kSlowStart) stop();
  return true;
}

}  // namespace cxr
