#include "scanner/scanner.h"

#include "scanner/diagnostics.h"

namespace cxr {
namespace {

using byte_class::is;

// Reads a literal whose opening quote is under the cursor. A backslash takes the character after
// it out of play; a NUL byte (the end of the text, or one inside it) moves on to the next line,
// whose first character is at once tested for the closing quote.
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

}  // namespace

bool skip_blank(const char*& cursor) {
  if (cursor == nullptr || cursor == line_buffer.line_end()) return false;
  if (is(*cursor, byte_class::kBlank)) return true;
  // A slash that is the last character of the text has the reader's NUL after it, never a star.
  if (cursor[0] != '/' || cursor[1] != '*') return false;

  const char* position = cursor + 2;
  for (;;) {
    if (position == line_buffer.line_end() || *position == '\0') {
      position = next_line();
      if (position == nullptr) {
        report(kUnexpectedEof);
        cursor = nullptr;
        return false;
      }
      continue;
    }
    // The slash must be inside the same text: a star that ends the text does not close.
    if (*position == '*' && position + 1 != line_buffer.line_end() && position[1] == '/') {
      cursor = position + 1;
      return true;
    }
    ++position;
  }
}

void skip_escape(const char*& cursor) {
  if (*cursor == '\\' && cursor + 1 != line_buffer.line_end()) ++cursor;
}

char get_token(const char*& cursor, std::string_view& word) {
  word = {};
  while (skip_blank(cursor)) ++cursor;
  if (cursor == nullptr || cursor == line_buffer.line_end()) return kEndOfLine;

  const char* start = cursor;
  const char c = *cursor;
  // Names and numbers end at the newline that ends every line but the last, or at the NUL that
  // the reader puts after the last; neither belongs to either class.
  if (is(c, byte_class::kNameStart)) {
    do ++cursor; while (is(*cursor, byte_class::kNameBody));
    word = std::string_view(start, static_cast<size_t>(cursor - start));
    return kIdentifier;
  }
  if (is(c, byte_class::kDigit)) {
    do ++cursor; while (is(*cursor, byte_class::kNumberBody));
    word = std::string_view(start, static_cast<size_t>(cursor - start));
    return kNumber;
  }
  if (c == kStringLiteral || c == kCharLiteral) {
    skip_literal(cursor);
    return c;
  }
  ++cursor;
  return c;
}

}  // namespace cxr
