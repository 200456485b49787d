#ifndef CXR_XREF_WORDS_H_
#define CXR_XREF_WORDS_H_

#include <array>
#include <bit>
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

// The eight bytes at `p` as one number, its first byte lowest, on a machine of either byte order:
// what short_word gives for eight bytes, in one load.
inline std::uint64_t little_word(const char* p) {
  const std::uint64_t word = load64(p);
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
  return word;
}

// The bytes of a text of at most eight bytes as one number, its first byte lowest and zero past
// its end: a short name compared or hashed as one word.
inline std::uint64_t short_word(const char* p, std::size_t size) {
  std::uint64_t word = 0;
  if (std::endian::native == std::endian::little && size >= 4) {
    // Two overlapping loads; the bytes they share agree.
    return load32(p) | std::uint64_t{load32(p + size - 4)} << (8 * (size - 4));
  }
  for (std::size_t i = 0; i < size; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return word;
}

// For a text of n bytes, by n modulo 16, the mask that keeps its bytes of an eight-byte load on a
// little-endian machine: n bytes below eight, all eight from eight to fifteen.
inline constexpr std::array<std::uint64_t, 16> kKeptBytes = [] {
  std::array<std::uint64_t, 16> masks{};
  for (std::size_t n = 0; n < 16; ++n) masks[n] = n < 8 ? (std::uint64_t{1} << (8 * n)) - 1 : ~0ull;
  return masks;
}();

// short_word for a text of at most eight bytes followed by readable bytes, up to eight from its
// start: one load and one mask. For a longer text the word holds some of its first bytes:
// a caller that takes it tests the size as well.
inline std::uint64_t padded_word(const char* p, std::size_t size) {
  if constexpr (std::endian::native != std::endian::little) return short_word(p, size);
  return load64(p) & kKeptBytes[size & 15];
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
