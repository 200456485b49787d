#include "scanner/scanner.h"

#include "scanner/diagnostics.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cxr {
using byte_class::is;

// A backslash takes the character after it out of play; a NUL byte (the end of the text, or one
// inside it) moves on to the next line, whose first character is at once tested for the closing
// quote.
void skip_literal(const char*& cursor) {
  const char quote = *cursor;
  const char* position = cursor;
  for (;;) {
    skip_escape(position);
    ++position;
    if (position == line_buffer.line_end() || *position == '\0') {
      position = next_line();
      if (position == nullptr) {  // the literal and the input end here
        cursor = nullptr;
        return;
      }
    }
    if (*position == quote) {
      cursor = position + 1;
      return;
    }
  }
}

namespace {

// The first star or NUL byte at or after `position`, or a position at or past `end` when the
// text up to `end` holds neither. Sixteen bytes at a time: comments are much of most sources.
const char* find_star_or_nul(const char* position, const char* end) {
#if defined(__SSE2__)
  return scan_detail::first_marked(position, end, [](__m128i bytes) {
    return scan_detail::lanes_inside(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('*')),
                                                  _mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
  });
#else
  while (position < end && *position != '*' && *position != '\0') ++position;
  return position;
#endif
}

}  // namespace

const char* skip_comment(const char* slash) {
  // Examination begins after the star of the opening pair, so "/*/" does not close.
  const char* position = slash + 2;
  for (;;) {
    const char* end = line_buffer.line_end();
    position = find_star_or_nul(position, end);
    if (position >= end || *position == '\0') {
      position = next_line();
      if (position == nullptr) {
        report(kUnexpectedEof);
        return nullptr;
      }
      continue;
    }
    // The slash must be inside the same text: a star that ends the text does not close.
    if (*position == '*' && position + 1 != end && position[1] == '/') return position + 1;
    ++position;
  }
}

void skip_escape(const char*& cursor) {
  if (*cursor == '\\' && cursor + 1 != line_buffer.line_end()) ++cursor;
}

}  // namespace cxr
