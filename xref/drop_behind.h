#ifndef CXR_XREF_DROP_BEHIND_H_
#define CXR_XREF_DROP_BEHIND_H_

#include <cstdint>
#include <memory>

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
// it up, and what it has not taken stays in the cache, as any file's writes do, until it catches
// up. A disk whose queue cannot take a window at once, so that starting its writeback waits, is
// left to the kernel from then on. Telling what is on disk needs the kernel's cachestat (Linux
// 6.5); without it, or for anything but a regular file, this does nothing. Nothing here changes
// what the file holds, only where its pages are.
class drop_behind {
 public:
  /// The window of a listing: large enough that writeback goes out in big pieces, small enough
  /// that the pages it frees are taken again while still warm.
  static constexpr std::int64_t kWindow = std::int64_t{8} << 20;
  /// How often a window that writeback passed over (it is still dirty, and none of it is on its
  /// way) is sent again before it is left in the cache: another writer may keep it dirty.
  static constexpr int kResends = 2;

  /// What is asked of the kernel about the file written, by file offset; tests stand in a disk
  /// of their own.
  class file {
   public:
    enum class start { begun, waited, refused };
    struct pages {
      std::uint64_t dirty = 0;
      std::uint64_t writeback = 0;  // on their way to disk
    };
    virtual ~file() = default;
    /// The pages of [offset, offset + length) in the cache that are dirty or on their way to
    /// disk; false when the kernel refuses.
    virtual bool count(std::int64_t offset, std::int64_t length, pages& counts) = 0;
    /// Starts writeback of [offset, offset + length); `waited` when that took long enough to
    /// tell a disk slower than the listing.
    virtual start write_back(std::int64_t offset, std::int64_t length) = 0;
    /// Drops the clean pages of [offset, offset + length) from the cache; false when refused.
    virtual bool drop(std::int64_t offset, std::int64_t length) = 0;
  };

  /// For output to the open descriptor `fd`, from its current offset on (from its end, when it
  /// appends), in windows of `window` bytes, a whole number of pages.
  explicit drop_behind(int fd, std::int64_t window = kWindow);
  /// For output to `output` from file offset `offset` on, in windows of `window` bytes, a whole
  /// number of pages of `page` bytes.
  drop_behind(std::unique_ptr<file> output, std::int64_t offset, std::int64_t page,
              std::int64_t window);

  /// Called after each write with the bytes written so far.
  void written(std::int64_t total) {
    if (file_ != nullptr && total >= next_check_) advance(total);
  }

 private:
  void start(std::unique_ptr<file> output, std::int64_t offset, std::int64_t page);
  void advance(std::int64_t total);
  // Each returns false once nothing more is to be done: the kernel refused, or the disk is slow.
  bool write_back(std::int64_t from);
  bool drop(std::int64_t from, std::int64_t to);
  void stop() { file_.reset(); }

  std::unique_ptr<file> file_;  // null when nothing (more) is to be done
  std::int64_t window_ = kWindow;
  std::int64_t base_ = 0;  // the file offset of the page the output starts in
  std::int64_t lead_ = 0;  // the bytes of that page before the output
  // Bytes from base_, whole windows: writeback has been started for [0, started_), and
  // [0, dropped_) has been dropped from the cache or, for a window that stayed dirty, left there.
  std::int64_t started_ = 0;
  std::int64_t dropped_ = 0;
  int resends_ = 0;  // of the window at dropped_
  std::int64_t next_check_ = 0;  // the total written at which to look again
};

}  // namespace cxr

#endif  // CXR_XREF_DROP_BEHIND_H_
