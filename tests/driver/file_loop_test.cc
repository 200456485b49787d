#include "driver/driver.h"
#include "driver/keywords.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/render.h"
#include "xref/listing.h"
#include "xref/name_compare.h"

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

TEST(IsKeywordInLine, LooksOnlyAtTheNameThoughItLoadsEightBytes) {
  struct in_line_case {
    const char* buffer;  // the name, then what follows it in the line
    std::size_t size;
    bool keyword;
  };
  const in_line_case cases[] = {
      {"intx\n           ", 3, true},       {"intx\n           ", 4, false},
      {"do_it();        ", 2, true},        {"do_it();        ", 5, false},
      {"continued      \n", 8, true},       {"continued      \n", 9, false},
      {"unsigned_long   ", 8, true},        {"unsigned_long   ", 13, false},
      {"volatile9       ", 9, false},       {"registers       ", 9, false},
      {"whilex          ", 5, true},        {"Int x;          ", 3, false},
      {"i               ", 1, false},       {"sizeofx         ", 7, false},
      // Sixteen bytes more than a keyword: its first bytes are the keyword's.
      {"int_and_sixteen_more", 19, false},  {"do_and_sixteen_more_", 18, false},
  };
  for (const in_line_case& test : cases) {
    SCOPED_TRACE(std::string(test.buffer, test.size));
    EXPECT_EQ(is_keyword_in_line(test.buffer, test.size), test.keyword);
    EXPECT_EQ(is_keyword(std::string_view(test.buffer, test.size)), test.keyword);
  }
  for (std::string_view keyword : keyword_table) {
    std::string buffer = std::string(keyword) + "zzzzzzzz";
    EXPECT_TRUE(is_keyword_in_line(buffer.data(), keyword.size())) << keyword;
    EXPECT_FALSE(is_keyword_in_line(buffer.data(), keyword.size() + 1)) << keyword;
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

// Lines are classified sixteen bytes at a time from where the last name ended: names and numbers
// that start, end or run across the edge of such a block, and blocks with nothing in them.
const loop_case kBlockCases[] = {
    {"a name on the last byte of a block", std::string(15, ' ') + "a\n", "a: t.c 1"},
    {"a name on the first byte of the next", std::string(16, ' ') + "b\n", "b: t.c 1"},
    {"a name filling a block", "abcdefghijklmnop q\n", "abcdefghijklmnop: t.c 1\nq: t.c 1"},
    {"a name across two blocks", std::string(10, ' ') + "abcdefghijkl z\n",
     "abcdefghijkl: t.c 1\nz: t.c 1"},
    {"blocks of punctuation only", "x+-*%^&|~!?:;,.()[]{}<>=+-*%^&|~!?:;,.()[]{}<>= y\n",
     "x: t.c 1\ny: t.c 1"},
    {"a number across two blocks, then a name", std::string(12, ' ') + "0x123456789abcdefUL k\n",
     "k: t.c 1\nUL: t.c 1"},
    {"a NUL byte inside a line", std::string("a") + '\0' + "b\n", "a: t.c 1\nb: t.c 1"},
    {"bytes 0x80-0xFF are no names", "\x80\xc3\xa9t\xff" + std::string(14, '\xe2') + "u\n",
     "t: t.c 1\nu: t.c 1"},
    {"a last line without newline, ending in a name", "x\n" + std::string(20, ' ') + "end",
     "end: t.c 2\nx: t.c 1"},
    {"a last line without newline, ending in blanks", "last" + std::string(20, ' '),
     "last: t.c 1"},
    {"names that keywords start are kept", "continued unsigned_long volatile9 registers do_x\n",
     "continued: t.c 1\ndo_x: t.c 1\nregisters: t.c 1\nunsigned_long: t.c 1\nvolatile9: t.c 1"},
};

// Scans each case's text as one file and checks the listing it gives.
template <std::size_t kCount>
void expect_dumps(const loop_case (&cases)[kCount]) {
  for (const loop_case& test : cases) {
    SCOPED_TRACE(test.title);
    EXPECT_EQ(dump_of(test.text), test.dump);
  }
}

TEST(ScanFile, FindsNamesWhereverTheBlocksFall) {
  expect_dumps(kBlockCases);
}

TEST(ScanFile, IgnoresWhatAnEarlierInputLeftPastTheLastLine) {
  // The reader's buffer serves every input: past the NUL after a short last line lie the bytes of
  // a longer input read before it, letters among them.
  std::string listing = testing::list({{"long.c", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"},
                                       {"short.c", "b"}});
  EXPECT_EQ(testing::dump(listing),
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa: long.c 1\nb: short.c 1");
}

TEST(ScanFile, RecordsWhatEachLineCarries) {
  expect_dumps(kLoopCases);
}

// A file of a few hundred kilobytes arrives in many reads, which end inside names and inside a
// line of 120,000 bytes. Its other lines have every length from 0 to 199 bytes and end in CR LF
// or LF by turns; every fifth is an include whose bare operand runs to the end of the line, so a
// CR left untranslated before its LF would show in the name. What each line holds is known from
// how it was made, which gives the listing to expect.
TEST(ScanFile, ReadsALargeFileAsOneText) {
  std::string text;
  std::map<std::string, std::vector<int>, bool (*)(const std::string&, const std::string&)> lines(
      [](const std::string& a, const std::string& b) { return name_compare(a, b) < 0; });
  auto note = [&](const std::string& name, int line) {
    std::vector<int>& numbers = lines[name];
    if (numbers.empty() || numbers.back() != line) numbers.push_back(line);
  };
  const int kLines = 4000;
  const int kLongLine = 1777;
  for (int line = 1; line <= kLines; ++line) {
    const std::size_t start = text.size();
    if (line == kLongLine) {
      for (int i = 0; text.size() - start < 120000; ++i) {
        const std::string name = "w" + std::to_string(i % 13);
        text += name + ' ';
        note(name, line);
      }
    } else if (line % 5 == 0) {
      const std::string header = "hdr_" + std::to_string(line % 41) + ".h";
      text += "#include " + header;
      note(header, line);
    } else {
      const std::string first = "a" + std::to_string(line % 311);
      const std::string second = "long_name_" + std::to_string(line % 7);
      text += std::string(static_cast<std::size_t>(line % 23), line % 2 == 0 ? ' ' : '\t');
      text += first + " = " + second + ";";
      note(first, line);
      note(second, line);
      const std::size_t length = static_cast<std::size_t>(line * 37 % 200);
      if (text.size() - start < length) text.append(length - (text.size() - start), ' ');
    }
    text += line % 3 == 0 ? "\r\n" : "\n";
  }
  std::string expected;
  for (const auto& [name, numbers] : lines) {
    if (!expected.empty()) expected += '\n';
    expected += name + ": big.c";
    for (int number : numbers) expected += ' ' + std::to_string(number);
  }

  char path[] = "/tmp/cxr-big-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  xref_table table;
  EXPECT_EQ(scan_file(fd, "big.c", table), read_status::ok);
  ::close(fd);
  ::unlink(path);
  std::string listing;
  listing_writer out(&listing);
  table.write_listing(out);
  out.finish();
  EXPECT_EQ(testing::dump(listing), expected);
}

TEST(ScanFile, ReportsAFailedReadAndADirectory) {
  xref_table table;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  ::close(fds[0]);  // reading a closed descriptor fails
  EXPECT_EQ(scan_file(fds[0], "gone", table), read_status::error);
  // A directory opens, and its first read tells what it is.
  const int directory = ::open("/tmp", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(scan_file(directory, "/tmp", table), read_status::directory);
  ::close(directory);
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace cxr
