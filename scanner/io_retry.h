#ifndef CXR_SCANNER_IO_RETRY_H_
#define CXR_SCANNER_IO_RETRY_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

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

/// Writes `size` bytes to `fd` by calls of `write_from(done)`, each a write of the bytes from
/// `done` on (a plain write, or one at an offset), made again after ready_to_retry says so.
/// Returns the bytes written: fewer after an error, or after a write that took nothing and
/// reported no error, which a faulty device or a broken file system in user space can give, and
/// which made again would take nothing for ever.
template <typename WriteFrom>
std::size_t write_all(int fd, std::size_t size, WriteFrom write_from) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = write_from(done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written == 0 || !ready_to_retry(fd, POLLOUT)) {
      break;
    }
  }
  return done;
}

/// The same for the `size` bytes at `data`, by plain writes.
inline std::size_t write_all(int fd, const char* data, std::size_t size) {
  return write_all(fd, size,
                   [&](std::size_t done) { return ::write(fd, data + done, size - done); });
}

/// Asks the pipe `fd` to hold 1 MiB, if it holds less. A pipe holds 64 KiB unless asked for
/// more, and between a writer and a reader of different speeds (a `cat` of a tree feeding the
/// scan, or the listing feeding a `grep`) the faster then stops whenever the pipe is full or
/// empty, and is woken again for each piece that the other moves, on another core; a pipe of
/// 1 MiB (the most that any user may ask for, unless the system says otherwise) lets it run
/// further ahead, and both wait less. A descriptor that is no pipe refuses, and so does a pipe
/// past its user's share of pipe memory: nothing changes then.
inline void widen_pipe(int fd) {
  constexpr int kPipeSize = 1 << 20;
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size > 0 && size < kPipeSize) ::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
}

}  // namespace cxr

#endif  // CXR_SCANNER_IO_RETRY_H_
