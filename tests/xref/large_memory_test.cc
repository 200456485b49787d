#include "xref/large_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace cxr {
namespace {

bool all_zero(const char* memory, std::size_t bytes) {
  return std::all_of(memory, memory + bytes, [](char c) { return c == 0; });
}

// Memory given back is handed out again, and zeroed again, however it was left.
TEST(LargeMemory, ReusedMemoryIsZeroed) {
  release_kept_memory();
  constexpr std::size_t kBytes = std::size_t{3} << 20;
  auto* first = static_cast<char*>(allocate_large(kBytes));
  ASSERT_TRUE(all_zero(first, kBytes));
  std::memset(first, 0x5A, kBytes);
  free_large(first, kBytes);

  // A smaller request takes the front of the kept range; a second one takes what it left.
  auto* smaller = static_cast<char*>(allocate_large(kBytes / 3));
  EXPECT_EQ(smaller, first);
  EXPECT_TRUE(all_zero(smaller, kBytes / 3));
  auto* rest = static_cast<char*>(allocate_large(std::size_t{2} << 20));
  EXPECT_EQ(rest, first + (std::size_t{2} << 20));
  EXPECT_TRUE(all_zero(rest, std::size_t{2} << 20));
  free_large(smaller, kBytes / 3);
  free_large(rest, std::size_t{2} << 20);
  release_kept_memory();
}

// A request larger than every kept range gathers kept ranges into one, the last of them in
// part: what it takes must come zeroed, and what it leaves must be handed out once, elsewhere.
TEST(LargeMemory, GathersKeptRangesForALargerRequest) {
  release_kept_memory();
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  auto* first = static_cast<char*>(allocate_large(4 * kMiB));
  auto* second = static_cast<char*>(allocate_large(4 * kMiB));
  std::memset(first, 0x5A, 4 * kMiB);
  std::memset(second, 0xA5, 4 * kMiB);
  free_large(first, 4 * kMiB);
  free_large(second, 4 * kMiB);

  constexpr std::size_t kLarge = 6 * kMiB - 5;  // rounded to 6 MiB: one range and half the other
  auto* large = static_cast<char*>(allocate_large(kLarge));
  EXPECT_TRUE(all_zero(large, kLarge));
  // The ranges are taken last kept first: all of the second, then the front of the first.
  auto* rest = static_cast<char*>(allocate_large(2 * kMiB));
  EXPECT_EQ(rest, first + 2 * kMiB);
  EXPECT_TRUE(all_zero(rest, 2 * kMiB));
  EXPECT_TRUE(rest + 2 * kMiB <= large || rest >= large + 6 * kMiB);
  std::memset(large, 1, kLarge);
  std::memset(rest, 2, 2 * kMiB);
  EXPECT_TRUE(std::all_of(large, large + kLarge, [](char c) { return c == 1; }));
  free_large(large, kLarge);
  free_large(rest, 2 * kMiB);
  release_kept_memory();
}

// How many pages of the `bytes` at `memory` are resident; nothing when part of them is not mapped.
std::optional<std::size_t> resident_pages(const char* memory, std::size_t bytes) {
  std::vector<unsigned char> resident((bytes + 4095) / 4096);
  if (::mincore(const_cast<char*>(memory), bytes, resident.data()) != 0) return std::nullopt;
  return static_cast<std::size_t>(
      std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return page & 1; }));
}

bool mapped(const char* memory, std::size_t bytes) {
  return resident_pages(memory, bytes).has_value();
}

// An array read from start to end gives back the units behind it: only whole units, only
// below the count given, and the rest of its memory alone is kept when the array goes.
TEST(LargeMemory, ArraysGiveBackTheirFrontAsItIsRead) {
  release_kept_memory();
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSize = 5 * kMiB + 100;  // three units, the last in part
  char* front;
  {
    large_array<char> array(kSize);
    front = array.begin();
    for (std::size_t i = 0; i < kSize; ++i) array[i] = static_cast<char>(i % 251);

    array.release_front(2 * kMiB - 1);  // no whole unit below
    EXPECT_TRUE(mapped(front, kSize));
    array.release_front(4 * kMiB + 7);
    EXPECT_FALSE(mapped(front, 1));
    EXPECT_FALSE(mapped(front + 4 * kMiB - 1, 1));
    EXPECT_TRUE(mapped(front + 4 * kMiB, kSize - 4 * kMiB));
    array.release_front(3 * kMiB);  // behind what is given back already: nothing changes
    EXPECT_TRUE(mapped(front + 4 * kMiB, kSize - 4 * kMiB));
    for (std::size_t i = 4 * kMiB; i < kSize; ++i) {
      ASSERT_EQ(array[i], static_cast<char>(i % 251)) << i;
    }
  }
  // The last unit was kept and comes back zeroed; nothing else was kept, so the next request
  // is mapped afresh (perhaps where the front was).
  auto* kept = static_cast<char*>(allocate_large(2 * kMiB));
  EXPECT_EQ(kept, front + 4 * kMiB);
  EXPECT_TRUE(all_zero(kept, 2 * kMiB));
  auto* fresh = static_cast<char*>(allocate_large(2 * kMiB));
  EXPECT_TRUE(mapped(fresh, 2 * kMiB));
  EXPECT_TRUE(all_zero(fresh, 2 * kMiB));
  free_large(kept, 2 * kMiB);
  free_large(fresh, 2 * kMiB);
  release_kept_memory();
}

// Fresh memory is mapped page by page as it is first touched; populated, all of it is there at
// once, for writing, and still zeroed.
TEST(LargeMemory, PopulatedMemoryIsResidentAndZeroed) {
  release_kept_memory();
  constexpr std::size_t kBytes = std::size_t{4} << 20;
  auto* memory = static_cast<char*>(allocate_large(kBytes));
  // A failed mincore gives nothing, which must not pass as fewer pages.
  ASSERT_LT(resident_pages(memory, kBytes).value_or(kBytes / 4096), kBytes / 4096);
  if (populate_large(memory, kBytes)) {
    EXPECT_EQ(resident_pages(memory, kBytes), kBytes / 4096);
  }
  EXPECT_TRUE(all_zero(memory, kBytes));
  free_large(memory, kBytes);
  release_kept_memory();
}

TEST(LargeMemory, VectorsGrowThroughLargeBlocks) {
  large_vector<int> numbers;
  for (int i = 0; i < 1'000'000; ++i) numbers.push_back(i);  // past 1 MiB: from large memory
  for (int i = 0; i < 1'000'000; i += 99'999) ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i);
  large_vector<int>(numbers.begin(), numbers.begin() + 10).swap(numbers);  // back to small
  EXPECT_EQ(numbers.back(), 9);
}

}  // namespace
}  // namespace cxr
