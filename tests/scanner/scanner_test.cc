#include "scanner/scanner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <vector>
#include <string>
#include <thread>

#include "tests/support/page_cache.h"
#include "tests/support/render.h"

namespace cxr {
namespace {

using testing::captured_stderr;
using testing::render_tokens;

struct token_case {
  const char* title;
  std::string text;
  std::string tokens;
  std::string errors = "";
};

// Every case is scanned with the input arriving in reads of several sizes: the tokens must not
// depend on where a read ends.
const token_case kTokenCases[] = {
    // Token kinds.
    {"identifiers", "foo _bar Baz9 __x9\n", "foo@1 _bar@1 Baz9@1 __x9@1"},
    {"a number then a name", "9__x\n", "0:9@1 __x@1"},
    {"other characters", "a#b+(c);\n", "a@1 #@1 b@1 +@1 (@1 c@1 )@1 ;@1"},
    {"unprintable others", std::string("\f\r\x80\xff") + '\0' + "z\n",
     "\\x0C@1 \\x0D@1 \\x80@1 \\xFF@1 \\x00@1 z@1"},
    {"string literal", "\"a b\" c\n", "\"@1 c@1"},
    {"character literal", "'x' y\n", "'@1 y@1"},
    {"end of text without newline", "last line", "last@1 line@1"},
    {"blanks are space and tab only", " \t a \v b\n", "a@1 \\x0B@1 b@1"},

    // Numbers.
    {"hex", "0x1F 0X1F\n", "0:0x1F@1 0:0X1F@1"},
    {"suffixes and dots", "12L 3.5f 1e 1abc\n", "0:12L@1 0:3.5f@1 0:1e@1 0:1abc@1"},
    {"u is not part of a number", "10u\n", "0:10@1 u@1"},
    {"a sign ends a number", "1e+5\n", "0:1e@1 +@1 0:5@1"},
    {"x then a name", "1xyz\n", "0:1x@1 yz@1"},

    // Comments.
    {"empty comment", "a/**/b\n", "a@1 b@1"},
    {"comment with text", "a/* x */b\n", "a@1 b@1"},
    {"two stars before the slash", "a/* x **/b\n", "a@1 b@1"},
    {"slash star slash does not close", "a/*/ x */b\n", "a@1 b@1"},
    {"comments do not nest", "a /* /* */ b */ c\n", "a@1 b@1 *@1 /@1 c@1"},
    {"across lines", "/* 1\n2\n3\n */ x\n", "x@4"},
    {"star and slash on two lines", "/* *\n/ y */ z\n", "z@2"},
    {"two slashes are no comment", "a // b\n", "a@1 /@1 /@1 b@1"},
    {"NUL in a comment skips its line", std::string("/* ") + '\0' + " */ x\n*/ y\n", "y@2"},
    {"unclosed comment", "a /* b\nc\n", "a@1", "unexpected EOF\n"},
    {"comment closing on the last byte", "a /* b */", "a@1"},
    {"slash at the very end", "a /", "a@1 /@1"},

    // Literals.
    {"escaped quote", "\"a\\\"b\" c\n", "\"@1 c@1"},
    {"quote backslash quote quote", "'\\'' x\n", "'@1 x@1"},
    {"escaped backslash ends", "\"a\\\\\" b\n", "\"@1 b@1"},
    {"other quote inside", "\"it's\" w\n", "\"@1 w@1"},
    {"runs over lines", "\"abc\nd e\n\" f\n", "\"@3 f@3"},
    {"closing quote first on the next line", "x \"abc\n\"y z\n", "x@1 \"@2 y@2 z@2"},
    {"backslash newline continues", "\"ab\\\ncd\" e\n", "\"@2 e@2"},
    {"NUL in a literal skips its line", std::string("\"") + '\0' + "\" x\n\" y\n", "\"@2 y@2"},
    {"unclosed literal", "a \"b\nc\n", "a@1 \"@3"},
    {"backslash at the very end", "\"a\\", "\"@2"},

    // Text-mode reading.
    {"CR LF is one newline", "a\r\nb\r\n", "a@1 b@2"},
    {"a lone CR stays", "a\rb\n", "a@1 \\x0D@1 b@1"},
    {"CR CR LF", "a\r\r\nb\n", "a@1 \\x0D@1 b@2"},
    {"CR at the end of input", "a\r", "a@1 \\x0D@1"},
    {"Ctrl-Z ends the input", "a\x1a b\nc\n", "a@1"},
    {"CR before Ctrl-Z is lone", "a\r\x1a\n", "a@1 \\x0D@1"},
    {"Ctrl-Z inside a comment", "a /* \x1a */ b\n", "a@1", "unexpected EOF\n"},
    {"NUL in an ordinary line", std::string("a") + '\0' + "b\n", "a@1 \\x00@1 b@1"},
};

TEST(GetToken, RendersEveryCaseAtEveryReadSize) {
  for (const token_case& test : kTokenCases) {
    for (size_t read_size : {0, 1, 2, 3, 7}) {
      SCOPED_TRACE(std::string(test.title) + ", reads of " + std::to_string(read_size));
      std::string tokens;
      std::string errors = captured_stderr([&] { tokens = render_tokens(test.text, read_size); });
      EXPECT_EQ(tokens, test.tokens);
      EXPECT_EQ(errors, test.errors);
    }
  }
}

// The identifiers among the tokens that render_tokens shows: those that begin with a letter or
// an underscore, as "name@line", space-separated.
std::string identifiers_among(const std::string& tokens) {
  std::string out;
  for (size_t start = 0; start < tokens.size();) {
    size_t end = tokens.find(' ', start);
    if (end == std::string::npos) end = tokens.size();
    const char first = tokens[start];
    if (first == '_' || (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) {
      if (!out.empty()) out += ' ';
      out += tokens.substr(start, end - start);
    }
    start = end + 1;
  }
  return out;
}

// The identifiers of `text` as the file loop finds them: for_each_identifier from the start of
// every line, in the form of identifiers_among.
std::string identifiers_by_line(std::string_view text, size_t read_size) {
  line_buffer.open_text(text, read_size == 0 ? text.size() : read_size);
  line_number = 0;
  std::string out;
  while (const char* cursor = next_line()) {
    for_each_identifier(cursor, [&](std::string_view name) {
      if (!out.empty()) out += ' ';
      out += std::string(name) + '@' + std::to_string(line_number);
    });
  }
  return out;
}

TEST(ForEachIdentifier, FindsTheIdentifiersThatGetTokenReads) {
  // The loop keeps a window's masks from one token to the next, so the texts put tokens of every
  // kind at every offset of a window, and across windows: the cases above, and random texts of
  // up to three windows made of the bytes that start or end tokens.
  std::vector<std::string> texts;
  for (const token_case& test : kTokenCases) texts.push_back(test.text);
  const std::string alphabet = std::string("aZ_q9 0x.\t/*\"'\\\n+#\x80") + '\0';
  std::mt19937 random(20261222);
  for (int i = 0; i < 3000; ++i) {
    std::string text(random() % 200, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    for (size_t read_size : {0, 1, 5, 17}) {
      SCOPED_TRACE(::testing::PrintToString(text) + ", reads of " + std::to_string(read_size));
      std::string expected;
      std::string expected_errors =
          captured_stderr([&] { expected = identifiers_among(render_tokens(text, read_size)); });
      std::string found;
      std::string errors = captured_stderr([&] { found = identifiers_by_line(text, read_size); });
      ASSERT_EQ(found, expected);
      ASSERT_EQ(errors, expected_errors);
    }
  }
}

TEST(ForEachIdentifier, RunsOnUntilALineThatMayOpenADirective) {
  // One call from the first line: the lines it passes, and the line that the reader gives next
  // (none at the end of the input) with its number.
  struct run_case {
    std::string title;
    std::string text;
    size_t read_size;  // 0: the whole text in one read
    std::string names;
    std::optional<std::string> next;
    int next_number;
  };
  std::vector<run_case> cases = {
      {"a directive after blanks", "a\nb\n\t #define c\nd\n", 0, "a@1 b@2", "\t #define c\n", 3},
      {"a line opening with a slash", "a\nb /* x */ c\n/ d\ne\n", 0, "a@1 b@2 c@2", "/ d\n", 3},
      {"a comment across lines", "a /* x\ny */ b\nc\n#x\n", 0, "a@1 b@2 c@3", "#x\n", 4},
      {"a literal across lines", "a \"x\ny\" b\nc\n#\n", 0, "a@1 b@2 c@3", "#\n", 4},
      // The reader knows that a line is the last when a read returns nothing, or at a Ctrl-Z.
      {"the last line lacks its newline", "a\nb c", 0, "a@1", "b c", 2},
      {"the input ends at a Ctrl-Z", "a\nb c\x1a", 0, "a@1 b@2 c@2", std::nullopt, 3},
      {"the read ends inside the next line", "a\n  bc\nd\n", 3, "a@1", "  bc\n", 2},
      {"the read ends on a newline", "ab\ncd\nef\n", 6, "ab@1 cd@2", "ef\n", 3},
  };
  // A line of names, then a line that opens, after blanks, with "#" or a slash: wherever the
  // newline and the blanks fall among the windows the loop classifies at once.
  for (const char* opener : {"#define z", "/ z"}) {
    for (size_t length = 1; length < 140; ++length) {
      for (size_t blanks = 0; blanks < 20; ++blanks) {
        std::string first, names;
        for (size_t i = 0; first.size() < length; ++i) {
          const std::string name = "n" + std::to_string(i);
          first += (first.empty() ? "" : " ") + name;
          names += (names.empty() ? "" : " ") + name + "@1";
        }
        std::string next = std::string(blanks, blanks % 2 == 0 ? ' ' : '\t') + opener + "\n";
        cases.push_back({"a line of " + std::to_string(first.size()) + " characters, then " +
                             std::to_string(blanks) + " blanks and " + opener,
                         first + "\n" + next + "w\n", 0, names, next, 2});
      }
    }
  }
  for (const run_case& test : cases) {
    SCOPED_TRACE(test.title);
    line_buffer.open_text(test.text, test.read_size == 0 ? test.text.size() : test.read_size);
    line_number = 0;
    const char* cursor = next_line();
    std::string names;
    for_each_identifier(cursor, [&](std::string_view name) {
      if (!names.empty()) names += ' ';
      names += std::string(name) + '@' + std::to_string(line_number);
    });
    EXPECT_EQ(names, test.names);
    const char* line = next_line();
    EXPECT_EQ(line_number, test.next_number);
    if (!test.next) {
      EXPECT_EQ(line, nullptr);
    } else {
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(std::string_view(line, line_buffer.line_end() - line), *test.next);
    }
  }
}

TEST(GetToken, LongLinesStayWhole) {
  // A name across what used to be a 254-character piece boundary, and a 100,000-character name.
  std::string straddling = std::string(250, ' ') + "abcdefghij\nnext\n";
  EXPECT_EQ(render_tokens(straddling, 64), "abcdefghij@1 next@2");
  std::string huge(100000, 'q');
  EXPECT_EQ(render_tokens(huge + " z\nw\n", 4096), huge + "@1 z@1 w@2");
  std::string digits = std::string(254, '1') + "\nx\n";
  EXPECT_EQ(render_tokens(digits), "0:" + std::string(254, '1') + "@1 x@2");
}

TEST(SkipToToken, PassesBlanksAndCommentsUpToTheNextToken) {
  struct blank_case {
    const char* text;
    int stops_at;  // offset of the cursor afterwards in the line; -1: no text
    std::string errors = "";
  };
  const blank_case cases[] = {
      {" x", 1},       {"\t \tx", 3},   {"x", 0},          {"/* c */x", 7},
      {"/**/", 4},     {"/ *x", 0},     {"/*/ x", -1, "unexpected EOF\n"},
      {" /* a */\t/* b */ y", 17},       {"/* c", -1, "unexpected EOF\n"},
      {"  ", 2},       {"/", 0},
  };
  for (const blank_case& test : cases) {
    SCOPED_TRACE(test.text);
    line_buffer.open_text(test.text, 3);
    const char* line = next_line();
    const char* cursor = line;
    std::string errors = testing::captured_stderr([&] { skip_to_token(cursor); });
    EXPECT_EQ(errors, test.errors);
    if (test.stops_at < 0) {
      EXPECT_EQ(cursor, nullptr);
    } else {
      EXPECT_EQ(cursor - line, test.stops_at);
    }
  }
}

TEST(LineNumber, SaturatesInsteadOfWrapping) {
  line_buffer.open_text("a\nb\nc\n", 6);
  line_number = 2147483646;
  std::string_view word;
  const char* cursor = next_line();
  EXPECT_EQ(line_number, 2147483647);
  ASSERT_EQ(get_token(cursor, word), kIdentifier);
  next_line();
  EXPECT_EQ(line_number, 2147483647);
  next_line();
  next_line();  // the end of input counts too, and still does not wrap
  EXPECT_EQ(line_number, 2147483647);
}

TEST(NextLine, EndsEachLineAtItsNewlineWhereverItFalls) {
  // The newline is searched for sixty-four bytes at a time: lines that end just before, on and
  // just after the edges of those blocks and of their sixteen-byte parts, after lines of all sorts
  // of lengths so that each starts at another offset.
  const size_t lengths[] = {1, 2, 15, 16, 17, 31, 33, 47, 48, 63, 64, 65, 1, 127, 128, 129, 300, 3};
  std::string text;
  for (size_t length : lengths) text += std::string(length - 1, 'x') + '\n';
  for (size_t read_size : {text.size(), size_t{100}, size_t{7}}) {
    SCOPED_TRACE("reads of " + std::to_string(read_size));
    line_buffer.open_text(text, read_size);
    for (size_t length : lengths) {
      const char* line = line_buffer.next_line();
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(static_cast<size_t>(line_buffer.line_end() - line), length);
      EXPECT_EQ(std::string_view(line, length - 1), std::string(length - 1, 'x'));
    }
    EXPECT_EQ(line_buffer.next_line(), nullptr);
  }
}

// Reads every line of the input on `fd` from its start; returns how many there were.
int count_lines(int fd) {
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  line_buffer.open_descriptor(fd);
  int lines = 0;
  while (line_buffer.next_line() != nullptr) ++lines;
  EXPECT_FALSE(line_buffer.failed());
  return lines;
}

struct late_pipe_reading {
  bool waited;
  int pipe_size;
};

// Reads a pipe whose second line is written only `delay` after the reader has taken the first,
// so that the read for it finds the pipe empty unless the reader was held up for longer.
late_pipe_reading read_pipe_written_late(std::chrono::milliseconds delay) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], "a\n", 2), 2);
  line_buffer.open_descriptor(fds[0]);
  const char* line = line_buffer.next_line();
  EXPECT_NE(line, nullptr);
  if (line != nullptr) {
    EXPECT_EQ(std::string_view(line, line_buffer.line_end()), "a\n");
  }
  std::thread writer([&] {
    std::this_thread::sleep_for(delay);
    EXPECT_EQ(::write(fds[1], "bc\n", 3), 3);
    ::close(fds[1]);
  });
  line = line_buffer.next_line();
  EXPECT_NE(line, nullptr);
  if (line != nullptr) {
    EXPECT_EQ(std::string_view(line, line_buffer.line_end()), "bc\n");
  }
  EXPECT_EQ(line_buffer.next_line(), nullptr);
  writer.join();
  const late_pipe_reading reading{line_buffer.waited(), ::fcntl(fds[0], F_GETPIPE_SZ)};
  ::close(fds[0]);
  return reading;
}

// The reading of a pipe written late, tried with longer delays until the read found it empty.
late_pipe_reading read_pipe_until_it_waits() {
  late_pipe_reading reading{};
  for (const int delay : {50, 250, 1000}) {
    reading = read_pipe_written_late(std::chrono::milliseconds(delay));
    if (reading.waited) break;
  }
  return reading;
}

TEST(NextLine, TellsWhetherAReadWaitedForItsBytes) {
  // A pipe whose bytes are all written waits for nothing, and reads as any descriptor.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "a\nbc\n", 5), 5);
  ::close(fds[1]);
  line_buffer.open_descriptor(fds[0]);
  const char* line = line_buffer.next_line();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string_view(line, line_buffer.line_end()), "a\n");
  line = line_buffer.next_line();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string_view(line, line_buffer.line_end()), "bc\n");
  EXPECT_EQ(line_buffer.next_line(), nullptr);
  EXPECT_FALSE(line_buffer.waited());
  ::close(fds[0]);

  // A pipe found empty: the read waits for its writer.
  EXPECT_TRUE(read_pipe_until_it_waits().waited);

  // A file of several reads, out of the kernel's cache: its reading waits for the disk, and
  // once read it is in the cache. The kernel starts reading an evicted page in before it
  // answers that the read would wait, and a loaded machine can finish that reading first (seen
  // in CI, three files in a row): the file is made again a few times, and if every one was in
  // the cache by the time it was asked for, the test says so and stops. That a read which
  // waits is told has been shown by the pipe above; the reads of a file take the same path.
  const std::string path = "cxr-uncached-" + std::to_string(::getpid());
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "name_" + std::to_string(i) + '\n';
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  bool waited = false;
  for (int attempt = 0; attempt < 5 && !waited; ++attempt) {
    const bool uncached = testing::write_uncached(path, text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::unlink(path.c_str());
    ASSERT_GE(fd, 0);
    if (uncached) {
      EXPECT_EQ(count_lines(fd), lines);
      waited = line_buffer.waited();
      if (waited) {
        EXPECT_EQ(count_lines(fd), lines);
        EXPECT_FALSE(line_buffer.waited());
      }
    }
    ::close(fd);
    if (!uncached) GTEST_SKIP() << "this file system keeps the file in memory";
  }
  if (!waited) GTEST_SKIP() << "each evicted file was back in the cache before it was read";
}

TEST(NextLine, WidensAPipeThatKeepsItWaiting) {
  // The read that finds the pipe empty asks it to hold 1 MiB, and its lines read as before.
  const late_pipe_reading reading = read_pipe_until_it_waits();
  ASSERT_TRUE(reading.waited);
  EXPECT_EQ(reading.pipe_size, 1 << 20);
}

TEST(NextLine, ReportsAnErrorThatASocketGivesOnce) {
  // A socket whose peer closed with bytes of ours unread reports the reset to one read only,
  // which must not be lost to the question whether bytes are at hand.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(::write(fds[0], "x", 1), 1);
  ::close(fds[1]);
  line_buffer.open_descriptor(fds[0]);
  EXPECT_EQ(line_buffer.next_line(), nullptr);
  EXPECT_TRUE(line_buffer.failed());
  EXPECT_EQ(line_buffer.error(), ECONNRESET);
  ::close(fds[0]);
}

TEST(NextLine, KeepsReportingTheEnd) {
  line_buffer.open_text("x", 1);
  EXPECT_NE(line_buffer.next_line(), nullptr);
  EXPECT_EQ(line_buffer.next_line(), nullptr);
  EXPECT_EQ(line_buffer.next_line(), nullptr);
  EXPECT_FALSE(line_buffer.failed());
}

}  // namespace
}  // namespace cxr
