/*
 * Works out, from the same texts and labels, the listing and messages that the fuzz target expects
 * byte for byte. model_listing runs one scan per input, in order, over a shared map from name to
 * label to line numbers, then prints the map. A scan cuts its text into lines up front and takes
 * tokens from the current one; comments and literals can move it on to later lines. Both map
 * levels are ordered by model_compare, so printing needs no sort.
 */
#include "tests/fuzz/model.h"

#include <cstdint>
#include <limits>
#include <map>

namespace cxr::fuzz {
namespace {

constexpr std::int32_t kMaxLine = std::numeric_limits<std::int32_t>::max();

constexpr std::string_view kKeywords[] = {
    "auto",     "break",  "case",     "char",   "const",    "continue", "default",  "do",
    "double",   "else",   "enum",     "extern", "float",    "for",      "goto",     "if",
    "int",      "long",   "register", "return", "short",    "signed",   "sizeof",   "static",
    "struct",   "switch", "typedef",  "union",  "unsigned", "void",     "volatile", "while"};

// Case matters, and only run() asks: directives record their names unfiltered, so "#define int"
// lists int.
bool is_keyword(std::string_view word) {
  for (std::string_view keyword : kKeywords) {
    if (word == keyword) return true;
  }
  return false;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return is_letter(c) || c == '_'; }
bool is_name_body(char c) { return is_name_start(c) || is_digit(c); }
// Neither 'u' nor a sign belongs to a number, so 10UL reads as the number 10 and then the name UL,
// which is recorded.
bool is_number_body(char c) {
  char f = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return is_digit(f) || (f >= 'a' && f <= 'f') || f == 'x' || f == 'l' || f == '.';
}

// What a DOS text-mode read delivers, cut into lines: everything before the first Ctrl-Z, CR LF
// as LF, each line up to and including its LF (the last may lack one).
std::vector<std::string> read_lines(std::string_view raw) {
  raw = raw.substr(0, raw.find('\x1a'));
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // No line comes out empty, which lets skip_literal() read text_[0] right after next_line()
  // succeeds.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

struct name_order {
  bool operator()(const std::string& a, const std::string& b) const {
    return model_compare(a, b) < 0;
  }
};

// name -> label -> lines, each list without a number repeating the one added before it.
using table = std::map<std::string, std::map<std::string, std::vector<std::int32_t>, name_order>,
                       name_order>;

// One input, read line by line; `text` is the current line, `at` the position in it, and
// `has_text` false once the input ended inside a comment or literal.
class scan {
 public:
  scan(std::string_view raw, std::string_view label, table& names, std::string& messages)
      : lines_(read_lines(raw)), label_(label), names_(names), messages_(messages) {}

  void run() {
    while (next_line()) {
      std::string word;
      char kind = token(word);
      if (kind == '#') {
        // What directive() leaves unread is dropped by the next next_line(), so a comment opened
        // after "#ifdef A" is not followed and the line below is read as code.
        directive();
        continue;
      }
      for (; kind != '\n'; kind = token(word)) {
        if (kind == 'a' && !is_keyword(word)) record(word);
      }
    }
  }

 private:
  bool next_line() {
    if (line_ < kMaxLine) ++line_;
    if (next_ == lines_.size()) {
      has_text_ = false;
      return false;
    }
    text_ = lines_[next_++];
    at_ = 0;
    has_text_ = true;
    return true;
  }

  bool at_end() const { return !has_text_ || at_ == text_.size(); }

  void record(const std::string& name) {
    std::vector<std::int32_t>& lines = names_[name][std::string(label_)];
    if (lines.empty() || lines.back() != line_) lines.push_back(line_);
  }

  // On the slash of a slash-star pair. False when the input ends inside the comment.
  bool skip_comment() {
    at_ += 2;
    for (;;) {
      if (at_ == text_.size() || text_[at_] == '\0') {
        if (!next_line()) {
          messages_ += "unexpected EOF\n";
          return false;
        }
        continue;
      }
      if (text_[at_] == '*' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
        at_ += 2;
        return true;
      }
      ++at_;
    }
  }

  // On the opening quote.
  void skip_literal(char quote) {
    // The first pass steps over the opening quote. A backslash takes the next byte with it, so an
    // escaped quote does not close the literal. An unclosed literal runs on through later lines
    // and, unlike a comment, ends with the input without a message.
    for (;;) {
      if (text_[at_] == '\\' && at_ + 1 != text_.size()) ++at_;
      ++at_;
      if (at_ == text_.size() || text_[at_] == '\0') {
        if (!next_line()) return;
      }
      if (text_[at_] == quote) {
        ++at_;
        return;
      }
    }
  }

  // Returns 'a' for a name, '0' for a number, '\n' at the end of the line or input, and otherwise
  // the token's first byte; `word` is filled only for names and numbers.
  char token(std::string& word) {
    word.clear();
    while (!at_end()) {
      char c = text_[at_];
      if (c == ' ' || c == '\t') {
        ++at_;
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
        if (!skip_comment()) break;
      } else {
        break;
      }
    }
    if (at_end()) return '\n';
    const char c = text_[at_];
    if (is_name_start(c) || is_digit(c)) {
      bool name = is_name_start(c);
      size_t start = at_++;
      while (at_ < text_.size() && (name ? is_name_body(text_[at_]) : is_number_body(text_[at_]))) {
        ++at_;
      }
      word = text_.substr(start, at_ - start);
      return name ? 'a' : '0';
    }
    if (c == '"' || c == '\'') {
      skip_literal(c);
      return c;
    }
    ++at_;
    return c;
  }

  // Returns false when only blanks stand before the newline or the end of the text.
  bool include_operand(std::string& word) {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    word.clear();
    if (at_ == text_.size() || text_[at_] == '\n') return false;
    std::string_view stops = "\t\n";
    if (text_[at_] == '"' || text_[at_] == '<') {
      stops = text_[at_] == '"' ? "\"\n" : ">\n";
      ++at_;
    }
    while (at_ < text_.size() && text_[at_] != '\0' &&
           stops.find(text_[at_]) == std::string_view::npos) {
      word.push_back(text_[at_++]);
    }
    return true;
  }

  void directive() {
    std::string word;
    if (token(word) != 'a') return;
    if (word == "include") {
      if (include_operand(word)) record(word);
    } else if (word == "define") {
      // Only the macro's name is recorded, but the body still goes through token(), so a comment
      // opened there is followed to its end on a later line.
      char kind = token(word);
      if (kind == 'a') record(word);
      while (kind != '\n') kind = token(word);
    } else if (word == "ifdef" || word == "ifndef") {
      if (token(word) == 'a') record(word);
    } else if (word == "line") {
      if (token(word) == '0') {
        std::int64_t value = 0;
        // Stops at the first non-digit, so 0x10 gives 0, and once the value passes kMaxLine, so a
        // long word cannot overflow 64 bits.
        for (size_t i = 0; i < word.size() && is_digit(word[i]) && value <= kMaxLine; ++i) {
          value = value * 10 + (word[i] - '0');
        }
        if (value <= kMaxLine) {
          line_ = static_cast<std::int32_t>(value - 1);
          return;
        }
      }
      messages_ += "#line " + word + "\n";
    }
  }

  std::vector<std::string> lines_;
  std::string_view label_;
  table& names_;
  std::string& messages_;
  size_t next_ = 0;
  std::string text_;
  size_t at_ = 0;
  bool has_text_ = false;
  std::int32_t line_ = 0;
};

// Bytes from 0x80 up are negative and so sort before the 0 that stands for the end: 0xE9 counts as
// -23, which puts "a\xE9" before "a".
int signed_byte(std::string_view s, size_t i) {
  return i < s.size() ? static_cast<signed char>(s[i]) : 0;
}

int fold(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

// Case only breaks ties: "A.C" and "a.c" are equal in the first pass, and the second gives 65 - 97
// = -32, so "A.C" comes first.
int model_compare(std::string_view a, std::string_view b) {
  const size_t longest = std::max(a.size(), b.size());
  for (size_t i = 0; i < longest; ++i) {
    int difference = fold(signed_byte(a, i)) - fold(signed_byte(b, i));
    if (difference != 0) return difference;
  }
  for (size_t i = 0; i < longest; ++i) {
    int difference = signed_byte(a, i) - signed_byte(b, i);
    if (difference != 0) return difference;
  }
  return 0;
}

std::string model_listing(const std::vector<std::pair<std::string_view, std::string_view>>& inputs,
                          std::string& messages) {
  table names;
  messages.clear();
  for (const auto& [text, label] : inputs) scan(text, label, names, messages).run();

  std::string out;
  for (const auto& [name, files] : names) {
    out += "\n" + name + "\n";
    for (const auto& [label, lines] : files) {
      out += "    " + label;
      size_t column = 4 + label.size();
      for (; column < 18; ++column) out += ' ';
      for (std::int32_t line : lines) {
        // Column 0 means the last number closed its row. The indent waits for another number, so
        // no blank continuation row is left behind. From column 18, two-digit numbers take 5
        // columns each, and the eleventh ends the row at 73.
        if (column == 0) {
          out += std::string(18, ' ');
          column = 18;
        }
        std::string number = std::to_string(line);
        out += "   " + number;
        column += 3 + number.size();
        if (column > 72) {
          out += '\n';
          column = 0;
        }
      }
      // The column is 0 if the row was just closed, otherwise at least 22, since record() never
      // leaves a list empty; only an open row still needs its newline.
      if (column > 6) out += '\n';
    }
  }
  return out;
}

}  // namespace cxr::fuzz
