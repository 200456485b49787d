#include "driver/input_opener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace cxr {
namespace {

// Blocks the process has read in from the disk so far.
long blocks_read_in() {
  struct rusage usage;
  return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_inblock : 0;
}

// Opens a named input for reading; -1 when it cannot be opened or is a directory, with errno
// telling why open failed (0 for a directory).
int open_input(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    ::close(fd);
    errno = 0;
    return -1;
  }
  return fd;
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

input_opener::input_opener(int count, char** names, bool always)
    : count_(count),
      names_(names),
      always_(always),
      ahead_(always),
      blocks_(blocks_read_in()),
      early_(static_cast<std::size_t>(std::max(count, 0)), -1) {}

input_opener::~input_opener() { close_ahead(); }

int input_opener::open(int index) {
  // The inputs after this one are asked for before it is read, so that the disk reads them
  // while it is scanned.
  if (ahead_) {
    next_ = std::max(next_, index + 1);
    for (; next_ < count_ && next_ <= index + kAhead; ++next_) open_ahead(next_);
  }
  const int early = std::exchange(early_[static_cast<std::size_t>(index)], -1);
  if (early >= 0) return early;
  int fd = open_input(names_[index]);
  if (fd < 0 && out_of_descriptors(errno)) {
    // The descriptors held ahead must not cost an input its turn. Reading ahead always leaves
    // the process one, but the system's table of open files can fill: then they go, and so does
    // reading ahead.
    close_ahead();
    ahead_ = always_ = false;
    usable_ = false;
    fd = open_input(names_[index]);
  }
  return fd;
}

void input_opener::done(int /*index*/) {
  if (always_ || !usable_) return;
  const long blocks = blocks_read_in();
  if (blocks != blocks_) {
    blocks_ = blocks;
    quiet_ = 0;
    ahead_ = true;
  } else if (ahead_ && ++quiet_ >= kQuietInputs) {
    ahead_ = false;  // the inputs are in memory again
  }
}

void input_opener::open_ahead(int index) {
  if (!usable_) return;
  const int path = ::open(names_[index], O_PATH | O_CLOEXEC);
  if (path < 0) return;  // opened at its turn, which tells why it cannot be
  struct stat status;
  if (::fstat(path, &status) == 0 && S_ISREG(status.st_mode)) {
    char proc_name[48];
    std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", path);
    const int fd = ::open(proc_name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
      early_[static_cast<std::size_t>(index)] = fd;
    } else if (!out_of_descriptors(errno) && errno != EACCES) {
      usable_ = false;  // no /proc to reopen through
    }
  }
  ::close(path);
}

void input_opener::close_ahead() {
  for (int& fd : early_) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
}

}  // namespace cxr
