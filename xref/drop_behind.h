#ifndef CXR_XREF_DROP_BEHIND_H_
#define CXR_XREF_DROP_BEHIND_H_

#include <cstdint>

namespace cxr {

// Keeps a large output file from filling the kernel's cache. Everything written to a file passes
// through that cache and stays there until memory runs short: a whole source tree's listing is
// a gigabyte, as large as the tree, so it would push out pages the user still needs (the
// sources, say), and each of its pages would be memory taken afresh, which on a virtual machine
// that hands free memory back to its host costs several times the copy. So the file is written
// back a window at a time as it grows, and each window that is on disk is dropped from the
// cache; the pages it frees take the windows after it.
//
// The listing is not held to the disk's pace: writeback of a window starts only while at most
// one window is still on its way, so a disk slower than the listing falls behind without holding
// it up, and what it has not taken stays in the cache as any file's writes do; a disk whose
// queue cannot take a window at once, so that starting its writeback waits, is left to the
// kernel from then on. Telling what is on
// disk needs the kernel's cachestat (Linux 6.5); without it, or for anything but a regular file,
// this does nothing. Nothing here changes what the file holds, only where its pages are.
class drop_behind {
 public:
  /// The window of a listing: large enough that writeback goes out in big pieces, small enough
  /// that the pages it frees are taken again while still warm.
  static constexpr std::int64_t kWindow = std::int64_t{8} << 20;

  /// For output to the open descriptor `fd`, from its current offset on, in windows of `window`
  /// bytes, a whole number of pages.
  explicit drop_behind(int fd, std::int64_t window = kWindow);

  /// Called after each write with the bytes written so far.
  void written(std::int64_t total) {
    if (fd_ >= 0 && total >= next_check_) advance(total);
  }

 private:
  void advance(std::int64_t total);
  // Starts writeback of the window at `from`; false (and stops) when the kernel refuses.
  bool write_back(std::int64_t from);
  // The cache's contents are only ever advice: after any refusal nothing more is done.
  void stop() { fd_ = -1; }

  int fd_ = -1;  // -1 when nothing (more) is to be done
  std::int64_t window_;
  std::int64_t base_ = 0;  // the file offset of the page the output starts in
  std::int64_t lead_ = 0;  // the bytes of that page before the output
  // Bytes from base_: writeback has been started for [0, started_), and [0, dropped_) has been
  // dropped from the cache; both are whole windows.
  std::int64_t started_ = 0;
  std::int64_t dropped_ = 0;
  std::int64_t next_check_;  // the total written at which the next window is complete
};

}  // namespace cxr

#endif  // CXR_XREF_DROP_BEHIND_H_
