#ifndef CXR_XREF_NAME_COMPARE_H_
#define CXR_XREF_NAME_COMPARE_H_

#include <string_view>

namespace cxr {

/// The name order: negative when `a` orders before `b`, zero when equal, positive after.
/// Bytes are taken as signed 8-bit values, so 0x80-0xFF order below the end of a name and below
/// every ASCII character. Names compare with A-Z folded to a-z; names equal when folded order by
/// their exact bytes: ABC, AbC, abc. The underscore orders after the digits and before the
/// letters: a_b before ab, _x before Zeta.
int name_compare(std::string_view a, std::string_view b);

}  // namespace cxr

#endif  // CXR_XREF_NAME_COMPARE_H_
