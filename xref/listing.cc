#include "xref/listing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "scanner/io_retry.h"

namespace cxr {
namespace {

// The listing goes out in writes of exactly this size, which keeps every write on a multiple of
// it in the output file: a quarter of a typical core's second-level cache, so that the bytes just
// formatted are still there when the kernel copies them out, beside the page cache's pages they
// go to. Writing 1 GiB to a new file took 0.30 s in writes of 128 KiB against 0.46 to 0.64 s in
// writes of 256 KiB, and with writes of 1 MiB listing a whole kernel tree took 0.3 s more. Writes
// that start and end on such bounds cost the kernel less than writes of any length: writing
// 1 GiB took 0.27 s against 0.34 s when each write was 17 bytes shorter.
constexpr size_t kChunk = size_t{1} << 17;
// Past a chunk, the buffer has room for what a call may add before the buffer is written out.
constexpr size_t kSlack = 512;

constexpr std::array<std::array<char, 4>, 10000> make_four_digits() {
  std::array<std::array<char, 4>, 10000> digits{};
  for (int value = 0; value < 10000; ++value) {
    std::array<char, 4>& field = digits[static_cast<size_t>(value)];
    for (int i = 3, rest = value; i >= 0; --i, rest /= 10) {
      field[static_cast<size_t>(i)] = static_cast<char>('0' + rest % 10);
    }
  }
  return digits;
}

// Each field's digits are the last of the number's four zero-padded ones.
constexpr std::array<number_field, 10000> make_number_fields() {
  const std::array<std::array<char, 4>, 10000> four = make_four_digits();
  std::array<number_field, 10000> fields{};
  for (size_t value = 0; value < fields.size(); ++value) {
    number_field& field = fields[value];
    const size_t digits = value < 10 ? 1 : value < 100 ? 2 : value < 1000 ? 3 : 4;
    field[0] = field[1] = field[2] = ' ';
    for (size_t i = 0; i < digits; ++i) field[3 + i] = four[value][4 - digits + i];
    field[7] = static_cast<char>(3 + digits);
  }
  return fields;
}

}  // namespace

const std::array<number_field, 10000> kNumberFields = make_number_fields();
const std::array<std::array<char, 4>, 10000> kFourDigits = make_four_digits();

listing_writer::listing_writer(int fd)
    : buffer_(std::make_unique_for_overwrite<char[]>(kChunk + kSlack)),
      start_(buffer_.get()),
      position_(buffer_.get()),
      end_(buffer_.get() + kChunk + kSlack),
      fd_(fd),
      cache_(fd) {}

listing_writer::listing_writer(std::string* into) : listing_writer(-1) { into_ = into; }

size_t listing_writer::put_long(std::string_view text) {
  // Through the buffer in pieces, so that every write still takes a whole chunk.
  const size_t size = text.size();
  for (;;) {
    const size_t piece = std::min(text.size(), room());
    std::memcpy(position_, text.data(), piece);
    position_ += piece;
    text.remove_prefix(piece);
    if (text.empty()) return size;
    flush();
  }
}

void listing_writer::flush() {
  // Called when the buffer is all but full, which is more than a chunk. The first time, the
  // listing has shown itself large: it goes on in direct_output's buffers if the file allows,
  // and a pipe it goes to is widened.
  if (!direct_tried_) {
    direct_tried_ = true;
    if (into_ == nullptr && !failed_) direct_ = direct_output::open(fd_);
    if (direct_ != nullptr) {
      const size_t held = static_cast<size_t>(position_ - start_);
      std::memcpy(direct_->buffer(), start_, held);
      return use_buffer(direct_->buffer(), held, direct_->capacity());
    }
    if (into_ == nullptr) widen_pipe(fd_);
  }
  if (direct_ != nullptr) return flush_directly();
  // The chunk goes out, and the bytes after it move to the front.
  const size_t held = static_cast<size_t>(position_ - start_);
  const size_t out = std::min(held, kChunk);
  write_out(start_, out);
  std::memmove(start_, start_ + out, held - out);
  position_ = start_ + (held - out);
}

void listing_writer::flush_directly() {
  size_t held = static_cast<size_t>(position_ - start_);
  switch (direct_->write(held)) {
    case direct_output::outcome::direct:
      return use_buffer(direct_->buffer(), held, direct_->capacity());
    case direct_output::outcome::cached:
      // Plain writes go on from where the direct ones stopped, dropped from the cache behind.
      use_own_buffer();
      cache_ = drop_behind(fd_);
      written_ = 0;
      return;
    case direct_output::outcome::failed:
      use_own_buffer();
      failed_ = true;
      return;
  }
}

// Goes on in the buffer at `start`, of `size` bytes, which holds `held` bytes of the listing.
void listing_writer::use_buffer(char* start, size_t held, size_t size) {
  start_ = start;
  position_ = start + held;
  end_ = start + size;
}

void listing_writer::use_own_buffer() {
  direct_.reset();
  use_buffer(buffer_.get(), 0, kChunk + kSlack);
}

bool listing_writer::finish() {
  const size_t held = static_cast<size_t>(position_ - start_);
  if (direct_ != nullptr) {
    if (!direct_->finish(held)) failed_ = true;
    // Its descriptor is closed now, before the listing's own.
    use_own_buffer();
    return !failed_;
  }
  write_out(start_, held);
  position_ = start_;
  return !failed_;
}

void listing_writer::write_out(const char* data, size_t size) {
  if (failed_) return;
  if (into_ != nullptr) {
    into_->append(data, size);
    return;
  }
  const size_t written = write_all(fd_, data, size);
  written_ += static_cast<std::int64_t>(written);
  if (written != size) {
    failed_ = true;
    return;
  }
  cache_.written(written_);
}

std::string file_row::head(std::string_view label) {
  std::string text;
  text.reserve(4 + std::max(label.size(), kLabelWidth));
  text = "    ";
  text += label;
  if (label.size() < kLabelWidth) text.append(kLabelWidth - label.size(), ' ');
  return text;
}

}  // namespace cxr
