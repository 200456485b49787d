#ifndef CXR_SCANNER_DIAGNOSTICS_H_
#define CXR_SCANNER_DIAGNOSTICS_H_

#include <string_view>

namespace cxr {

// Every message the program writes to the error stream. "%s" stands for the message's one
// argument: an input's label, or the word read after a line directive.
inline constexpr std::string_view kCantOpen = "can't open %s\n";
inline constexpr std::string_view kCantRead = "can't read %s\n";
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF\n";
inline constexpr std::string_view kLineWithoutNumber = "#line %s\n";
inline constexpr std::string_view kCantWriteListing = "can't write listing\n";
inline constexpr std::string_view kOutOfMemory = "out of memory\n";

/// Writes `format` to the error stream with its "%s" replaced by `argument`, whole, in one
/// write. The argument is copied as bytes, never interpreted. A message without "%s" is
/// written without allocating, so it is safe to use after the heap has run out.
void report(std::string_view format, std::string_view argument = {});

}  // namespace cxr

#endif  // CXR_SCANNER_DIAGNOSTICS_H_
