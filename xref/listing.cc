#include "xref/listing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cxr {
namespace {

// Half of a typical core's second-level cache: the bytes just formatted are still there when the
// kernel copies them out. With a 1 MiB buffer, listing a whole kernel tree took 0.3 s more.
constexpr size_t kBufferSize = size_t{1} << 18;

constexpr std::array<number_field, 10000> make_number_fields() {
  std::array<number_field, 10000> fields{};
  for (int value = 0; value < 10000; ++value) {
    number_field& field = fields[static_cast<size_t>(value)];
    int digits = value < 10 ? 1 : value < 100 ? 2 : value < 1000 ? 3 : 4;
    field[0] = field[1] = field[2] = ' ';
    for (int i = digits, rest = value; i > 0; --i, rest /= 10) field[2 + i] = static_cast<char>('0' + rest % 10);
    field[7] = static_cast<char>(3 + digits);
  }
  return fields;
}

}  // namespace

const std::array<number_field, 10000> kNumberFields = make_number_fields();

listing_writer::listing_writer(int fd)
    : buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)),
      position_(buffer_.get()),
      end_(buffer_.get() + kBufferSize),
      fd_(fd) {}

listing_writer::listing_writer(std::string* into) : listing_writer(-1) { into_ = into; }

size_t listing_writer::put_long(std::string_view text) {
  flush();
  if (text.size() > room()) {
    write_out(text.data(), text.size());
  } else {
    std::memcpy(position_, text.data(), text.size());
    position_ += text.size();
  }
  return text.size();
}

void listing_writer::flush() {
  write_out(buffer_.get(), static_cast<size_t>(position_ - buffer_.get()));
  position_ = buffer_.get();
}

bool listing_writer::finish() {
  flush();
  return !failed_;
}

void listing_writer::write_out(const char* data, size_t size) {
  if (failed_) return;
  if (into_ != nullptr) {
    into_->append(data, size);
    return;
  }
  while (size > 0) {
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

std::string file_row::head(std::string_view label) {
  std::string text;
  text.reserve(4 + std::max(label.size(), kLabelWidth));
  text = "    ";
  text += label;
  if (label.size() < kLabelWidth) text.append(kLabelWidth - label.size(), ' ');
  return text;
}

void print_identifier(listing_writer& out, std::string_view name) {
  out.put_newline();
  out.put_text(name);
  out.put_newline();
}

}  // namespace cxr
