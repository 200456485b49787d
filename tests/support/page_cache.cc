/*
 * Writes and reads whole files for the tests through plain system calls, and can push a file out
 * of the page cache so that a later read has to wait for the disk.
 */
#include "tests/support/page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace cxr::testing {

// False can still leave the file behind, so removing it is up to the caller.
bool write_uncached(const std::string& name, std::string_view text) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool evicted = false;
  // Clean pages leave the cache when advised to; mincore then tells whether the first did.
  if (!text.empty() && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
      ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) {
    void* mapped = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) {
      // Starts as resident, and mincore looks without touching the page, which would load it.
      unsigned char resident = 1;
      evicted = ::mincore(mapped, 1, &resident) == 0 && (resident & 1) == 0;
      ::munmap(mapped, text.size());
    }
  }
  ::close(fd);
  return evicted;
}

bool write_file(const std::string& name, std::string_view text) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Closes first, so a short write doesn't leak the descriptor.
  return ::close(fd) == 0 && written;
}

std::string read_file(const std::string& name) {
  std::string bytes;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char block[1 << 16];
  // A read error ends the loop like the end of the file, keeping the bytes so far.
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) bytes.append(block, static_cast<std::size_t>(got));
  ::close(fd);
  return bytes;
}

}  // namespace cxr::testing
