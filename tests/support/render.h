#ifndef CXR_TESTS_SUPPORT_RENDER_H_
#define CXR_TESTS_SUPPORT_RENDER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cxr::testing {

/// Runs the token scanner over `text`, read `read_size` bytes at a time, and renders every token
/// but the ends of lines, with the line number current after it: `foo@1 0:12L@1 "@2 +@2`.
/// Identifiers are bare, numbers carry "0:", other kinds are shown as the character (escaped as
/// \xNN when not printable). Lines are cut by the scanner's own reading; no directive is handled.
std::string render_tokens(std::string_view text, size_t read_size = 0);

struct input {
  std::string label;
  std::string text;
};

/// The complete listing of `inputs`, scanned in order into a fresh table.
std::string list(const std::vector<input>& inputs);

/// A listing in short form, one name per line: `name: label 1 2; label 3`.
std::string dump(std::string_view listing);

/// Both at once: the short form of the listing of one input labelled "t.c".
std::string dump_of(std::string_view text);

/// Runs `action` with the error stream captured and returns what was written to it.
template <typename Action>
std::string captured_stderr(Action action);

}  // namespace cxr::testing

#include <gtest/gtest.h>

namespace cxr::testing {
template <typename Action>
std::string captured_stderr(Action action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}
}  // namespace cxr::testing

#endif  // CXR_TESTS_SUPPORT_RENDER_H_
