#include "driver/driver.h"
#include "driver/keywords.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/support/render.h"

namespace cxr {
namespace {

using testing::dump_of;

TEST(IsKeyword, MatchesExactLowerCaseOnly) {
  for (std::string_view word : {"auto", "int", "while", "do", "volatile", "sizeof", "unsigned"}) {
    EXPECT_TRUE(is_keyword(word)) << word;
  }
  for (std::string_view word : {"INT", "Int", "While", "in", "integer", "whilex", "_int", "",
                                "a", "asm", "inline", "main", "z", "unsignedx"}) {
    EXPECT_FALSE(is_keyword(word)) << word;
  }
}

struct loop_case {
  const char* title;
  std::string text;
  std::string dump;
};

const loop_case kLoopCases[] = {
    {"keywords are dropped, other cases kept", "int INT Int while While x;\n",
     "INT: t.c 1\nInt: t.c 1\nWhile: t.c 1\nx: t.c 1"},
    {"a hash inside a line is ordinary", "x # y\n", "x: t.c 1\ny: t.c 1"},
    {"blanks and a comment before the hash", " \t/* c */ #ifdef M\nm\n", "M: t.c 1\nm: t.c 2"},
    {"a directive's first token may follow a comment over lines", "/*\n*/ #define D v\n",
     "D: t.c 2"},
    {"literals, comments and numbers hide names", "\"s t\" 'c' /* u */ 3.5f k\n", "k: t.c 1"},
    {"a name after a comment over lines gets the later line", "a /* \n\n */ b\n",
     "a: t.c 1\nb: t.c 3"},
    {"the define of a keyword records it", "#define int long\nint y;\n", "int: t.c 1\ny: t.c 2"},
    {"the directives' example",
     "#include <stdio.h>\n#define MAX(a,b) ((a)>(b))\n#line 100\nint y;\n",
     "MAX: t.c 2\nstdio.h: t.c 1\ny: t.c 100"},
    {"a line that is only a comment then a directive", "/* x */\n#include \"q.h\"\n",
     "q.h: t.c 2"},
};

TEST(ScanFile, RecordsWhatEachLineCarries) {
  for (const loop_case& test : kLoopCases) {
    SCOPED_TRACE(test.title);
    EXPECT_EQ(dump_of(test.text), test.dump);
  }
}

TEST(ScanFile, ReportsAFailedRead) {
  xref_table table;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  ::close(fds[0]);  // reading a closed descriptor fails
  EXPECT_EQ(scan_file(fds[0], "gone", table), read_status::error);
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace cxr
