#ifndef CXR_DRIVER_KEYWORDS_H_
#define CXR_DRIVER_KEYWORDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cxr {

/// The 32 C keywords, in name order.
inline constexpr std::array<std::string_view, 32> keyword_table = {
    "auto",   "break",    "case",     "char",   "const",    "continue", "default",  "do",
    "double", "else",     "enum",     "extern", "float",    "for",      "goto",     "if",
    "int",    "long",     "register", "return", "short",    "signed",   "sizeof",   "static",
    "struct", "switch",   "typedef",  "union",  "unsigned", "void",     "volatile", "while"};

namespace keyword_search {

// A name of two to eight characters as one number: with the length known, its first four and
// last four bytes (which overlap below eight), or for two or three characters its first, second
// and last, hold every byte, so two such numbers are equal exactly when the names are.
constexpr std::uint64_t short_key(std::string_view word) {
  auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(word[i])}; };
  std::size_t size = word.size();
  if (size >= 4) {
    std::uint64_t head = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    std::uint64_t tail = byte(size - 4) | byte(size - 3) << 8 | byte(size - 2) << 16 |
                         byte(size - 1) << 24;
    return head | tail << 32;
  }
  return byte(0) | byte(1) << 8 | byte(size - 1) << 16;
}

// For each lower-case first letter: the keywords that start with it (a range of keyword_table,
// which is in order) and the lengths they have, so that most identifiers are turned away at
// once; it runs once per identifier.
struct keyword_range {
  std::uint8_t first;
  std::uint8_t last;      // one past
  std::uint16_t lengths;  // bit n set when one of them is n characters long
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
inline constexpr std::array<keyword_range, 26> kRanges = make_ranges();

constexpr std::array<std::uint64_t, keyword_table.size()> make_keys() {
  std::array<std::uint64_t, keyword_table.size()> keys{};
  for (std::size_t i = 0; i < keyword_table.size(); ++i) keys[i] = short_key(keyword_table[i]);
  return keys;
}
inline constexpr std::array<std::uint64_t, keyword_table.size()> kKeys = make_keys();

}  // namespace keyword_search

/// True when `word` is one of the keywords, matched exactly: INT, Int and While are not. Inline:
/// it runs once per identifier.
inline bool is_keyword(std::string_view word) {
  if (word.size() < 2 || word.size() > 8 || word[0] < 'a' || word[0] > 'z') return false;
  const keyword_search::keyword_range& range =
      keyword_search::kRanges[static_cast<std::size_t>(word[0] - 'a')];
  if ((range.lengths >> word.size() & 1u) == 0) return false;
  std::uint64_t key = keyword_search::short_key(word);
  for (std::size_t i = range.first; i < range.last; ++i) {
    if (keyword_search::kKeys[i] == key && keyword_table[i].size() == word.size()) return true;
  }
  return false;
}

}  // namespace cxr

#endif  // CXR_DRIVER_KEYWORDS_H_
