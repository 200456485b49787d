#ifndef CXR_XREF_LARGE_MEMORY_H_
#define CXR_XREF_LARGE_MEMORY_H_

#include <cstddef>
#include <memory>

namespace cxr {

// Memory for the table's big arrays: zero-filled, in whole 2 MiB units aligned to 2 MiB, and
// advised for transparent huge pages. The table's lookups and the listing's gathers jump all
// over hundreds of megabytes; with 4 KiB pages nearly every such access also misses the TLB.

/// Returns `bytes` (rounded up to 2 MiB) of zeroed memory; throws std::bad_alloc when the
/// system has none.
void* allocate_large(std::size_t bytes);
/// Gives back memory from allocate_large; `bytes` as passed to it.
void free_large(void* memory, std::size_t bytes);

struct large_deleter {
  std::size_t bytes;
  void operator()(void* memory) const { free_large(memory, bytes); }
};

/// An owning pointer to `count` zeroed objects of trivial type T in large memory.
template <typename T>
using large_ptr = std::unique_ptr<T[], large_deleter>;

template <typename T>
large_ptr<T> make_large(std::size_t count) {
  std::size_t bytes = count * sizeof(T);
  return large_ptr<T>(static_cast<T*>(allocate_large(bytes)), large_deleter{bytes});
}

}  // namespace cxr

#endif  // CXR_XREF_LARGE_MEMORY_H_
