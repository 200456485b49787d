#include "scanner/directive.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scanner/diagnostics.h"
#include "scanner/scanner.h"

namespace cxr {
namespace {

constexpr stop_set make_stops(std::string_view bytes) {
  stop_set stops{};
  stops[0] = true;
  for (char c : bytes) stops[static_cast<std::uint8_t>(c)] = true;
  return stops;
}

// How an include operand is delimited, by the character that opens it.
struct operand_form {
  char opener;       // '\0' for a bare operand, which starts at its first character
  stop_set stops;
};
constexpr std::array<operand_form, 3> kOperandForms = {{
    {'"', make_stops("\"\n")},
    {'<', make_stops(">\n")},
    {'\0', make_stops("\t\n")},  // a space does not end a bare operand
}};

// The value of the leading decimal digits of `digits`, or -1 when it exceeds the largest line
// number. The check comes before the multiply, so nothing overflows.
std::int64_t line_value(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    if (value > (kMax - (c - '0')) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The first quote or slash at or after `position`, or a position at or past `end` when the text
// up to `end` holds none: what a define's replacement text is passed over to. The line's end is
// known, so its newline need not be looked for.
const char* find_replacement_stop(const char* position, const char* end) {
#if defined(__SSE2__)
  return scan_detail::first_marked(position, end, [](__m128i bytes) {
    return scan_detail::lanes_inside(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\'')))));
  });
#else
  while (position < end && *position != '/' && *position != '"' && *position != '\'') ++position;
  return position;
#endif
}

// Passes over the rest of a line as reading and discarding its tokens would, up to the first end
// of line: only comments and literals matter, since either may run on over the next lines, and
// no other token can hold a quote or the start of a comment.
void discard_line(const char* cursor) {
  while (cursor != nullptr) {
    const char* end = line_buffer.line_end();
    cursor = find_replacement_stop(cursor, end);
    if (cursor >= end) return;
    if (*cursor == kStringLiteral || *cursor == kCharLiteral) {
      skip_literal(cursor);
    } else if (cursor[0] == '/' && cursor[1] == '*') {  // past the text's end lies a NUL
      cursor = skip_comment(cursor);
      if (cursor != nullptr) ++cursor;
    } else {
      ++cursor;  // a slash alone
    }
  }
}

void handle_line(const char*& cursor, std::string_view& word) {
  if (get_token(cursor, word) == kNumber) {
    std::int64_t value = line_value(word);
    if (value >= 0) {
      // The directive's own line is done; the next line read carries the number given.
      line_number = static_cast<std::int32_t>(value - 1);
      return;
    }
  }
  // The word is the identifier or the too-large number read, and empty for any other token.
  report(kLineWithoutNumber, word);
}

}  // namespace

void copy_until(std::string_view& word, const char* text, const stop_set& stops) {
  const char* end = text;
  while (!stops[static_cast<std::uint8_t>(*end)]) ++end;
  word = std::string_view(text, static_cast<size_t>(end - text));
}

bool include_operand(const char*& cursor, std::string_view& word) {
  // Comments are not passed over here: a bare operand takes them in.
  while (cursor != line_buffer.line_end() && (*cursor == ' ' || *cursor == '\t')) ++cursor;
  if (cursor == line_buffer.line_end() || *cursor == '\n') {
    word = {};
    return false;
  }
  // The last form, the bare one, takes any character that opens no other.
  const operand_form& form =
      *std::find_if(kOperandForms.begin(), kOperandForms.end(), [&](const operand_form& each) {
        return each.opener == '\0' || *cursor == each.opener;
      });
  if (form.opener != '\0') ++cursor;
  copy_until(word, cursor, form.stops);
  return true;
}

void handle_directive(const char*& cursor, reference_sink& sink) {
  std::string_view word;
  if (get_token(cursor, word) != kIdentifier) return;
  // Directive names match exactly: INCLUDE or Define is no directive.
  if (word == "include") {
    // The operand is recorded as it stands, an empty one ("" or <>) as an empty name. An include
    // without any operand (only blanks before the end of its line) records nothing: neither the
    // word include nor an empty name.
    if (include_operand(cursor, word)) sink.record(word, line_number);
  } else if (word == "define") {
    // A name that is not an identifier (a number, a literal, nothing) is no macro name, and is
    // not recorded; the replacement text is passed over either way.
    char kind = get_token(cursor, word);
    if (kind == kIdentifier) sink.record(word, line_number);
    // When the name's token already was the end of the line, nothing is left to discard.
    if (kind != kEndOfLine) discard_line(cursor);
  } else if (word == "ifdef" || word == "ifndef") {
    if (get_token(cursor, word) == kIdentifier) sink.record(word, line_number);
  } else if (word == "line") {
    handle_line(cursor, word);
  }
}

}  // namespace cxr
