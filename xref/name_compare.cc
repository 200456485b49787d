#include "xref/name_compare.h"

#include <algorithm>

namespace cxr {
namespace {

int folded(char c) {
  auto value = static_cast<signed char>(c);
  return value >= 'A' && value <= 'Z' ? value - 'A' + 'a' : value;
}

}  // namespace

int name_compare(std::string_view a, std::string_view b) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    int difference = folded(a[i]) - folded(b[i]);
    if (difference != 0) return difference;
  }
  // The end of a name is a zero byte.
  if (a.size() != b.size()) {
    return a.size() > b.size() ? folded(a[common]) : -folded(b[common]);
  }
  for (size_t i = 0; i < common; ++i) {
    int difference = static_cast<signed char>(a[i]) - static_cast<signed char>(b[i]);
    if (difference != 0) return difference;
  }
  return 0;
}

}  // namespace cxr
