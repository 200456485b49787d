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
  for (; next_ < end; ++next_) advise_(names_[next_]);
}

void read_ahead::advise_reading(const char* name) {
  struct stat status;
  if (::stat(name, &status) != 0 || !S_ISREG(status.st_mode)) return;
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}

}  // namespace cxr
