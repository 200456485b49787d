#ifndef CXR_DRIVER_KEYWORDS_H_
#define CXR_DRIVER_KEYWORDS_H_

#include <array>
#include <string_view>

namespace cxr {

/// The 32 C keywords, in name order.
inline constexpr std::array<std::string_view, 32> keyword_table = {
    "auto",   "break",    "case",     "char",   "const",    "continue", "default",  "do",
    "double", "else",     "enum",     "extern", "float",    "for",      "goto",     "if",
    "int",    "long",     "register", "return", "short",    "signed",   "sizeof",   "static",
    "struct", "switch",   "typedef",  "union",  "unsigned", "void",     "volatile", "while"};

/// True when `word` is one of the keywords, matched exactly: INT, Int and While are not.
bool is_keyword(std::string_view word);

}  // namespace cxr

#endif  // CXR_DRIVER_KEYWORDS_H_
