#ifndef CXR_TESTS_SUPPORT_PAGE_CACHE_H_
#define CXR_TESTS_SUPPORT_PAGE_CACHE_H_

#include <string>
#include <string_view>

namespace cxr::testing {

/// Writes `text` to a new file named `name` in the current folder (the build tree: /tmp may be
/// held in memory) and puts it out of the kernel's page cache, so that reading it waits for the
/// disk. Returns false when the file system keeps the file in memory anyway, and a test that
/// needs the disk should then be skipped.
bool write_uncached(const std::string& name, std::string_view text);

/// Writes `text` to a new file named `name`, left in the page cache; false when it cannot be
/// written.
bool write_file(const std::string& name, std::string_view text);

/// The bytes of the file named `name`; empty when it cannot be opened.
std::string read_file(const std::string& name);

}  // namespace cxr::testing

#endif  // CXR_TESTS_SUPPORT_PAGE_CACHE_H_
