#ifndef CXR_SCANNER_LINE_BUFFER_H_
#define CXR_SCANNER_LINE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cxr {

// The reader behind the scanner: it hands out one physical line at a time from the current
// input, and does the translation that a DOS text-mode stream does on reading.
//
// Guarantees:
// - A line is everything up to and including its newline, however long; the last line of an
//   input may lack the newline. Lines are never empty and never split.
// - A carriage return directly followed by a line feed arrives as one newline, also when the
//   pair straddles two reads. A lone carriage return arrives unchanged.
// - A Ctrl-Z byte (0x1A) ends the input: it and everything after it are never read, and reading
//   stops there, so a terminal or pipe is not drained beyond it.
// - Every other byte, NUL and 0x80-0xFF included, arrives as stored.
// - The byte just past the end of the last line of an input is a NUL, so a scan that stops at
//   the first byte that is not part of a name never runs past the text.
// - A failed read counts as the end of the input; failed() then tells the caller, and error()
//   why. waited() tells whether a read had to wait for its bytes. A pipe that keeps the reader
//   waiting is asked to hold more, so that its writer can run ahead.
// - At least kReadAhead bytes past the end of any line may be read (never used), so that a scan
//   can classify a window of up to kReadAhead bytes at once.
//
// One buffer serves every input: it grows to the longest line met (doubling) and never shrinks.
// A line's bytes stay valid until the next call of next_line().
inline constexpr std::size_t kReadAhead = 64;

class line_reader {
 public:
  line_reader();
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  /// Starts a new input read from the open descriptor `fd` (not closed by the reader).
  void open_descriptor(int fd);
  /// Starts a new input that reads `text` (which must outlive the input), at most
  /// `read_size` bytes per read, so that tests can place read boundaries anywhere.
  void open_text(std::string_view text, size_t read_size);

  /// The next line, or nullptr at the end of the input (and on every later call). Inline for the
  /// common case, a newline among the bytes at hand.
  const char* next_line() {
    char* start = buffer_.get() + next_;
    if (searched_ == 0 && next_ < size_) {
      const char* end = buffer_.get() + size_;
      const char* newline = find_newline(start, end);
      if (newline < end) {
        line_end_ = newline + 1;
        next_ = static_cast<size_t>(line_end_ - buffer_.get());
        return start;
      }
    }
    return next_line_slowly();
  }
  /// The end of the line last returned: just past its newline, or past its last byte.
  const char* line_end() const { return line_end_; }
  /// Where the lines that the buffer holds whole end: just past the last newline read so far, or
  /// past the text once the input is exhausted. A scan may run on through the lines before it,
  /// which stay valid until the next call of next_line(), without reading on.
  const char* whole_end() const { return buffer_.get() + whole_; }
  /// Makes the line that starts at `start` the current one, as if next_line() had returned it:
  /// line_end() then gives its end. `start` is the start of a line before whole_end().
  void enter_line(const char* start) {
    const char* end = whole_end();
    const char* newline = find_newline(start, end);
    line_end_ = newline < end ? newline + 1 : end;
    next_ = static_cast<size_t>(line_end_ - buffer_.get());
    searched_ = 0;
  }
  /// Makes the line that starts at `start` the one that next_line() returns next. `start` is the
  /// start of a line at or before whole_end().
  void resume_at(const char* start) {
    next_ = static_cast<size_t>(start - buffer_.get());
    searched_ = 0;
  }
  /// True when a read of the current input failed.
  bool failed() const { return error_ != 0; }
  /// The error number of the read that failed, or 0.
  int error() const { return error_; }
  /// True when a read of the current input had to wait for its bytes: a file's to come from
  /// the disk, a pipe's or a socket's from whoever writes to it. Never for a terminal, nor on a
  /// file system that cannot tell.
  bool waited() const { return waited_; }

 private:
  // The first newline in [position, end), or a position at or past `end` when there is none.
  // Sixty-four bytes at a time, more than most lines hold, so that the loop's exit rarely
  // depends on a line's length; the loads reach at most 63 bytes past `end`, which is readable.
  static const char* find_newline(const char* position, const char* end) {
#if defined(__SSE2__)
    static_assert(kReadAhead >= 63);
    const __m128i newlines = _mm_set1_epi8('\n');
    for (; position < end; position += 64) {
      auto found = [&](int offset) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(position + offset));
        return static_cast<std::uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newlines))));
      };
      std::uint64_t mask = found(0) | found(16) << 16 | found(32) << 32 | found(48) << 48;
      if (mask != 0) return position + __builtin_ctzll(mask);
    }
    return position;
#else
    const void* newline = std::memchr(position, '\n', static_cast<size_t>(end - position));
    return newline != nullptr ? static_cast<const char*>(newline) : end;
#endif
  }

  const char* next_line_slowly();
  void read_more();
  size_t read_source(char* into, size_t room);
  void translate(size_t from);

  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;   // bytes in buffer_, two of them kept spare for a held CR and the NUL
  size_t size_ = 0;       // translated bytes ready in buffer_
  size_t next_ = 0;       // start of the next line in buffer_
  size_t searched_ = 0;   // bytes from next_ on already known to hold no newline
  size_t whole_ = 0;      // end of the lines held whole (see whole_end)
  bool held_cr_ = false;  // a CR ended the last read; it sits at buffer_[size_], not yet counted
  bool at_end_ = false;   // the source is exhausted, or a Ctrl-Z was met
  int error_ = 0;  // of the read that failed
  bool waited_ = false;       // a read of the current input waited (see waited)
  bool ask_at_hand_ = false;  // whether reads first ask for the bytes at hand (see read_source)
  const char* line_end_ = nullptr;

  int fd_ = -1;                 // source when reading a descriptor
  std::string_view text_;       // source when reading from memory
  size_t text_read_size_ = 0;   // bytes per read from memory (unused when reading a descriptor)
};

/// The process-wide reader, shared by the scanner and the directive handler.
extern line_reader line_buffer;

/// The current input's line counter: the number given to every reference found. It saturates
/// at 2147483647 instead of wrapping.
extern std::int32_t line_number;

/// Adds one to `line_number` (the call that meets the end of the input included), then reads
/// the next line. Returns its start, or nullptr at the end of the input.
inline const char* next_line() {
  if (line_number < std::numeric_limits<std::int32_t>::max()) ++line_number;
  return line_buffer.next_line();
}

}  // namespace cxr

#endif  // CXR_SCANNER_LINE_BUFFER_H_
