#include "driver/keywords.h"

#include <cstddef>
#include <cstdint>


namespace cxr {
namespace {

// For each lower-case first letter, the range of keyword_table that starts with it, so that
// the binary search runs over at most six keywords instead of 32, and the lengths they have, so
// that most identifiers are turned away before it: it runs once per identifier.
struct keyword_range {
  std::uint8_t first;
  std::uint8_t last;       // one past
  std::uint16_t lengths;   // bit n set when one of them is n characters long
};

constexpr std::array<keyword_range, 26> make_ranges() {
  std::array<keyword_range, 26> ranges{};
  for (std::size_t i = 0; i < keyword_table.size(); ++i) {
    keyword_range& range = ranges[static_cast<std::size_t>(keyword_table[i][0] - 'a')];
    if (range.first == range.last) range.first = static_cast<std::uint8_t>(i);
    range.last = static_cast<std::uint8_t>(i + 1);
    range.lengths = static_cast<std::uint16_t>(range.lengths | 1u << keyword_table[i].size());
  }
  return ranges;
}
constexpr std::array<keyword_range, 26> kRanges = make_ranges();

}  // namespace

bool is_keyword(std::string_view word) {
  if (word.size() < 2 || word.size() > 8 || word[0] < 'a' || word[0] > 'z') return false;
  keyword_range range = kRanges[static_cast<std::size_t>(word[0] - 'a')];
  if ((range.lengths >> word.size() & 1u) == 0) return false;
  // A binary search in the keywords' order. All of them are lower-case letters, so plain byte
  // order is their name order, and only the exact lower-case form compares equal.
  int low = range.first;
  int high = range.last - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    int order = word.compare(keyword_table[static_cast<std::size_t>(middle)]);
    if (order == 0) return true;
    if (order < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return false;
}

}  // namespace cxr
