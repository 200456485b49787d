#include "xref/listing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cxr {
namespace {

constexpr size_t kBufferSize = size_t{1} << 20;
constexpr std::string_view kSpaces = "                                                                ";

}  // namespace

listing_writer::listing_writer(int fd)
    : buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)),
      position_(buffer_.get()),
      end_(buffer_.get() + kBufferSize),
      fd_(fd) {}

listing_writer::listing_writer(std::string* into) : listing_writer(-1) { into_ = into; }

size_t listing_writer::put_spaces(size_t count) {
  for (size_t left = count; left > 0;) {
    size_t piece = std::min(left, kSpaces.size());
    put_text(kSpaces.substr(0, piece));
    left -= piece;
  }
  return count;
}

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

file_row::file_row(listing_writer& out, std::string_view label) : out_(out) {
  column_ = out_.put_text("    ");
  column_ += out_.put_text(label);
  if (label.size() < kLabelWidth) column_ += out_.put_spaces(kLabelWidth - label.size());
}

void print_identifier(listing_writer& out, std::string_view name) {
  out.put_newline();
  out.put_text(name);
  out.put_newline();
}

}  // namespace cxr
