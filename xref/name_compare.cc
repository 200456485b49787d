#include "xref/name_compare.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace cxr {
namespace {

int folded(char c) {
  auto value = static_cast<signed char>(c);
  return value >= 'A' && value <= 'Z' ? value - 'A' + 'a' : value;
}

}  // namespace

int name_compare(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  size_t i = 0;
  // Bytes that are equal are equal folded too: pass over the shared start eight at a time.
  for (; i + 8 <= common; i += 8) {
    std::uint64_t word_a, word_b;
    std::memcpy(&word_a, a.data() + i, 8);
    std::memcpy(&word_b, b.data() + i, 8);
    if (word_a != word_b) break;
  }
  // One pass serves both walks: the first folded difference decides; failing that, the first
  // exact difference breaks the tie.
  int tie = 0;
  for (; i < common; ++i) {
    if (a[i] == b[i]) continue;
    int difference = folded(a[i]) - folded(b[i]);
    if (difference != 0) return difference;
    if (tie == 0) tie = static_cast<signed char>(a[i]) - static_cast<signed char>(b[i]);
  }
  // The end of a name is a zero byte.
  if (a.size() != b.size()) {
    return a.size() > b.size() ? folded(a[common]) : -folded(b[common]);
  }
  return tie;
}

}  // namespace cxr
