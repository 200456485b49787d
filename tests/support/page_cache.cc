#include "tests/support/page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace cxr::testing {

bool write_uncached(const std::string& name, std::string_view text) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool evicted = false;
  // Clean pages leave the cache when advised to; mincore then tells whether the first did.
  if (!text.empty() && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
      ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) {
    void* mapped = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) {
      unsigned char resident = 1;
      evicted = ::mincore(mapped, 1, &resident) == 0 && (resident & 1) == 0;
      ::munmap(mapped, text.size());
    }
  }
  ::close(fd);
  return evicted;
}

}  // namespace cxr::testing
