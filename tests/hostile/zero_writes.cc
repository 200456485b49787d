// Preloaded into cxr by the hostile tests: every write(), pwrite() and writev() to the descriptors
// listed in CXR_ZERO_WRITES (numbers separated by commas, say "1,2") reports that it wrote
// nothing, as a faulty device or a broken user-space file system can. Other descriptors are
// written as usual.
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>

namespace {

bool zeroed(int fd) {
  const char* list = std::getenv("CXR_ZERO_WRITES");
  if (list == nullptr) return false;
  for (const char* at = list; *at != '\0';) {
    char* end = nullptr;
    const long number = std::strtol(at, &end, 10);
    if (end == at) return false;
    if (number == fd) return true;
    at = *end == ',' ? end + 1 : end;
  }
  return false;
}

template <typename Function>
Function* next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static auto* real = next<ssize_t(int, const void*, size_t)>("write");
  return zeroed(fd) ? 0 : real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static auto* real = next<ssize_t(int, const void*, size_t, off_t)>("pwrite");
  return zeroed(fd) ? 0 : real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static auto* real = next<ssize_t(int, const void*, size_t, off_t)>("pwrite64");
  return zeroed(fd) ? 0 : real(fd, data, size, offset);
}

ssize_t writev(int fd, const iovec* parts, int count) {
  static auto* real = next<ssize_t(int, const iovec*, int)>("writev");
  return zeroed(fd) ? 0 : real(fd, parts, count);
}

}  // extern "C"
