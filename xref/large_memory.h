#ifndef CXR_XREF_LARGE_MEMORY_H_
#define CXR_XREF_LARGE_MEMORY_H_

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace cxr {

// Memory for the table's big arrays: zero-filled, in whole 2 MiB units aligned to 2 MiB, kept
// for reuse once given back, and advised against transparent huge pages. On a virtual machine
// that hands free memory back to its host, a fresh huge page is nearly always a 2 MiB block that
// has gone back to the host, which must supply all of it again, while 4 KiB pages come from
// memory just freed, by this process or another (the kernel's cache of a deleted file, say). On
// a whole kernel tree, right after another indexer had run, that made 3.4 s of kernel time with
// huge pages against 1.0 s without; the time in cxr itself was the same (3.44 s), since the
// lookups and the listing's gathers, which jump all over hundreds of megabytes, fetch their
// memory ahead of use.

/// The unit of large memory.
inline constexpr std::size_t kLargeUnit = std::size_t{2} << 20;

/// Returns memory for `bytes` (rounded up to 2 MiB), of which the first `bytes` are zeroed (the
/// rest may hold what an earlier user left there); throws std::bad_alloc when the system has
/// none. Memory given back is handed out again before any is mapped afresh.
void* allocate_large(std::size_t bytes);
/// Gives back memory from allocate_large; `bytes` as passed to it. It is kept for reuse.
void free_large(void* memory, std::size_t bytes) noexcept;
/// Gives back memory from allocate_large to the system at once, instead of keeping it.
void unmap_large(void* memory, std::size_t bytes) noexcept;
/// Unmaps the memory kept for reuse.
void release_kept_memory() noexcept;
/// Maps every page of `bytes` at `memory` (from allocate_large) for writing now, in one call:
/// for an array whose first touch of a page is a read, which would map the page twice (first
/// the kernel's shared zero page, then a page of its own at the first write). False where the
/// kernel cannot (before Linux 5.14); the pages are then mapped as they are touched.
bool populate_large(void* memory, std::size_t bytes) noexcept;

struct large_deleter {
  std::size_t bytes;
  std::size_t released = 0;  // the front that release_front unmapped, in whole units
  void operator()(void* memory) const {
    // released == 0 keeps even an array of no elements, which holds one unit.
    if (released == 0 || released < bytes) {
      free_large(static_cast<char*>(memory) + released, bytes - released);
    }
  }
};

/// An owning pointer to `count` zeroed objects of trivial type T in large memory.
template <typename T>
using large_ptr = std::unique_ptr<T[], large_deleter>;

template <typename T>
large_ptr<T> make_large(std::size_t count) {
  std::size_t bytes = count * sizeof(T);
  return large_ptr<T>(static_cast<T*>(allocate_large(bytes)), large_deleter{bytes});
}

/// An allocator for vectors that grow to megabytes while a large input is read: a block of
/// 1 MiB or more comes from large memory, so that it is reused once given back; smaller blocks
/// come from operator new.
template <typename T>
struct large_allocator {
  using value_type = T;
  static constexpr std::size_t kLargeBytes = std::size_t{1} << 20;

  large_allocator() = default;
  template <typename U>
  large_allocator(const large_allocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (count * sizeof(T) >= kLargeBytes) return static_cast<T*>(allocate_large(count * sizeof(T)));
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    if (count * sizeof(T) >= kLargeBytes) {
      free_large(memory, count * sizeof(T));
    } else {
      std::allocator<T>().deallocate(memory, count);
    }
  }
  friend bool operator==(const large_allocator&, const large_allocator&) { return true; }
};

template <typename T>
using large_vector = std::vector<T, large_allocator<T>>;

/// A fixed number of zeroed objects of trivial type T in large memory, used like a vector that
/// never grows.
template <typename T>
class large_array {
 public:
  explicit large_array(std::size_t size) : data_(make_large<T>(size)), size_(size) {}

  std::size_t size() const { return size_; }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  /// Gives the whole units that hold only elements below `count` back to the system at
  /// once, for an array read from start to end: others (such as the kernel's cache of a file
  /// being written) can then take up memory the machine has just had in use, which costs less
  /// than memory it must supply afresh. Those elements must not be used again.
  void release_front(std::size_t count) {
    large_deleter& deleter = data_.get_deleter();
    const std::size_t whole = count * sizeof(T) / kLargeUnit * kLargeUnit;
    if (whole > deleter.released) {
      unmap_large(reinterpret_cast<char*>(data_.get()) + deleter.released, whole - deleter.released);
      deleter.released = whole;
    }
  }
  /// Gives the memory back; the array is then empty.
  void release() {
    data_.reset();
    size_ = 0;
  }

 private:
  large_ptr<T> data_;
  std::size_t size_;
};

}  // namespace cxr

#endif  // CXR_XREF_LARGE_MEMORY_H_
