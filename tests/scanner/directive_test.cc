/*
 * Checks which names the directive code hands to its sink, with their line numbers and the error
 * output. Each case's text goes through a small file loop: a line that opens with a hash goes to
 * handle_directive, the identifiers of other lines are recorded with a mark, and both end up in
 * one string in reading order. The reader and line_number are shared between runs, so each run
 * sets them anew before it reads.
 */
#include "scanner/directive.h"

#include <gtest/gtest.h>

#include <string>

#include "scanner/scanner.h"
#include "tests/support/render.h"

namespace cxr {
namespace {

using testing::captured_stderr;

class recording_sink : public reference_sink {
 public:
  void record(std::string_view name, std::int32_t line) override {
    if (!names.empty()) names += ' ';
    names += std::string(name) + '@' + std::to_string(line);
  }
  std::string names;
};

// Runs directive lines as the file loop does and renders what they record, plus every ordinary
// identifier (marked with a leading "="), so that what a directive leaves unread shows.
std::string run_directives(std::string_view text) {
  line_buffer.open_text(text, text.size());
  // next_line counts up as it hands out a line, so the first one is number 1.
  line_number = 0;
  recording_sink sink;
  while (const char* cursor = next_line()) {
    std::string_view word;
    char kind = get_token(cursor, word);
    if (kind == '#') {
      handle_directive(cursor, sink);
      continue;
    }
    // The first token is already in hand, so it is tested before another is read. A comment or
    // literal can carry the cursor onto a later line, and line_number moves with it.
    for (; kind != kEndOfLine; kind = get_token(cursor, word)) {
      if (kind == kIdentifier) {
        std::string marked = "=";
        marked += word;
        sink.record(marked, line_number);
      }
    }
  }
  return sink.names;
}

struct directive_case {
  const char* title;
  // Not a plain pointer, because a text may hold a NUL; the count 14 in one case keeps the bytes
  // after it.
  std::string text;
  std::string recorded;
  std::string errors = "";
};

// The "#line" cases show the count's limits: after 2147483647 the next two lines both carry that
// number, as it stops there, while 2147483648 is reported and leaves the count alone, so b on the
// third line is b@3.
const directive_case kDirectiveCases[] = {
    // include
    {"quoted", "# include \"stdio.h\"\n", "stdio.h@1"},
    {"angle brackets", "#include <sys/types.h>\n", "sys/types.h@1"},
    {"no blank before the quote", "#include\"a.h\"\n#include<b.h>\n", "a.h@1 b.h@2"},
    {"bare operand takes spaces and comments", "#include HEADER /* c */\n", "HEADER /* c */@1"},
    {"a tab ends a bare operand", "#include\tA B\tC\n", "A B@1"},
    {"unclosed quote takes the rest", "#include \"abc\n", "abc@1"},
    {"unclosed bracket takes the rest", "#include <abc def\n", "abc def@1"},
    {"no operand", "#include\n#include   \t\n#include", ""},
    {"empty operands are empty names",
     "#include \"\"\n#include <>\n#include \"\n#include <\n", "@1 @2 @3 @4"},
    {"a bare operand that starts with a NUL is empty", std::string("#include \0x.h\n", 14), "@1"},
    {"operand ends at the last byte", "#include x.h", "x.h@1"},
    {"CR LF line", "#include <a.h>\r\n", "a.h@1"},

    // define
    {"replacement text is passed over", "#define MAX(a,b) ((a)+(b))\nz\n", "MAX@1 =z@2"},
    {"a keyword is recorded", "#define int long\n", "int@1"},
    {"comment running to the next line",
     "#define X /* a\nb */ w2\nw3\n", "X@1 =w3@3"},
    {"literal running to the next line", "#define S \"a\nb\" c\nd\n", "S@1 =d@3"},
    {"name after a comment over lines", "#define /*\n*/ Y 1\nq\n", "Y@2 =q@3"},
    {"no name", "#define\nn\n", "=n@2"},
    {"a number is no name", "#define 12 a\nb\n", "=b@2"},
    {"continuation lines are ordinary", "#define F(x) \\\n  g(x)\n", "F@1 =g@2 =x@2"},

    // ifdef, ifndef
    {"ifdef and ifndef", "#ifdef DEBUG\n#ifndef NDEBUG\n", "DEBUG@1 NDEBUG@2"},
    {"comment over lines around the name",
     "#ifdef X /* c\nw1 */ w2\nw3\n", "X@1 =w1@2 =w2@2 =w3@3"},
    {"comment before the name", "#ifdef /* c\n*/ Z tail\n", "Z@2"},
    {"ifdef of a number", "#ifdef 1\n", ""},

    // line
    {"renumbers the next line", "#line 100\na\nb\n", "=a@100 =b@101"},
    {"file name after the number is ignored", "#line 7 \"x.c\"\na\n", "=a@7"},
    {"leading digits only", "#line 12abc\na\n", "=a@12"},
    {"zero", "#line 0\na\n", "=a@0"},
    {"largest", "#line 2147483647\na\nb\n", "=a@2147483647 =b@2147483647"},
    {"too large", "a\n#line 2147483648\nb\n", "=a@1 =b@3", "#line 2147483648\n"},
    {"far too large", "#line 99999999999\nb\n", "=b@2", "#line 99999999999\n"},
    {"thousands of leading zeros", "#line " + std::string(5000, '0') + "7\nb\n", "=b@7"},
    {"thousands of digits", "#line " + std::string(5000, '1') + "\nb\n", "=b@2",
     "#line " + std::string(5000, '1') + "\n"},
    {"an identifier", "#line foo\n", "", "#line foo\n"},
    {"nothing", "#line\n", "", "#line \n"},
    {"punctuation", "#line +1\n", "", "#line \n"},
    {"end of input in a comment", "#line /* x", "", "unexpected EOF\n#line \n"},

    // what records nothing
    {"other directives", "#if A\n#elif B\n#else\n#endif\n#undef C\n#pragma D\n#error E\n", ""},
    {"a lone hash", "#\n", ""},
    {"hash and a number", "# 5 \"f.c\"\na\n", "=a@2"},
    {"names in other cases", "#INCLUDE <a.h>\n#Define X\n#IFDEF Y\n", ""},
    {"after leading blanks and a comment", "  /* c */ #define X\n", "X@1"},
    {"hash later on a line is ordinary", "x # define y\n", "=x@1 =define@1 =y@1"},
};

TEST(HandleDirective, RecordsWhatEachDirectiveCarries) {
  for (const directive_case& test : kDirectiveCases) {
    SCOPED_TRACE(test.title);
    std::string recorded;
    std::string errors = captured_stderr([&] { recorded = run_directives(test.text); });
    EXPECT_EQ(recorded, test.recorded);
    // Compares the whole error output, so a stray message fails a case whose names are right.
    EXPECT_EQ(errors, test.errors);
  }
}

TEST(CopyUntil, StopsAtTheSetOrNul) {
  stop_set stops{};
  stops[0] = true;
  stops[static_cast<unsigned char>('>')] = true;
  std::string_view word;
  const char text[] = "abc>def";
  copy_until(word, text, stops);
  EXPECT_EQ(word, "abc");
  // A copy that ran past the NUL would go on to the ">" and take z as well. The word still holds
  // "abc" here, so this also shows that it is replaced.
  const char with_nul[] = {'x', 'y', '\0', 'z', '>', '\0'};
  copy_until(word, with_nul, stops);
  EXPECT_EQ(word, "xy");
}

}  // namespace
}  // namespace cxr
