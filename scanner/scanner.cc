#include "scanner/scanner.h"

#include "scanner/diagnostics.h"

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

const char* skip_comment(const char* slash) {
  // Examination begins after the star of the opening pair, so "/*/" does not close.
  const char* position = slash + 2;
  for (;;) {
    const char* end = line_buffer.line_end();
    if (position == end || *position == '\0') {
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

bool skip_blank(const char*& cursor) {
  if (cursor == nullptr || cursor == line_buffer.line_end()) return false;
  if (is(*cursor, byte_class::kBlank)) return true;
  if (cursor[0] != '/' || cursor[1] != '*') return false;
  cursor = skip_comment(cursor);
  return cursor != nullptr;
}

void skip_escape(const char*& cursor) {
  if (*cursor == '\\' && cursor + 1 != line_buffer.line_end()) ++cursor;
}

}  // namespace cxr
