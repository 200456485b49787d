#ifndef CXR_XREF_LISTING_H_
#define CXR_XREF_LISTING_H_

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "xref/direct_output.h"
#include "xref/drop_behind.h"
#include "xref/words.h"

namespace cxr {

/// The bytes put_text_in_pieces copies at once; a text given to it must have one piece less one
/// readable byte past its end.
inline constexpr std::size_t kPiece = 32;

// The listing's output: one buffer, written out a chunk of fixed size at a time as it fills, and
// the rest at finish(). Numbers are formatted into it by hand. Once a write fails, nothing more
// is written and finish() says so. A listing written to a file leaves the kernel's cache as it
// reaches the disk (see drop_behind); one that outgrows the buffer is written past the cache
// where the file allows it (see direct_output).
class listing_writer {
 public:
  /// Writes to the open descriptor `fd`.
  explicit listing_writer(int fd);
  /// Appends to `*into` (for tests).
  explicit listing_writer(std::string* into);
  listing_writer(const listing_writer&) = delete;
  listing_writer& operator=(const listing_writer&) = delete;

  /// Writes `text`; returns the number of characters written. A text of a few words (a name of
  /// the listing, most often) takes no call.
  size_t put_text(std::string_view text) {
    if (text.size() > room()) return put_long(text);
    copy_bytes(position_, text);
    position_ += text.size();
    return text.size();
  }
  /// Writes `text`, copied kPiece bytes at a time: the text must have kPiece - 1 readable bytes
  /// past its end. Returns the number of characters written.
  size_t put_text_in_pieces(std::string_view text) {
    if (text.size() + kPiece > room()) return put_text(text);
    for (size_t i = 0; i < text.size(); i += kPiece) {
      std::memcpy(position_ + i, text.data() + i, kPiece);
    }
    position_ += text.size();
    return text.size();
  }
  /// Room for `count` characters (at most 64) at the returned position; commit() takes them.
  char* reserve(size_t count) {
    if (room() < count) flush();
    return position_;
  }
  /// Where the buffer's room ends: past a position from reserve(), characters may be written up to
  /// here before commit().
  char* room_end() const { return end_; }
  void commit(char* end) { position_ = end; }
  void put_newline() {
    if (room() == 0) flush();
    *position_++ = '\n';
  }

  /// Writes out what is buffered; true when every write so far succeeded.
  bool finish();

  /// Whether the listing is being written past the kernel's cache.
  bool writes_directly() const { return direct_ != nullptr; }

 private:
  size_t room() const { return static_cast<size_t>(end_ - position_); }
  size_t put_long(std::string_view text);
  void flush();
  void flush_directly();
  void use_buffer(char* start, size_t held, size_t size);
  void use_own_buffer();
  void write_out(const char* data, size_t size);

  std::unique_ptr<char[]> buffer_;
  char* start_;  // of the buffer in use: buffer_, or direct_'s
  char* position_;
  char* end_;
  std::unique_ptr<direct_output> direct_;
  bool direct_tried_ = false;
  int fd_ = -1;
  std::string* into_ = nullptr;
  bool failed_ = false;
  std::int64_t written_ = 0;  // bytes written to fd_
  drop_behind cache_;
};

// One row of the listing: an input's label and its line numbers, kept with a running column
// count. The row opens with four spaces and the label padded to 14 columns (a longer label is
// written whole); each number follows three spaces; a number that takes the count above 72 is
// still written on its row and ends it; a continuation row opens with 18 spaces, so its numbers
// line up with the first row's.
// "   " and the digits of each number below 10000, then at [7] the length of that text: most of
// a listing's numbers are written with one eight-byte copy. A number from 10000 to 10^8 - 1 takes
// two: the field of its value divided by 10000, then its last four digits, zero-padded, from
// kFourDigits.
using number_field = std::array<char, 8>;
extern const std::array<number_field, 10000> kNumberFields;
extern const std::array<std::array<char, 4>, 10000> kFourDigits;

class file_row {
 public:
  /// The text that opens a label's rows: four spaces and the label padded to 14 columns.
  static std::string head(std::string_view label);

  /// Starts a row with `head`, made by head() and followed in memory by kPiece - 1 readable
  /// bytes, since it is copied in pieces (see put_text_in_pieces). A row head is written once
  /// per row, and makes up most of a listing's bytes. Until finish(), nothing else may write to
  /// `out`: the row keeps its own write position, which the compiler then holds in a register
  /// while numbers are added, instead of storing and loading the writer's after every number.
  file_row(listing_writer& out, std::string_view head) : out_(out), column_(head.size()) {
    out_.put_text_in_pieces(head);
    make_room();
  }
  void add(std::int32_t line) {
    if (position_ > limit_) {
      out_.commit(position_);
      make_room();
    }
    char* position = position_;
    if (column_ == 0) {
      std::memcpy(position, "                  ", kContinuationIndent);
      position += kContinuationIndent;
      column_ = kContinuationIndent;
    }
    auto put_field = [&](const number_field& field) {
      std::memcpy(position, field.data(), field.size());
      position += field[7];
      column_ += static_cast<size_t>(field[7]);
    };
    const auto value = static_cast<std::uint32_t>(line);
    if (value < kNumberFields.size()) {
      put_field(kNumberFields[value]);
    } else if (value < kNumberFields.size() * kFourDigits.size()) {
      // Long inputs (generated headers run to hundreds of thousands of lines) have many.
      put_field(kNumberFields[value / 10000]);
      std::memcpy(position, kFourDigits[value % 10000].data(), 4);
      position += 4;
      column_ += 4;
    } else {
      std::memcpy(position, "   ", 3);
      char* number = position + 3;
      position = std::to_chars(number, number + 11, line).ptr;
      column_ += 3 + static_cast<size_t>(position - number);
    }
    if (column_ > kLastColumn) {
      *position++ = '\n';
      column_ = 0;
    }
    position_ = position;
  }
  /// Ends the row, unless its last number already did.
  void finish() {
    if (column_ > kRowHead) *position_++ = '\n';
    out_.commit(position_);
  }

 private:
  static constexpr size_t kLabelWidth = 14;
  static constexpr size_t kContinuationIndent = 18;
  static constexpr size_t kLastColumn = 72;
  static constexpr size_t kRowHead = 6;
  // Room for the most that add() writes (a continuation row's indent, then a number of eleven
  // characters after its three spaces, copied in pieces of eight, then a newline) and for the
  // newline that finish() may add after it.
  static constexpr size_t kRoom = kContinuationIndent + 3 + 11 + 8 + 1;

  void make_room() {
    position_ = out_.reserve(kRoom);
    limit_ = out_.room_end() - kRoom;
  }

  listing_writer& out_;
  size_t column_;
  char* position_;  // where the next character goes, in out_'s buffer
  char* limit_;     // past this, a number may not fit
};

/// Writes the head of one name's block: an empty line, then the name on its own line.
inline void print_identifier(listing_writer& out, std::string_view name) {
  out.put_newline();
  out.put_text(name);
  out.put_newline();
}

}  // namespace cxr

#endif  // CXR_XREF_LISTING_H_
