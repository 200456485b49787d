#ifndef CXR_DRIVER_DRIVER_H_
#define CXR_DRIVER_DRIVER_H_

#include <string_view>

#include "driver/read_ahead.h"
#include "xref/table.h"

namespace cxr {

// Exit statuses.
inline constexpr int kStatusOk = 0;           // a name was recorded, or nothing went wrong
inline constexpr int kStatusNoInput = 1;      // nothing recorded, and an input failed to open or read
inline constexpr int kStatusFailure = 2;      // the listing could not be written, or memory ran out

inline constexpr std::string_view kStdinLabel = "<stdin>";

enum class read_status { ok, error, directory };

/// Reads the open descriptor `fd` to its end as the input named `label`, recording every
/// identifier that is not a keyword, and what directive lines carry, in `table`. Returns error
/// when a read failed, and directory when `fd` is one (its first read says so); what was read
/// before a failure stays recorded.
read_status scan_file(int fd, std::string_view label, xref_table& table);
/// As scan_file, reading `text` instead of a descriptor.
read_status scan_text(std::string_view text, std::string_view label, xref_table& table);
/// As scan_file, reading the input that line_buffer has open.
read_status scan_input(std::string_view label, xref_table& table);

/// The whole program: reads the inputs named by the arguments (standard input when there are
/// none), writes the listing to standard output and returns the exit status.
int run(int argc, char** argv);
/// As run(), asking the kernel for the inputs ahead of their turn with `advise` (see read_ahead).
/// A process runs it once.
int run(int argc, char** argv, const read_ahead::advise_function& advise);

}  // namespace cxr

#endif  // CXR_DRIVER_DRIVER_H_
