#ifndef CXR_SCANNER_DIRECTIVE_H_
#define CXR_SCANNER_DIRECTIVE_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace cxr {

/// Where the directive handler sends the names it records: the caller joins it to the table.
class reference_sink {
 public:
  virtual ~reference_sink() = default;
  /// Records `name` for the current input at `line`.
  virtual void record(std::string_view name, std::int32_t line) = 0;
};

/// A set of bytes at which copy_until stops; the NUL byte is in every set.
using stop_set = std::array<bool, 256>;

/// Handles a directive line. Called with the cursor just after the line's leading "#". Records
/// the operand of include and the macro name of define, ifdef and ifndef through `sink`, and
/// renumbers the input at line; every other directive records nothing. The rest of a define's
/// line is passed over as tokens would be read, so that a comment or literal opened there is
/// followed onto the lines it takes; after any other directive the rest of the line is left
/// unread, and a comment opened there does not hide the lines after it.
void handle_directive(const char*& cursor, reference_sink& sink);

/// Extracts an include operand at the cursor into the word: the text between the quotes or the
/// angle brackets, or a bare operand up to a tab or the newline. Returns false, with the word
/// empty, when there is no operand: only blanks stand before the newline or the end of the text.
/// An operand may be empty ("" or <>, or a NUL where it starts).
bool include_operand(const char*& cursor, std::string_view& word);

/// Sets the word to the characters of `text` up to, not including, the first NUL byte or byte
/// of `stops`. The text must contain a NUL or a stop byte.
void copy_until(std::string_view& word, const char* text, const stop_set& stops);

}  // namespace cxr

#endif  // CXR_SCANNER_DIRECTIVE_H_
