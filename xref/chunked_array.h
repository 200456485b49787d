#ifndef CXR_XREF_CHUNKED_ARRAY_H_
#define CXR_XREF_CHUNKED_ARRAY_H_

#include <cstddef>
#include <vector>

#include "xref/large_memory.h"

namespace cxr {

// An array that grows a block at a time and never moves its elements. Unlike a vector it never
// holds two copies of itself while growing, so the peak memory of a table that grows to
// hundreds of megabytes stays at its size. Blocks come from large memory (zeroed, in 2 MiB
// units), so make a block a whole number of units. Memory is given back when the array is
// destroyed, or a block at a time by unmap_block once its elements are no longer needed.
template <typename T, unsigned kBlockBits>
class chunked_array {
 public:
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t block_count() const { return blocks_.size(); }

  T& operator[](size_t i) { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }
  const T& operator[](size_t i) const { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }

  /// Elements [from, to) in one piece of memory, or nullptr when they span two blocks. They must
  /// exist already (see grow_to).
  T* contiguous(size_t from, size_t to) {
    if (from >> kBlockBits != (to - 1) >> kBlockBits || from >= to) return nullptr;
    return &(*this)[from];
  }

  void push_back(const T& value) {
    if (size_ == capacity_) add_block();
    (*this)[size_++] = value;
  }

  /// Grows to `size` elements; the new ones are zero. Never shrinks.
  void grow_to(size_t size) {
    while (capacity_ < size) add_block();
    if (size > size_) size_ = size;
  }

  /// Gives block number `block` back to the system at once. Its elements must not be read or
  /// written again; the array's size stays as it was.
  void unmap_block(size_t block) noexcept {
    unmap_large(blocks_[block].release(), kBlockSize * sizeof(T));
  }

 private:
  void add_block() {
    blocks_.push_back(make_large<T>(kBlockSize));
    capacity_ += kBlockSize;
  }

  std::vector<large_ptr<T>> blocks_;
  size_t size_ = 0;
  size_t capacity_ = 0;  // the elements the blocks hold, kept apart so that a push needs no division
};

}  // namespace cxr

#endif  // CXR_XREF_CHUNKED_ARRAY_H_
