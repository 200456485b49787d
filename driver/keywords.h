#ifndef CXR_DRIVER_KEYWORDS_H_
#define CXR_DRIVER_KEYWORDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xref/words.h"

namespace cxr {

/// The 32 C keywords, in name order.
inline constexpr std::array<std::string_view, 32> keyword_table = {
    "auto",   "break",    "case",     "char",   "const",    "continue", "default",  "do",
    "double", "else",     "enum",     "extern", "float",    "for",      "goto",     "if",
    "int",    "long",     "register", "return", "short",    "signed",   "sizeof",   "static",
    "struct", "switch",   "typedef",  "union",  "unsigned", "void",     "volatile", "while"};

namespace keyword_search {

// A name of one to eight characters as one number, its first byte lowest, the bytes it lacks
// zero. No keyword holds a NUL byte, so a name's number equals a keyword's exactly when the name
// is that keyword; the number of an all-NUL name, zero, marks the table's empty slots.
constexpr std::uint64_t padded_key(std::string_view word) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < word.size() && i < 8; ++i) {
    key |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
  }
  return key;
}

// Multiplying by this number and keeping the top six bits sends the 32 keywords' numbers to 32
// different slots of 64 (checked below), so one comparison decides, with no branch on the
// name's first letter or length.
inline constexpr std::uint64_t kMultiplier = 0x6495219df1f9ec3bu;
constexpr std::size_t slot_of(std::uint64_t key) {
  return static_cast<std::size_t>(key * kMultiplier >> 58);
}

constexpr std::array<std::uint64_t, 64> make_slots() {
  std::array<std::uint64_t, 64> slots{};
  for (std::string_view keyword : keyword_table) {
    slots[slot_of(padded_key(keyword))] = padded_key(keyword);
  }
  return slots;
}
inline constexpr std::array<std::uint64_t, 64> kSlots = make_slots();

constexpr bool every_keyword_has_its_slot() {
  for (std::string_view keyword : keyword_table) {
    if (kSlots[slot_of(padded_key(keyword))] != padded_key(keyword)) return false;
  }
  return true;
}
static_assert(every_keyword_has_its_slot(), "two keywords share a slot: choose another multiplier");

// Whether `word`, a name's bytes as short_word gives them, is a keyword's.
inline bool is_keyword_word(std::uint64_t word) { return kSlots[slot_of(word)] == word; }

}  // namespace keyword_search

/// True when `word` is one of the keywords, matched exactly: INT, Int and While are not.
inline bool is_keyword(std::string_view word) {
  if (word.empty() || word.size() > 8) return false;
  const std::uint64_t key = keyword_search::padded_key(word);
  return key != 0 && keyword_search::is_keyword_word(key);
}

/// The same test for a name that stands in the line reader's buffer, which keeps readable bytes
/// past every line's end: eight bytes are loaded at once from `text` and those past the name are
/// cleared (see padded_word). Inline and with a single branch for the caller: the scanner runs it
/// once per name of up to eight bytes, whose word it then hashes, so the load is made once. The
/// name must be an identifier of at least one character (no NUL byte, so its number is never 0).
inline bool is_keyword_in_line(const char* text, std::size_t size) {
  return keyword_search::is_keyword_word(padded_word(text, size)) & (size <= 8);
}

}  // namespace cxr

#endif  // CXR_DRIVER_KEYWORDS_H_
