#ifndef CXR_TESTS_FUZZ_MODEL_H_
#define CXR_TESTS_FUZZ_MODEL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cxr::fuzz {

/// A plain second implementation of what cxr lists, written for clarity rather than speed, with
/// nothing shared with the product: the reader's translation, the token rules, the directives,
/// the table and the row layout. `inputs` are (text, label) pairs read in order. Returns the
/// listing and sets `messages` to what would go to the error stream.
std::string model_listing(const std::vector<std::pair<std::string_view, std::string_view>>& inputs,
                          std::string& messages);

/// The name order: bytes signed, A-Z folded, the end of a name below every other byte; names
/// equal when folded order by their exact bytes. For names without NUL bytes.
int model_compare(std::string_view a, std::string_view b);

}  // namespace cxr::fuzz

#endif  // CXR_TESTS_FUZZ_MODEL_H_
