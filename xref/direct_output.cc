#include "xref/direct_output.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "scanner/io_retry.h"

namespace cxr {
namespace {

// A ring of the kernel's io_uring interface, just big enough for one write at a time, driven by
// its system calls (the C library does not wrap them). ext4 runs a direct write that extends
// the file to its end in the caller: through the ring, the kernel's worker does that, and the
// program goes on.
class write_ring {
 public:
  write_ring() = default;
  write_ring(const write_ring&) = delete;
  write_ring& operator=(const write_ring&) = delete;
  ~write_ring() {
    if (rings_ != MAP_FAILED) ::munmap(rings_, rings_size_);
    if (entries_ != MAP_FAILED) ::munmap(entries_, entries_size_);
    if (fd_ >= 0) ::close(fd_);
  }

  // False when the kernel has no io_uring, or refuses it to this process.
  bool open() {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, 2, &params));
    // One mapping for both rings (Linux 5.4 on) keeps this short.
    if (fd_ < 0 || (params.features & IORING_FEAT_SINGLE_MMAP) == 0) return false;
    rings_size_ = std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                        params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
    rings_ = ::mmap(nullptr, rings_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                    IORING_OFF_SQ_RING);
    entries_size_ = params.sq_entries * sizeof(io_uring_sqe);
    entries_ = ::mmap(nullptr, entries_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                      fd_, IORING_OFF_SQES);
    if (rings_ == MAP_FAILED || entries_ == MAP_FAILED) return false;
    char* rings = static_cast<char*>(rings_);
    sq_tail_ = reinterpret_cast<unsigned*>(rings + params.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(rings + params.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(rings + params.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(rings + params.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(rings + params.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(rings + params.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(rings + params.cq_off.cqes);
    return true;
  }

  bool submit_write(int fd, const char* data, std::size_t size, std::int64_t offset) {
    const unsigned tail = *sq_tail_;
    const unsigned index = tail & sq_mask_;
    io_uring_sqe& entry = static_cast<io_uring_sqe*>(entries_)[index];
    std::memset(&entry, 0, sizeof entry);
    entry.opcode = IORING_OP_WRITE;
    entry.fd = fd;
    entry.addr = reinterpret_cast<std::uintptr_t>(data);
    entry.len = static_cast<unsigned>(size);
    entry.off = static_cast<std::uint64_t>(offset);
    sq_array_[index] = index;
    std::atomic_ref<unsigned>(*sq_tail_).store(tail + 1, std::memory_order_release);
    for (;;) {
      const long submitted = ::syscall(__NR_io_uring_enter, fd_, 1, 0, 0, nullptr, 0);
      if (submitted == 1) return true;
      if (submitted < 0 && errno == EINTR) continue;
      // Not taken: the entry is withdrawn, so that the ring stays empty.
      std::atomic_ref<unsigned>(*sq_tail_).store(tail, std::memory_order_release);
      return false;
    }
  }

  bool ready() const {
    return std::atomic_ref<unsigned>(*cq_tail_).load(std::memory_order_acquire) != *cq_head_;
  }

  // Waits for the write submitted; returns its result, bytes written or -errno. The write owns
  // its buffer until its completion is in the ring, so nothing ends the wait but the completion:
  // should the kernel refuse to wait (it never should), the ring is looked at every millisecond.
  std::int64_t reap() {
    while (!ready()) {
      if (::syscall(__NR_io_uring_enter, fd_, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0 &&
          errno != EINTR) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
      }
    }
    const unsigned head = *cq_head_;
    const std::int64_t result = cqes_[head & cq_mask_].res;
    std::atomic_ref<unsigned>(*cq_head_).store(head + 1, std::memory_order_release);
    return result;
  }

 private:
  int fd_ = -1;
  void* rings_ = MAP_FAILED;
  std::size_t rings_size_ = 0;
  void* entries_ = MAP_FAILED;
  std::size_t entries_size_ = 0;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

// The file behind a descriptor, through a second descriptor of its own that writes past the
// cache: setting O_DIRECT on the listing's own descriptor would change it for every process
// that shares it (a shell's later commands, say).
class kernel_device final : public direct_output::device {
 public:
  kernel_device(int fd, int direct_fd) : fd_(fd), direct_fd_(direct_fd) {}
  ~kernel_device() override { ::close(direct_fd_); }

  bool open_ring() { return ring_.open(); }

  bool start(const char* data, std::size_t size, std::int64_t offset) override {
    return ring_.submit_write(direct_fd_, data, size, offset);
  }
  bool done() override { return ring_.ready(); }
  std::int64_t finish() override { return ring_.reap(); }
  std::size_t write_plain(const char* data, std::size_t size) override {
    return write_all(fd_, data, size);
  }
  std::size_t write_at(const char* data, std::size_t size, std::int64_t offset) override {
    return write_all(fd_, size, [&](std::size_t done) {
      return ::pwrite(fd_, data + done, size - done, offset + static_cast<std::int64_t>(done));
    });
  }
  std::int64_t claim(std::size_t size) override {
    const off_t end = ::lseek(fd_, static_cast<off_t>(size), SEEK_CUR);
    return end < 0 ? -1 : end - static_cast<off_t>(size);
  }
  std::int64_t position() override { return ::lseek(fd_, 0, SEEK_CUR); }
  bool has_room(std::int64_t bytes, std::int64_t end) override {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(end) > limit.rlim_cur)) {
      return false;
    }
    struct statfs space;
    return ::fstatfs(fd_, &space) == 0 &&
           static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_bsize) >=
               static_cast<std::uint64_t>(bytes);
  }
  void set_offset(std::int64_t offset) override { ::lseek(fd_, offset, SEEK_SET); }
  std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }

 private:
  int fd_;
  int direct_fd_;
  write_ring ring_;
};

bool is_power_of_two(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

void direct_output::buffer_deleter::operator()(char* memory) const { ::munmap(memory, size); }

std::unique_ptr<direct_output> direct_output::open(int fd) {
  // An appending descriptor writes at the file's end wherever another writer has left it, which
  // writes at offsets of their own would not; a descriptor that writes directly already fails
  // the listing's plain writes, which are off the disk's unit.
  struct statx status;
  const int flags = ::fcntl(fd, F_GETFL);
  if (fd < 0 || flags < 0 || (flags & O_ACCMODE) == O_RDONLY || (flags & (O_APPEND | O_DIRECT)) != 0 ||
      ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_DIOALIGN, &status) != 0 ||
      !S_ISREG(status.stx_mode) || (status.stx_mask & STATX_DIOALIGN) == 0 ||
      status.stx_dio_offset_align == 0) {
    return nullptr;
  }
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Offsets on page bounds, so that the pages written through the cache (before the first
  // unit, after the last chunk) never hold a byte written directly; buffers on page bounds.
  const std::size_t unit = std::max<std::size_t>(status.stx_dio_offset_align,
                                                 static_cast<std::size_t>(page));
  if (offset < 0 || page <= 0 || !is_power_of_two(unit) || kChunk % unit != 0 || kChunk < 2 * unit ||
      status.stx_dio_mem_align > static_cast<unsigned long>(page)) {
    return nullptr;
  }
  // The file opened afresh through the process's own link to it, checked to be the same file,
  // and written with the same promise of reaching the disk as the descriptor's own writes. The
  // open does not wait (for a FIFO where /proc is not the kernel's, or a lease held on the file);
  // the descriptor then waits again, since the ring would not hand a write that cannot wait to
  // its worker.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const int direct_fd = ::open(link.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                                                 (flags & (O_SYNC | O_DSYNC)));
  if (direct_fd < 0) return nullptr;
  struct stat reopened;
  const int direct_flags = ::fcntl(direct_fd, F_GETFL);
  if (::fstat(direct_fd, &reopened) != 0 || reopened.st_ino != status.stx_ino ||
      major(reopened.st_dev) != status.stx_dev_major ||
      minor(reopened.st_dev) != status.stx_dev_minor || direct_flags < 0 ||
      ::fcntl(direct_fd, F_SETFL, direct_flags & ~O_NONBLOCK) != 0) {
    ::close(direct_fd);
    return nullptr;
  }
  auto device = std::make_unique<kernel_device>(fd, direct_fd);
  if (!device->open_ring()) return nullptr;
  try {
    return std::make_unique<direct_output>(std::move(device), offset, unit);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

direct_output::direct_output(std::unique_ptr<device> output, std::int64_t offset, std::size_t unit,
                             std::size_t chunk, std::chrono::nanoseconds slow)
    : device_(std::move(output)), unit_(unit), chunk_(chunk), slow_(slow), start_(offset) {
  for (buffer_ptr& each : buffers_) {
    void* memory = ::mmap(nullptr, capacity(), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    each = buffer_ptr(static_cast<char*>(memory), buffer_deleter{capacity()});
  }
}

direct_output::~direct_output() {
  if (sent_ != nullptr) device_->finish();
  release_signals();
}

void direct_output::hold_signals() {
  if (holding_) return;
  sigset_t held;
  sigfillset(&held);
  // Signals raised by a fault of the program's own are never held (the kernel would end it at
  // once anyway), nor those that only stop it (Ctrl-Z), which loses no write; SIGKILL and SIGSTOP
  // cannot be.
  for (int unheld : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGTSTP, SIGTTIN,
                     SIGTTOU}) {
    sigdelset(&held, unheld);
  }
  holding_ = ::pthread_sigmask(SIG_BLOCK, &held, &unheld_) == 0;
}

// A signal that came while they were held is taken here, and may end the program: no write is
// on its way then.
void direct_output::release_signals() {
  if (!holding_) return;
  holding_ = false;
  ::pthread_sigmask(SIG_SETMASK, &unheld_, nullptr);
}

direct_output::outcome direct_output::write(std::size_t& held) {
  switch (retire()) {
    case retired::written: break;
    case retired::rewritten: return fall_back(buffer(), held);
    case retired::failed: return outcome::failed;
  }
  char* data = buffer();
  // The first time, the bytes up to the file's first whole unit go through the cache, and the
  // rest moves to the front of the buffer, which a direct write needs on its memory bound.
  if (first_) {
    first_ = false;
    const auto lead = static_cast<std::size_t>((unit_ - start_ % unit_) % unit_);
    if (lead != 0) {
      if (device_->write_plain(data, lead) != lead) return outcome::failed;
      held -= lead;
      std::memmove(data, data + lead, held);
    }
  }
  // A disk slower than the listing leaves the rest to the cache.
  const std::chrono::nanoseconds now = device_->now();
  if (first_sent_.count() < 0) first_sent_ = now;
  if (waited_ > slow_ && waited_ * 4 > now - first_sent_) return fall_back(data, held);
  const std::size_t size = std::min(held, chunk_) / unit_ * unit_;
  // A direct write fails whole where plain writes fill what is left, and one that fails for want
  // of room holds the blocks it took until the file is closed: near a full disk or the file size
  // limit, plain writes go on, and stop where plain writes would.
  if (!device_->has_room(static_cast<std::int64_t>(4 * chunk_),
                         device_->position() + static_cast<std::int64_t>(size))) {
    return fall_back(data, held);
  }
  // The chunk's place is taken from the descriptor's offset at once, as a plain write takes it,
  // so that another process writing through the same descriptor writes after it, not over it.
  hold_signals();
  const std::int64_t at = device_->claim(size);
  if (at < 0) {
    release_signals();
    return fall_back(data, held);
  }
  if (at % static_cast<std::int64_t>(unit_) != 0 || !device_->start(data, size, at)) {
    const bool put = put_back(data, size, at);
    release_signals();
    if (!put) return outcome::failed;
    return fall_back(data + size, held - size);
  }
  sent_ = data;
  sent_size_ = size;
  sent_offset_ = at;
  // The other buffer's write was retired above.
  current_ ^= 1;
  held -= size;
  std::memcpy(buffer(), data + size, held);
  return outcome::direct;
}

bool direct_output::finish(std::size_t held) {
  if (retire() == retired::failed) return false;
  return device_->write_plain(buffer(), held) == held;
}

// Waits for the direct write on its way, if any, and takes what it did. What a short or failed
// direct write left goes through the cache; after a failed one the rest of the listing does too.
direct_output::retired direct_output::retire() {
  if (sent_ == nullptr) return retired::written;
  const char* data = std::exchange(sent_, nullptr);
  std::int64_t result;
  if (device_->done()) {
    result = device_->finish();
  } else {
    const std::chrono::nanoseconds begun = device_->now();
    result = device_->finish();
    waited_ += device_->now() - begun;
  }
  if (result >= static_cast<std::int64_t>(sent_size_)) {
    release_signals();
    return retired::written;
  }
  const auto written = static_cast<std::size_t>(std::max<std::int64_t>(result, 0));
  const bool put = put_back(data + written, sent_size_ - written,
                            sent_offset_ + static_cast<std::int64_t>(written));
  release_signals();
  if (!put) return retired::failed;
  return result < 0 ? retired::rewritten : retired::written;
}

// Writes [data, data + size) through the cache into the place taken for it at `at`, which the
// descriptor's offset has passed, so that what another writer has written after it since stays.
// A write that stops short (a full disk, a file size limit) leaves the offset where plain writes
// would: moved back to the end of what was written, unless another writer has moved it since, and
// the rest then goes in plain writes from there, which meet what stopped it as plain writes do
// (an error, or the end of the program).
bool direct_output::put_back(const char* data, std::size_t size, std::int64_t at) {
  if (size == 0) return true;
  const std::size_t written = device_->write_at(data, size, at);
  if (written == size) return true;
  if (device_->position() != at + static_cast<std::int64_t>(size)) return false;
  device_->set_offset(at + static_cast<std::int64_t>(written));
  return device_->write_plain(data + written, size - written) == size - written;
}

// Writes [data, data + size) through the cache and hands the listing back to plain writes.
direct_output::outcome direct_output::fall_back(const char* data, std::size_t size) {
  return device_->write_plain(data, size) == size ? outcome::cached : outcome::failed;
}

}  // namespace cxr
