#ifndef CXR_XREF_WORDS_H_
#define CXR_XREF_WORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cxr {

// Reading and copying short texts a word at a time, for the table's names and the listing's.

inline std::uint64_t load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline std::uint32_t load32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// Copies the bytes of `text` (a name, an entry's run of lines) to `to` with whole-word loads and
// stores, as the table's hash reads them: most texts take two overlapping copies of four or eight
// bytes, longer ones pieces of sixteen, and no byte outside the text is read or written.
inline void copy_bytes(char* to, std::string_view text) {
  const char* from = text.data();
  const std::size_t size = text.size();
  if (size < 8) {
    if (size >= 4) {
      const std::uint32_t first = load32(from), last = load32(from + size - 4);
      std::memcpy(to, &first, 4);
      std::memcpy(to + size - 4, &last, 4);
    } else if (size != 0) {
      // One to three bytes (a name of one letter, an entry of one line): the first, the middle
      // and the last cover them.
      to[0] = from[0];
      to[size / 2] = from[size / 2];
      to[size - 1] = from[size - 1];
    }
  } else if (size <= 16) {
    const std::uint64_t first = load64(from), last = load64(from + size - 8);
    std::memcpy(to, &first, 8);
    std::memcpy(to + size - 8, &last, 8);
  } else {
    // Sixteen bytes at a time, the last piece overlapping the one before: no call, which would
    // make every caller save its registers for the rare long text.
    char piece[16];
    for (std::size_t at = 0; at + 16 < size; at += 16) {
      std::memcpy(piece, from + at, 16);
      std::memcpy(to + at, piece, 16);
    }
    std::memcpy(piece, from + size - 16, 16);
    std::memcpy(to + size - 16, piece, 16);
  }
}

}  // namespace cxr

#endif  // CXR_XREF_WORDS_H_
