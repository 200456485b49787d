#include "driver/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace cxr {

read_ahead::read_ahead(std::span<char* const> names, advise_function advise)
    : names_(names), advise_(std::move(advise)) {}

void read_ahead::before(std::size_t index) {
  if (left_ == 0) return;
  --left_;
  // The input about to be opened is read at once and gains nothing; the ones after it are
  // asked for once each, as the window moves on.
  next_ = std::max(next_, index + 1);
  const std::size_t end = std::min(names_.size(), index + 1 + kDistance);
  for (; next_ < end; ++next_) {
    const int fd = advise_(names_[next_]);
    if (fd < 0) continue;
    kept_input& place = kept_[next_ % kept_.size()];
    if (place.fd >= 0) ::close(place.fd);
    place = {next_, fd};
  }
}

read_ahead::~read_ahead() { release(); }

int read_ahead::take(std::size_t index) {
  kept_input& place = kept_[index % kept_.size()];
  if (place.fd < 0 || place.index != index) return -1;
  return std::exchange(place.fd, -1);
}

bool read_ahead::release() {
  bool any = false;
  for (kept_input& place : kept_) {
    if (place.fd < 0) continue;
    ::close(std::exchange(place.fd, -1));
    any = true;
  }
  return any;
}

int read_ahead::advise_reading(const char* name) {
  struct stat status;
  if (::stat(name, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  // A name that has become a FIFO since cannot be advised, and is opened afresh at its turn. The
  // descriptor kept reads as the input's own open would: without O_NONBLOCK.
  if (::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace cxr
