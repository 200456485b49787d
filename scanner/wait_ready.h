#ifndef CXR_SCANNER_WAIT_READY_H_
#define CXR_SCANNER_WAIT_READY_H_

#include <poll.h>

#include <cerrno>

namespace cxr {

/// Called after a read or write of `fd` failed, with errno as it left it: true when the call is
/// to be made again, because a signal interrupted it, or because the descriptor is set not to
/// wait and could do nothing at once, and can now be read (events POLLIN) or written (POLLOUT),
/// or has hung up, which the call made again then tells. Another program that shares the
/// descriptor (a shell, the last user of a terminal) may have left it set not to wait: its
/// EAGAIN is no error of the input or the listing, and taken for one it would cut either short.
/// False for any other error, and errno is then the call's.
inline bool ready_to_retry(int fd, short events) {
  const int error = errno;
  if (error == EINTR) return true;
  if (error != EAGAIN && error != EWOULDBLOCK) return false;
  pollfd watched{fd, events, 0};
  while (::poll(&watched, 1, -1) < 0) {
    if (errno != EINTR) {
      errno = error;
      return false;
    }
  }
  return true;
}

}  // namespace cxr

#endif  // CXR_SCANNER_WAIT_READY_H_
