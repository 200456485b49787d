#ifndef CXR_XREF_DIRECT_OUTPUT_H_
#define CXR_XREF_DIRECT_OUTPUT_H_

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace cxr {

// Writes a large listing to a regular file past the kernel's cache, a chunk at a time, while the
// listing formats the next chunk. Through the cache, each byte is copied once more and each page
// of the file is memory taken for it, which on a virtual machine that hands free memory back to
// its host costs several times the copy; a direct write hands the disk the listing's own buffer.
// The disk writes one chunk while the next is formatted, so a disk faster than the listing adds
// no time to it.
//
// What the file ends up holding is what plain writes from the descriptor's offset would leave,
// and so is the descriptor's offset. Each chunk takes its place from the offset as it is sent, as
// a plain write does, so that another process writing through the same descriptor writes after
// it, and what the shell writes after a listing that was cut short follows what was written. The
// bytes before the first whole unit of the disk (the file may not start there) and after the last
// whole chunk go through the cache, in plain writes. Whatever keeps the listing from being written
// so hands it back to plain writes: a direct write that fails (its chunk is written again through
// the cache, where the error, if it is one, is met as plain writes meet it), a disk with little
// room left or a file size limit near (where a direct write would fail whole, or end the program,
// and plain writes fill what is left), a disk slower than the listing.
//
// From the moment a chunk takes its place until its write is done, signals that would end the
// program are held (those its own faults raise excepted; those that stop it are not held): a
// program that ends with a write on its way loses the write, and its place in the file would
// stay a hole, with what the shell writes next after it. Held, such a signal ends the program
// once the write is done, a few milliseconds later on a disk that keeps up. Only SIGKILL, which
// cannot be held, can still leave such a hole.
class direct_output {
 public:
  /// Bytes of one direct write: large enough for few writes, small enough that a buffer of it
  /// costs little memory.
  static constexpr std::size_t kChunk = std::size_t{4} << 20;
  /// Room past a chunk in each buffer, for what the listing adds before a buffer is written.
  static constexpr std::size_t kSlack = 4096;
  /// A disk that keeps the listing waiting for more than a quarter of the time since the first
  /// direct write, and for more than this in all, is slower than the listing, which then writes
  /// through the cache as it would without direct writes: the cache takes the rest at once and
  /// the disk catches up after the program has ended.
  static constexpr std::chrono::milliseconds kSlowWaits{20};

  /// What is asked of the kernel about the file written; tests stand in a disk of their own.
  /// At most one direct write is on its way at a time.
  class device {
   public:
    virtual ~device() = default;
    /// Starts writing [data, data + size) at `offset`, past the cache; false when it could not
    /// be started.
    virtual bool start(const char* data, std::size_t size, std::int64_t offset) = 0;
    /// Whether the write started is done, without waiting for it.
    virtual bool done() = 0;
    /// Waits for the write started to be done; returns the bytes it wrote or -errno.
    virtual std::int64_t finish() = 0;
    /// Writes [data, data + size) through the cache with plain writes from the descriptor's
    /// offset, which they move; returns the bytes written, all of them unless an error stopped it.
    virtual std::size_t write_plain(const char* data, std::size_t size) = 0;
    /// Writes [data, data + size) at `offset` through the cache, leaving the descriptor's offset.
    virtual std::size_t write_at(const char* data, std::size_t size, std::int64_t offset) = 0;
    /// Moves the descriptor's offset past `size` bytes, in one step for every process that
    /// shares it; returns where they start, or -1.
    virtual std::int64_t claim(std::size_t size) = 0;
    /// The descriptor's offset.
    virtual std::int64_t position() = 0;
    /// Whether `bytes` more can be written to the file: the file system has that much room left
    /// and the process's file size limit lets the file reach `end`.
    virtual bool has_room(std::int64_t bytes, std::int64_t end) = 0;
    /// Moves the descriptor's offset, which plain writes go on from, to `offset`.
    virtual void set_offset(std::int64_t offset) = 0;
    /// The time, as the listing's waits are measured.
    virtual std::chrono::nanoseconds now() = 0;
  };

  /// What write() did.
  enum class outcome {
    direct,  // the rest is at the front of buffer(): the listing goes on there
    cached,  // every byte given is written through the cache: the listing goes on plainly
    failed,  // a write failed: the listing has failed
  };

  /// For the open descriptor `fd`, from its offset on; null when the file cannot be written
  /// directly (not a regular file, appending, a file system without direct writes, a kernel
  /// without io_uring, no memory for the buffers), and then nothing has been done to `fd`.
  static std::unique_ptr<direct_output> open(int fd);

  /// For `output` from file offset `offset` on, in direct writes of `chunk` bytes at offsets
  /// that are multiples of `unit` (a power of two that divides `chunk`, at most half of it); waits
  /// count as a slow disk's past `slow` (see kSlowWaits). Throws std::bad_alloc when there is no
  /// memory for the buffers.
  direct_output(std::unique_ptr<device> output, std::int64_t offset, std::size_t unit,
                std::size_t chunk = kChunk, std::chrono::nanoseconds slow = kSlowWaits);
  direct_output(const direct_output&) = delete;
  direct_output& operator=(const direct_output&) = delete;
  /// Waits for the write on its way.
  ~direct_output();

  /// The buffer the listing fills, of chunk + kSlack bytes.
  char* buffer() const { return buffers_[current_].get(); }
  std::size_t capacity() const { return chunk_ + kSlack; }

  /// Writes out the first `held` bytes of buffer(), at least a chunk: a chunk goes out directly
  /// (after the bytes up to the first whole unit, the first time), and the bytes after it move
  /// to the front of the other buffer, which becomes buffer(); `held` is then their number.
  outcome write(std::size_t& held);
  /// Writes the `held` bytes of buffer() that are left, waits for every write and moves the
  /// descriptor's offset past them; false when any write failed.
  bool finish(std::size_t held);

 private:
  struct buffer_deleter {
    std::size_t size;
    void operator()(char* memory) const;
  };
  using buffer_ptr = std::unique_ptr<char[], buffer_deleter>;

  enum class retired { written, rewritten, failed };  // rewritten: through the cache, after a failure
  retired retire();
  bool put_back(const char* data, std::size_t size, std::int64_t at);
  void hold_signals();
  void release_signals();
  outcome fall_back(const char* data, std::size_t size);

  std::unique_ptr<device> device_;
  std::size_t unit_;
  std::size_t chunk_;
  std::chrono::nanoseconds slow_;
  std::chrono::nanoseconds waited_{0};
  std::chrono::nanoseconds first_sent_{-1};  // when the first direct write started
  buffer_ptr buffers_[2];
  int current_ = 0;
  std::int64_t start_;  // the descriptor's offset when the listing began
  bool first_ = true;   // no chunk has been written yet
  // The direct write on its way, if any.
  const char* sent_ = nullptr;
  std::size_t sent_size_ = 0;
  std::int64_t sent_offset_ = 0;
  // The signal mask before hold_signals(), while signals are held.
  bool holding_ = false;
  sigset_t unheld_;
};

}  // namespace cxr

#endif  // CXR_XREF_DIRECT_OUTPUT_H_
