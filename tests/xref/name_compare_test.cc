/*
 * Checks the sign of name_compare on a table of pairs, where letters order without case first
 * ("ab" before "AC") and bytes from 0x80 up sort even before a name's end ("ab\x80" before "ab").
 */
#include "xref/name_compare.h"

#include <gtest/gtest.h>

#include <string>

namespace cxr {
namespace {

// Pairs in strictly ascending name order.
const std::pair<std::string, std::string> kAscending[] = {
    {"ABC", "AbC"},      {"AbC", "abc"},     {"ABC", "abc"},   {"Count", "count"},
    {"a_b", "ab"},       {"_x", "Zeta"},     {"9", "_"},       {"a1", "a_"},
    {"a", "ab"},         {"ab", "AC"},       {"Ab", "ab"},     {"a_", "Z"},
    {"ab\x80", "ab"},    {"\xff", "A"},      {"\x80", "\xff"}, {"a\xfe", "a\x01"},
    {"stdio.h", "stdio_h"}, {"a.b", "a/b"},  {"[", "a"},       {"a", "{"},
};

TEST(NameCompare, OrdersEveryPair) {
  for (const auto& [low, high] : kAscending) {
    SCOPED_TRACE(low + " < " + high);
    EXPECT_LT(name_compare(low, high), 0);
    // Swapping the arguments must flip the sign: sorting by name_compare(a, b) < 0 needs a strict
    // order, which a one-sided answer would break.
    EXPECT_GT(name_compare(high, low), 0);
    EXPECT_EQ(name_compare(low, low), 0);
  }
}

}  // namespace
}  // namespace cxr
