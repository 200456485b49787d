#ifndef CXR_SCANNER_SCANNER_H_
#define CXR_SCANNER_SCANNER_H_

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "scanner/line_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cxr {

// Token kinds, as returned by get_token. Every other character is its own kind: "#", the
// punctuation, a carriage return, a form feed, a NUL byte inside the text, bytes 0x80-0xFF.
inline constexpr char kIdentifier = 'a';
inline constexpr char kNumber = '0';
inline constexpr char kStringLiteral = '"';
inline constexpr char kCharLiteral = '\'';
inline constexpr char kEndOfLine = '\n';  // a newline character, or the end of the text

// Byte classes, one table lookup per byte. Bytes 0x80-0xFF belong to no class.
namespace byte_class {
inline constexpr std::uint8_t kNameStart = 1;  // A-Z, a-z, underscore
inline constexpr std::uint8_t kNameBody = 2;   // A-Z, a-z, underscore, 0-9
inline constexpr std::uint8_t kDigit = 4;      // 0-9
inline constexpr std::uint8_t kNumberBody = 8; // hex digits, x, l and "." in either case
inline constexpr std::uint8_t kBlank = 16;     // space and tab only

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = kNameStart | kNameBody;
  table['_'] = kNameStart | kNameBody;
  for (int c = '0'; c <= '9'; ++c) table[c] = kNameBody | kDigit | kNumberBody;
  for (char c : std::string_view("abcdefxlABCDEFXL.")) table[static_cast<std::uint8_t>(c)] |= kNumberBody;
  table[' '] = table['\t'] = kBlank;
  return table;
}
inline constexpr std::array<std::uint8_t, 256> kTable = make_table();

inline bool is(char c, std::uint8_t classes) {
  return (kTable[static_cast<std::uint8_t>(c)] & classes) != 0;
}
}  // namespace byte_class

#if defined(__SSE2__)
namespace scan_detail {
// The lanes of `bytes` that hold a byte from `low` to `low + count - 1`, as 0xFF. Adding
// 0x80 - low moves that range (and only it) to the lowest `count` values of a signed byte, so one
// signed comparison tells it: two operations where a comparison at each end takes three.
template <char kLow, int kCount>
inline __m128i bytes_in_range(__m128i bytes) {
  const __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - kLow)));
  return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + kCount)), moved);
}

// The bytes of `bytes` that are decimal digits, as 0xFF in their lanes.
inline __m128i digit_bytes(__m128i bytes) { return bytes_in_range<'0', 10>(bytes); }

// The bytes of `bytes` that are letters, digits or underscores, as 0xFF in their lanes. Setting
// 0x20 turns A-Z into a-z and takes nothing else into a-z.
inline __m128i name_bytes(__m128i bytes) {
  const __m128i letter = bytes_in_range<'a', 26>(_mm_or_si128(bytes, _mm_set1_epi8(0x20)));
  return _mm_or_si128(_mm_or_si128(letter, digit_bytes(bytes)),
                      _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
}

// The bits of the lanes of `bytes` that `inside` leaves clear.
inline unsigned lanes_outside(__m128i inside) {
  return static_cast<unsigned>(~_mm_movemask_epi8(inside)) & 0xFFFFu;
}

// The first byte at or after `position` that `marks` marks, sixteen bytes at a time (it maps
// sixteen bytes to a mask with bit i set when byte i is sought), or a position at or past `end`
// when the bytes before `end` hold none. The line reader keeps readable bytes past every line's
// end.
template <typename Marks>
inline const char* first_marked(const char* position, const char* end, Marks marks) {
  for (; position < end; position += 16) {
    const unsigned found = marks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(position)));
    if (found != 0) return position + __builtin_ctz(found);
  }
  return position;
}

// The lanes that `inside` sets (to 0xFF), as bits.
inline unsigned lanes_inside(__m128i inside) {
  return static_cast<unsigned>(_mm_movemask_epi8(inside));
}

// The first byte at or after `position` that `outside` marks, sixteen bytes at a time: it maps
// sixteen bytes to a mask with bit i set when byte i is outside. The line reader keeps readable
// bytes past every line's end.
template <typename Outside>
inline const char* first_outside(const char* position, Outside outside) {
  for (;; position += 16) {
    const unsigned found = outside(_mm_loadu_si128(reinterpret_cast<const __m128i*>(position)));
    if (found != 0) return position + __builtin_ctz(found);
  }
}
}  // namespace scan_detail
#endif

/// The first byte at or after `position` that is not a letter, digit or underscore. Sixteen
/// bytes at a time: names run long in generated headers. Every line ends in a byte that is no
/// part of a name.
inline const char* skip_name_body(const char* position) {
#if defined(__SSE2__)
  return scan_detail::first_outside(position, [](__m128i bytes) {
    return scan_detail::lanes_outside(scan_detail::name_bytes(bytes));
  });
#else
  while (byte_class::is(*position, byte_class::kNameBody)) ++position;
  return position;
#endif
}

/// The first byte at or after `position` that is neither a space nor a tab. Sixteen bytes at a
/// time, so that the indentation of a line costs no branch per byte. Every line ends in a byte
/// that is not blank.
inline const char* skip_blanks(const char* position) {
#if defined(__SSE2__)
  return scan_detail::first_outside(position, [](__m128i bytes) {
    return scan_detail::lanes_outside(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
  });
#else
  while (byte_class::is(*position, byte_class::kBlank)) ++position;
  return position;
#endif
}

// The scanner works on the line that `next_line` last read. A cursor is the position of the
// next character to examine in it; nullptr means "no text": the input ended inside a comment
// or literal, and the rest of the line yields only end-of-line tokens. Routines that follow a
// comment or literal past the end of its line read the next line and move the cursor into it.
// A word is a view of a token's characters inside the current line (no copy is made); it is
// empty after every token but an identifier or a number, and valid until the next line is read.

/// Inside a literal: moves the cursor from a backslash onto the character after it, unless the
/// backslash is the last character of the text.
void skip_escape(const char*& cursor);

/// Passes over the block comment whose opening slash is at `slash`. Returns the position of its
/// closing slash, or nullptr at the end of the input inside it (after writing "unexpected EOF").
const char* skip_comment(const char* slash);

/// Reads the literal whose opening quote is under the cursor, and leaves the cursor just past
/// its closing quote, or holding no text when the input ends inside it.
void skip_literal(const char*& cursor);

/// Passes over blanks and comments from the cursor, and leaves it on the first character of the
/// next token or on the end of the line; at the end of the input inside a comment (after writing
/// "unexpected EOF") the cursor holds no text. It runs at the start of every line and before
/// every token that get_token reads, so it is inline, and works on a local copy of the cursor.
inline void skip_to_token(const char*& cursor) {
  using byte_class::is;
  const char* position = cursor;
  if (position == nullptr) return;
  const char* end = line_buffer.line_end();
  for (;;) {
    while (position != end && is(*position, byte_class::kBlank)) ++position;
    // A slash that is the last character of the text has the reader's NUL after it, never a star.
    if (position == end || position[0] != '/' || position[1] != '*') break;
    position = skip_comment(position);
    if (position == nullptr) break;
    ++position;
    end = line_buffer.line_end();
  }
  cursor = position;
}

/// Passes over blanks and comments, reads one token, leaves the cursor just after it, sets the
/// word and returns the token's kind. It runs once per token, so its common paths are inline.
inline char get_token(const char*& cursor, std::string_view& word) {
  using byte_class::is;
  word = {};
  skip_to_token(cursor);
  const char* position = cursor;
  if (position == nullptr || position == line_buffer.line_end()) return kEndOfLine;

  const char* start = position;
  const char c = *position;
  // Names and numbers end at the newline that ends every line but the last, or at the NUL that
  // the reader puts after the last; neither belongs to either class.
  if (is(c, byte_class::kNameStart)) {
    position = skip_name_body(position + 1);
    cursor = position;
    word = std::string_view(start, static_cast<size_t>(position - start));
    return kIdentifier;
  }
  if (is(c, byte_class::kDigit)) {
    do ++position; while (is(*position, byte_class::kNumberBody));
    cursor = position;
    word = std::string_view(start, static_cast<size_t>(position - start));
    return kNumber;
  }
  cursor = position;
  if (c == kStringLiteral || c == kCharLiteral) {
    skip_literal(cursor);
    return c;
  }
  ++cursor;
  return c;
}

namespace scan_detail {

// How many bytes for_each_identifier classifies at once. The line reader keeps kReadAhead
// readable bytes past every line, and the scan never starts a window past the NUL that follows
// the text.
inline constexpr std::size_t kWindow = 64;
static_assert(kWindow <= kReadAhead);

// Three masks over the kWindow bytes at `position`: bit i of `name` is set when byte i is a
// letter, digit or underscore; bit i of `stop` when it is that, or a quote, a slash, a newline or
// a NUL: every byte that for_each_identifier must look at; bit i of `digit` when it is a digit.
// Any other byte is a blank or a token of one character, which is passed over unread. A window
// of 64 bytes holds several lines of most sources, and few names run past its end, each of which
// costs a branch that no predictor foresees.
struct block_masks {
  std::uint64_t name;
  std::uint64_t stop;
  std::uint64_t digit;
};

inline block_masks classify(const char* position) {
  block_masks masks{0, 0, 0};
#if defined(__SSE2__)
  for (unsigned part = 0; part < kWindow / 16; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(position + 16 * part));
    const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\'')));
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                                      _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
    const __m128i other = _mm_or_si128(_mm_or_si128(quote, ends),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')));
    auto bits = [part](__m128i lanes) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lanes)))
             << (16 * part);
    };
    masks.name |= bits(name_bytes(bytes));
    masks.stop |= bits(other);
    masks.digit |= bits(digit_bytes(bytes));
  }
#else
  for (unsigned i = 0; i < kWindow; ++i) {
    const char c = position[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (byte_class::is(c, byte_class::kNameBody)) masks.name |= bit;
    if (byte_class::is(c, byte_class::kDigit)) masks.digit |= bit;
    if (c == '"' || c == '\'' || c == '\n' || c == '\0' || c == '/') masks.stop |= bit;
  }
#endif
  masks.stop |= masks.name;
  return masks;
}

}  // namespace scan_detail

/// Reads tokens as get_token does from the cursor to the end of the current line, and on through
/// the lines after it that the reader holds whole, as long as each opens (after blanks) with
/// neither "#" nor a slash, so that no directive and no comment before one is among them. Calls
/// `on_name` with each identifier among them, a view into the reader's buffer valid until the next
/// line is read, while `line_number` counts the lines passed; the other tokens are passed over.
/// The bytes are classified a window of scan_detail::kWindow at once, and only the bytes that can
/// start something of interest are looked at one by one: the tokens that end inside the same
/// window are found from the same masks. Every line ends in a newline, or has the reader's NUL
/// after it, so the search stops inside the line or on that NUL, within the readable bytes.
/// Leaves the reader so that next_line() reads the line after the last one scanned, and the
/// cursor on that line's start, on the NUL after the text, or holding no text when the input
/// ends inside a comment or literal.
template <typename OnName>
inline void for_each_identifier(const char*& cursor, OnName&& on_name) {
  using byte_class::is;
  const char* block = cursor;
  if (block == nullptr) return;
  const char* whole_end = line_buffer.whole_end();
  // The reader's current line is the one scanned until a newline is passed; from then on it is
  // made current again (enter_line) only before a comment or literal, which read it.
  const char* line_start = nullptr;
  bool current = true;
  auto make_current = [&] {
    if (!current) line_buffer.enter_line(line_start);
    current = true;
  };
  for (;;) {
    const scan_detail::block_masks masks = scan_detail::classify(block);
    std::uint64_t stop = masks.stop;  // the bytes of the window still to look at
    const char* next = block + scan_detail::kWindow;
    while (stop != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctzll(stop));
      const char* position = block + at;
      const std::uint64_t bit = std::uint64_t{1} << at;
      if ((masks.name & ~masks.digit & bit) != 0) {
        // The name's own bit is set in `name`, so the first clear bit from `at` on is its end.
        const std::uint64_t after = ~masks.name & (~std::uint64_t{0} << at);
        if (after == 0) {
          const char* end = skip_name_body(block + scan_detail::kWindow);
          on_name(std::string_view(position, static_cast<size_t>(end - position)));
          next = end;
          break;
        }
        const auto end_at = static_cast<unsigned>(__builtin_ctzll(after));
        on_name(std::string_view(position, end_at - at));
        stop &= ~std::uint64_t{0} << end_at;
        continue;
      }
      const char c = *position;
      if ((masks.digit & bit) != 0) {
        do ++position; while (is(*position, byte_class::kNumberBody));
      } else if (c == '\n') {
        // The next line is scanned here too when the buffer holds it whole and it cannot open
        // with a directive; else the caller's loop reads it.
        const char* start = position + 1;
        if (start == whole_end) {
          line_buffer.resume_at(start);
          cursor = start;
          return;
        }
        position = skip_blanks(start);
        if (*position == '#' || *position == '/') {
          line_buffer.resume_at(start);
          cursor = start;
          return;
        }
        if (line_number < std::numeric_limits<std::int32_t>::max()) ++line_number;
        line_start = start;
        current = false;
      } else if (c == '\0') {
        if (position == whole_end) {  // the NUL after the last line
          line_buffer.resume_at(position);
          cursor = position;
          return;
        }
        ++position;  // a NUL inside the text: a token of its own
      } else if (c == '/' && position[1] == '*') {
        // A slash that is the last character of the text has the reader's NUL after it, never a
        // star. The comment may end on a later line, read into a buffer that has since moved, so
        // the bytes after it are classified afresh.
        make_current();
        position = skip_comment(position);
        if (position == nullptr) {
          cursor = nullptr;
          return;
        }
        whole_end = line_buffer.whole_end();
        next = position + 1;
        break;
      } else if (c == '/') {
        ++position;
      } else {  // a quote: the literal, too, may end on a later line
        make_current();
        skip_literal(position);
        if (position == nullptr) {
          cursor = nullptr;
          return;
        }
        whole_end = line_buffer.whole_end();
        next = position;
        break;
      }
      // A number, a NUL, a slash or a line's blanks end here, and the masks still hold for the
      // bytes after them.
      const auto offset = static_cast<std::size_t>(position - block);
      if (offset >= scan_detail::kWindow) {
        next = position;
        break;
      }
      stop &= ~std::uint64_t{0} << offset;
    }
    block = next;
  }
}

}  // namespace cxr

#endif  // CXR_SCANNER_SCANNER_H_
