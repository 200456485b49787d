#include "scanner/line_buffer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scanner/io_retry.h"

namespace cxr {
namespace {

// A read brings at most this much, so a larger file comes in several reads. The kernel copies a
// read into the buffer, and into memory that the core's caches hold it copies about twice as
// fast: reading all of a kernel tree's files took 0.85 s of system time in reads of 1 MiB, which
// brought most files whole, against 0.44 s in reads of 32 KiB, and the scanner then finds the
// bytes in the cache as well.
constexpr size_t kReadSize = size_t{32} << 10;
// Room for a read beside the unread end of the line before it; a longer line grows the buffer.
constexpr size_t kInitialCapacity = 2 * kReadSize;
constexpr char kCtrlZ = 0x1A;

}  // namespace

line_reader line_buffer;
std::int32_t line_number = 0;

line_reader::line_reader() = default;

void line_reader::open_descriptor(int fd) {
  open_text({}, 0);
  fd_ = fd;
  ask_at_hand_ = true;
}

void line_reader::open_text(std::string_view text, size_t read_size) {
  size_ = next_ = searched_ = whole_ = 0;
  held_cr_ = at_end_ = false;
  error_ = 0;
  waited_ = ask_at_hand_ = false;
  line_end_ = nullptr;
  fd_ = -1;
  text_ = text;
  text_read_size_ = read_size == 0 ? 1 : read_size;
}

const char* line_reader::next_line_slowly() {
  for (;;) {
    char* start = buffer_.get() + next_;
    size_t pending = size_ - next_;
    if (pending > searched_) {
      auto* newline = static_cast<char*>(
          std::memchr(start + searched_, '\n', pending - searched_));
      if (newline != nullptr) {
        line_end_ = newline + 1;
        next_ = static_cast<size_t>(line_end_ - buffer_.get());
        searched_ = 0;
        return start;
      }
      searched_ = pending;
    }
    if (at_end_) {
      if (pending == 0) return nullptr;
      line_end_ = start + pending;
      next_ = size_;
      searched_ = 0;
      return start;
    }
    read_more();
  }
}

// Moves the unread bytes to the front, makes room, reads once and translates what came.
void line_reader::read_more() {
  size_t keep = size_ - next_ + (held_cr_ ? 1 : 0);
  if (next_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + next_, keep);
    size_ -= next_;
    whole_ -= std::min(whole_, next_);
    next_ = 0;
  }
  // Two spare bytes past size_: one for a held CR, one for the closing NUL.
  if (capacity_ - size_ < 4096 + 2) {
    size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
    while (capacity - size_ < 4096 + 2) capacity *= 2;
    // Not zeroed: a line of gigabytes would otherwise have the whole of its new buffer written,
    // and so mapped, at once, beside the old one. Reads fill it from the front; the bytes past
    // the text, which a scan may read before any read has reached them, are cleared below.
    auto grown = std::make_unique_for_overwrite<char[]>(capacity + kReadAhead);
    if (keep > 0) std::memcpy(grown.get(), buffer_.get(), keep);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  size_t from = size_;
  size_t room = std::min(capacity_ - size_ - 2, kReadSize);
  size_t arrived = read_source(buffer_.get() + size_ + (held_cr_ ? 1 : 0), room);
  if (arrived == 0) {
    at_end_ = true;
    if (held_cr_) {  // a CR at the very end is a lone CR
      held_cr_ = false;
      ++size_;
    }
  } else {
    // The held CR joins the new bytes, so the pair that straddles two reads is seen whole.
    size_ += arrived + (held_cr_ ? 1 : 0);
    held_cr_ = false;
    translate(from);
  }
  // The closing NUL, and zeros in the kReadAhead bytes that a scan may read past it. A held CR
  // stays at size_, before them: it is one byte, and a read always leaves two spare.
  std::memset(buffer_.get() + size_ + (held_cr_ ? 1 : 0), 0, kReadAhead);
  if (at_end_) {
    whole_ = size_;
  } else if (size_ > from) {
    // Only the bytes just read can hold a newline past the old bound; searching the whole
    // buffer would cost a long line time on every read.
    if (auto* newline = static_cast<const char*>(memrchr(buffer_.get() + from, '\n', size_ - from))) {
      whole_ = static_cast<size_t>(newline + 1 - buffer_.get());
    }
  }
}

size_t line_reader::read_source(char* into, size_t room) {
  if (fd_ < 0) {
    size_t count = std::min({room, text_read_size_, text_.size()});
    std::memcpy(into, text_.data(), count);
    text_.remove_prefix(count);
    return count;
  }
  for (;;) {
    // A read first asks for the bytes at hand only (in the page cache, a pipe or a socket), so
    // that the reader can tell when an input waits for them; a read that would wait is then
    // made as any read is. Once a read has waited, or on a descriptor that cannot be asked so (a
    // terminal, a file system that does not answer), the input is read plainly from then on: the
    // answer can tell nothing more. Any other error is the read's own, and is not asked again: a
    // socket reports some errors once only.
    if (ask_at_hand_) {
      iovec piece{into, room};
      const ssize_t count = ::preadv2(fd_, &piece, 1, -1, RWF_NOWAIT);
      if (count >= 0) return static_cast<size_t>(count);
      if (errno == EINTR) continue;
      if (errno == EOPNOTSUPP || errno == EAGAIN) {
        waited_ = waited_ || errno == EAGAIN;
        ask_at_hand_ = false;
        // Asked only here: the files in the kernel's cache, most inputs, never wait.
        widen_pipe(fd_);
      } else {
        error_ = errno;
        return 0;
      }
    }
    ssize_t count = ::read(fd_, into, room);
    if (count >= 0) return static_cast<size_t>(count);
    const bool interrupted = errno == EINTR;
    if (ready_to_retry(fd_, POLLIN)) {
      waited_ = waited_ || !interrupted;
      continue;
    }
    error_ = errno;
    return 0;
  }
}

// Translates buffer_[from, size_) in place: cut at a Ctrl-Z, CR LF to LF; a CR that ends the
// bytes read so far is held back until the next read tells whether a LF follows it.
void line_reader::translate(size_t from) {
  char* begin = buffer_.get() + from;
  char* end = buffer_.get() + size_;
  if (auto* ctrl_z = static_cast<char*>(std::memchr(begin, kCtrlZ, end - begin))) {
    end = ctrl_z;
    at_end_ = true;
  }
  char* cr = static_cast<char*>(std::memchr(begin, '\r', end - begin));
  if (cr != nullptr) {
    char* out = cr;
    for (char* in = cr; in < end; ++in) {
      if (*in == '\r') {
        if (in + 1 == end) {
          if (!at_end_) {  // undecided: keep it just past the counted bytes
            held_cr_ = true;
            break;
          }
        } else if (in[1] == '\n') {
          continue;
        }
      }
      *out++ = *in;
    }
    if (held_cr_) {
      size_ = static_cast<size_t>(out - buffer_.get());
      buffer_[size_] = '\r';
      return;
    }
    end = out;
  }
  size_ = static_cast<size_t>(end - buffer_.get());
}

}  // namespace cxr
