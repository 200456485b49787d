#include "xref/large_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace cxr {
namespace {

// The bytes, in whole units, that a request for `bytes` takes: at least one unit, since even an
// array of no elements holds one.
std::size_t rounded(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX - 2 * kLargeUnit) throw std::bad_alloc();
  return (bytes + kLargeUnit - 1) / kLargeUnit * kLargeUnit;
}

// Memory given back, kept for the next requests instead of unmapped. Fresh memory costs a page
// fault and the kernel's zeroing per page, and on a virtual machine often a fault of the host's
// as well: over a source tree that adds up to a good part of a second, and a table that doubles
// its index, or gives its index back before the listing, would otherwise pay it twice. Ranges
// are whole units. A request takes the first range that is large enough, and what it
// leaves stays in the list; a request larger than every range gathers several (see gather).
struct free_range {
  char* start;
  std::size_t size;
};

std::vector<free_range>& free_ranges() {
  static std::vector<free_range>* const ranges = new std::vector<free_range>;  // never destroyed
  return *ranges;
}

// Takes `size` bytes (whole units) from a kept range and zeroes the `bytes` asked for; the
// rest is left as it is: zeroing bytes that nobody reads would only cost time.
void* reuse(std::size_t size, std::size_t bytes) {
  std::vector<free_range>& ranges = free_ranges();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    free_range& range = ranges[i];
    if (range.size < size) continue;
    char* start = range.start;
    range.start += size;
    range.size -= size;
    if (range.size == 0) {
      range = ranges.back();
      ranges.pop_back();
    }
    std::memset(start, 0, bytes);
    return start;
  }
  return nullptr;
}

void* map_fresh(std::size_t size) {
  // Map one unit more than needed, then cut off the parts outside the aligned range.
  void* mapped = ::mmap(nullptr, size + kLargeUnit, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(mapped);
  std::uintptr_t aligned = (start + kLargeUnit - 1) & ~(kLargeUnit - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  std::uintptr_t end = start + size + kLargeUnit;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_NOHUGEPAGE);  // see large_memory.h
  return reinterpret_cast<void*>(aligned);
}

// Maps `size` bytes afresh and moves kept ranges into it from its start on, as many as fit:
// the kernel moves their pages, already resident, without copying them. The moved part is
// zeroed as far as the `bytes` asked for; the rest of the mapping is fresh memory. A range that
// cannot be moved stays kept.
void* gather(std::size_t size, std::size_t bytes) {
  char* start = static_cast<char*>(map_fresh(size));
  std::vector<free_range>& ranges = free_ranges();
  std::size_t filled = 0;
  while (filled < size && !ranges.empty()) {
    free_range& range = ranges.back();
    const std::size_t piece = std::min(range.size, size - filled);
    if (::mremap(range.start, piece, piece, MREMAP_MAYMOVE | MREMAP_FIXED, start + filled) ==
        MAP_FAILED) {
      break;
    }
    range.start += piece;
    range.size -= piece;
    if (range.size == 0) ranges.pop_back();
    filled += piece;
  }
  std::memset(start, 0, std::min(filled, bytes));
  return start;
}

}  // namespace

void* allocate_large(std::size_t bytes) {
  std::size_t size = rounded(bytes);
  if (void* memory = reuse(size, bytes)) return memory;
  if (!free_ranges().empty()) return gather(size, bytes);
  return map_fresh(size);
}

void free_large(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr) return;
  std::size_t size = rounded(bytes);
  try {
    free_ranges().push_back({static_cast<char*>(memory), size});
  } catch (const std::bad_alloc&) {
    ::munmap(memory, size);  // no room to keep it: give it back
  }
}

void unmap_large(void* memory, std::size_t bytes) noexcept {
  if (memory != nullptr) ::munmap(memory, rounded(bytes));
}

void release_kept_memory() noexcept {
  std::vector<free_range>& ranges = free_ranges();
  for (const free_range& range : ranges) ::munmap(range.start, range.size);
  ranges.clear();
}

bool populate_large(void* memory, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  return ::madvise(memory, rounded(bytes), MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
}

}  // namespace cxr
