/*
 * Turns scanner and listing output into short strings that tests can compare. Text goes either
 * through the token scanner alone or through a fresh table and a listing writer, whose listing is
 * then condensed. Token rendering resets the scanner's shared line buffer and line number, so
 * calls must not overlap.
 */
#include "tests/support/render.h"

#include <cstdio>
#include <sstream>

#include "driver/driver.h"
#include "scanner/scanner.h"
#include "xref/listing.h"
#include "xref/table.h"

namespace cxr::testing {
namespace {

void append_kind(std::string& out, char kind) {
  // Unsigned, so that a byte such as 0x80 fails the range test and prints as \x80 rather than
  // sign-extended; a space becomes \x20.
  auto byte = static_cast<unsigned char>(kind);
  if (byte > ' ' && byte < 0x7F) {
    out += kind;
  } else {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
  }
}

}  // namespace

std::string render_tokens(std::string_view text, size_t read_size) {
  line_buffer.open_text(text, read_size == 0 ? text.size() : read_size);
  line_number = 0;
  std::string out;
  while (const char* cursor = next_line()) {
    std::string_view word;
    for (char kind; (kind = get_token(cursor, word)) != kEndOfLine;) {
      if (!out.empty()) out += ' ';
      if (kind == kIdentifier) {
        out += word;
      } else if (kind == kNumber) {
        out += "0:";
        out += word;
      } else {
        append_kind(out, kind);
      }
      out += '@' + std::to_string(line_number);
    }
  }
  return out;
}

std::string list(const std::vector<input>& inputs) {
  xref_table table;
  for (const input& each : inputs) scan_text(each.text, each.label, table);
  std::string listing;
  listing_writer out(&listing);
  table.write_listing(out);
  // Must come before the return: the writer reaches `listing` through a pointer.
  out.finish();
  return listing;
}

std::string dump(std::string_view listing) {
  std::istringstream lines{std::string(listing)};
  std::string line, out;
  // Set by a blank line: the next non-empty line is a name.
  bool at_name = false;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      at_name = true;
      continue;
    }
    if (at_name) {
      if (!out.empty()) out += '\n';
      out += line + ':';
      at_name = false;
      continue;
    }
    std::istringstream fields(line);
    std::string field;
    // Rows "t.c 1 2" and "u.c 3" under foo give "foo: t.c 1 2; u.c 3"; a row indented by 18 spaces
    // extends the current label without a semicolon.
    bool first = line.compare(0, 18, std::string(18, ' ')) != 0;  // a continuation row has no label
    while (fields >> field) {
      if (first) {
        if (out.back() != ':') out += ';';
        out += ' ' + field;
        first = false;
      } else {
        out += ' ' + field;
      }
    }
  }
  return out;
}

std::string dump_of(std::string_view text) { return dump(list({{"t.c", std::string(text)}})); }

}  // namespace cxr::testing
