// Fuzz target: arbitrary bytes through the scanner, the directive handler, the table and the
// listing writer in one process, and properties of the listing that any input must keep.
//
// The fuzz input is a header byte and up to three texts separated by "@@@@". The header byte
// chooses how many texts are used, under which labels they are scanned (distinct labels, one
// text read twice under one label, every text under one label, labels of 20 and 14 characters)
// and the read size of a second reading. The texts are listed into fresh tables, each after
// the reader's buffer was filled with other bytes: once read whole and once read 1 to 16 bytes
// per read; and, where the texts allow, with every LF written as CR LF, and with an empty line
// put before each text. Then:
// - the first two listings, and the messages written while scanning, are byte-identical, and
//   so is the CR LF listing; the one with an empty line first differs only in that every
//   number is one higher;
// - the listing parses back into blocks: an empty line, the name, then rows of four spaces, the
//   label padded to 14 columns and numbers each after three spaces, continuation rows of 18
//   spaces; a row goes on past column 72 only with its last number, and only such a row is
//   followed by a continuation;
// - the listing and the messages are byte-identical to those of the plain second
//   implementation in model.cc;
// - names ascend strictly in name order, labels strictly inside each block, by the model's
//   order; name_compare agrees with it on neighbouring names and on the texts taken as names;
// - a name is a piece of one of the texts read under each of its labels (before any Ctrl-Z),
//   and never holds a newline or a NUL;
// - no line number repeats the one before it in its row; without a line directive in the
//   texts, the numbers lie between 1 and the number of lines of the texts read under that
//   label, and go down only where a second reading of the label begins;
// - the only messages are "unexpected EOF" (at most once per text read, and only for a text
//   that opens a comment) and "#line %s" with the word read.
// A violation is reported and aborts, so libFuzzer keeps the input.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "tests/fuzz/model.h"
#include "scanner/line_buffer.h"
#include "xref/listing.h"
#include "xref/name_compare.h"
#include "xref/table.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define CXR_FUZZ_HAS_SANITIZER 1
#endif
#endif

namespace {

constexpr std::string_view kSeparator = "@@@@";
constexpr char kCtrlZ = 0x1A;
constexpr std::int64_t kMaxLine = std::numeric_limits<std::int32_t>::max();

// Where violations are reported. libFuzzer's -close_fd_mask=2 sends descriptor 2 to /dev/null,
// and the target points descriptor 2 at a capture file while it scans, so the descriptor that
// was the error stream at start-up is kept for this.
int report_fd = STDERR_FILENO;

[[noreturn]] void violated(std::string_view what, std::string_view detail = {}) {
  std::string message = "listing property violated: ";
  message.append(what);
  if (!detail.empty()) {
    message.append(" [");
    // Control bytes shown as \xNN, so the report stays one readable line.
    for (char c : detail.substr(0, 200)) {
      auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F) {
        message.push_back(c);
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        message.append(escaped);
      }
    }
    message.append("]");
  }
  message.push_back('\n');
  if (::write(report_fd, message.data(), message.size()) < 0) {
    // Nowhere to say it; the abort still marks the input.
  }
  std::abort();
}

void check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) violated(what, detail);
}

// ---- the plan: which texts are read under which labels

struct scan {
  std::string_view text;
  std::string_view label;
};

struct plan {
  std::vector<scan> scans;
  size_t read_size = 1;  // bytes per read in the chunked reading
};

plan make_plan(const std::uint8_t* data, size_t size) {
  plan result;
  if (size == 0) return result;
  const unsigned header = data[0];
  const unsigned wanted = 1 + header % 3;
  const unsigned mode = header / 3 % 4;
  result.read_size = 1 + header / 12 % 16;

  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> texts;
  while (texts.size() + 1 < wanted) {
    size_t cut = rest.find(kSeparator);
    if (cut == std::string_view::npos) break;
    texts.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + kSeparator.size());
  }
  texts.push_back(rest);

  static constexpr std::string_view kLabels[4][3] = {
      {"a.c", "A.C", "b.c"},                            // distinct, two differing in case only
      {"a.c", "A.C", "<stdin>"},                        // the first text read twice
      {"a.c", "a.c", "a.c"},                            // every text under one label
      {"twenty_char_label.cc", "x", "fourteen_chars"},  // wide and exact label fields
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    result.scans.push_back({texts[i], kLabels[mode][i]});
    if (mode == 1 && i == 0) result.scans.push_back({texts[i], kLabels[mode][i]});
  }
  return result;
}

// ---- listing the plan, with the messages written meanwhile

struct listed {
  std::string listing;
  std::string messages;
  bool empty_table = true;
};

// Captures descriptor 2 into an in-memory file while it lives.
class captured_messages {
 public:
  explicit captured_messages(std::string* into) : into_(into) {
    static int capture = -1;
    if (capture < 0) capture = ::memfd_create("cxr-fuzz-messages", MFD_CLOEXEC);
    check(capture >= 0, "memfd_create failed");
    capture_ = capture;
    // The descriptor shares its offset with every duplicate, so both are reset.
    check(::ftruncate(capture_, 0) == 0 && ::lseek(capture_, 0, SEEK_SET) == 0,
          "emptying the capture file failed");
    saved_ = ::dup(STDERR_FILENO);
    check(saved_ >= 0 && ::dup2(capture_, STDERR_FILENO) == STDERR_FILENO, "dup2 failed");
  }
  ~captured_messages() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    off_t size = ::lseek(capture_, 0, SEEK_END);
    into_->resize(static_cast<size_t>(size > 0 ? size : 0));
    if (!into_->empty()) {
      check(::pread(capture_, into_->data(), into_->size(), 0) ==
                static_cast<ssize_t>(into_->size()),
            "reading the captured messages failed");
    }
  }
  captured_messages(const captured_messages&) = delete;
  captured_messages& operator=(const captured_messages&) = delete;

 private:
  std::string* into_;
  int capture_;
  int saved_;
};

// What the reader's buffer holds beyond the text it was given is what an earlier input left
// there. Each listing first reads a different filler, so that a scan that strays past the end
// of its text sees different bytes in the two listings and the listings differ.
void fill_reader(char filler) {
  static std::string text;
  text.assign(16 << 10, filler);
  cxr::line_buffer.open_text(text, text.size());
  while (cxr::line_buffer.next_line() != nullptr) {
  }
}

// Two fixed keys for the table's hash, so that a run replays exactly from its input, and the
// listings made under the one and the other show that no listing depends on the key.
constexpr cxr::table_detail::hash_key kKeyOne{0x243f6a8885a308d3u, 0x13198a2e03707344u,
                                              0xa4093822299f31d0u};
constexpr cxr::table_detail::hash_key kKeyOther{0x082efa98ec4e6c89u, 0x452821e638d01377u,
                                                0xbe5466cf34e90c6cu};

listed list_plan(const plan& p, bool chunked, char filler,
                 const cxr::table_detail::hash_key& key = kKeyOne) {
  fill_reader(filler);
  listed result;
  cxr::xref_table table(key);
  {
    captured_messages capture(&result.messages);
    for (const scan& s : p.scans) {
      cxr::read_status status;
      if (chunked) {
        cxr::line_buffer.open_text(s.text, p.read_size);
        status = cxr::scan_input(s.label, table);
      } else {
        status = cxr::scan_text(s.text, s.label, table);
      }
      check(status == cxr::read_status::ok, "reading from memory reported a failed read");
    }
  }
  result.empty_table = table.empty();
  cxr::listing_writer out(&result.listing);
  table.write_listing(out);
  check(out.finish(), "writing the listing to a string failed");
  return result;
}

// The plan with each text changed by `change`; the changed texts live in `storage`.
template <typename Change>
plan changed_plan(const plan& p, std::vector<std::string>& storage, Change change) {
  storage.clear();
  storage.reserve(p.scans.size());
  plan result = p;
  for (scan& s : result.scans) {
    storage.push_back(change(s.text));
    s.text = storage.back();
  }
  return result;
}

// ---- what each label's texts allow

// The text that the reader delivers: everything before the first Ctrl-Z.
std::string_view readable(std::string_view text) { return text.substr(0, text.find(kCtrlZ)); }

// The number of lines of a text: its newlines, plus a last line without one. CR LF counts as
// one newline, a lone CR as none, so counting LF bytes is exact.
std::int64_t line_count(std::string_view text) {
  text = readable(text);
  auto count = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++count;
  return count;
}

struct label_facts {
  std::string_view label;
  std::vector<std::string_view> texts;  // readable part of each text read under it
  int readings = 0;
  bool renumbered = false;  // some text holds "line", so a line directive may renumber
  std::int64_t lines = 0;   // most lines of any text read under it
};

std::vector<label_facts> facts_of(const plan& p) {
  std::vector<label_facts> facts;
  for (const scan& s : p.scans) {
    auto it = std::find_if(facts.begin(), facts.end(),
                           [&](const label_facts& f) { return f.label == s.label; });
    if (it == facts.end()) it = facts.insert(facts.end(), label_facts{s.label, {}, 0, false, 0});
    it->texts.push_back(readable(s.text));
    ++it->readings;
    // "line" cannot be made by the reader's translation (it only drops a CR before a LF), so
    // a directive that renumbers needs these four bytes in the text as stored.
    if (readable(s.text).find("line") != std::string_view::npos) it->renumbered = true;
    it->lines = std::max(it->lines, line_count(s.text));
  }
  return facts;
}

// ---- parsing the listing back

struct entry {
  std::string_view label;
  std::vector<std::int64_t> lines;
};

struct block {
  std::string_view name;
  std::vector<entry> entries;
};

constexpr size_t kLabelWidth = 14;
constexpr size_t kContinuationIndent = 18;
constexpr size_t kLastColumn = 72;
constexpr std::string_view kSpaces = "                  ";  // 18

// Parses "   N   N ..." from `row` at `column` into `lines`, checking the wrap rule: every number
// but the row's last leaves the column at most 72. Returns the column after the last number.
size_t parse_numbers(std::string_view row, size_t column, std::vector<std::int64_t>& lines) {
  check(column < row.size(), "a row without numbers", row);
  while (column < row.size()) {
    check(row.substr(column, 3) == "   ", "a number not preceded by three spaces", row);
    column += 3;
    size_t start = column;
    bool negative = column < row.size() && row[column] == '-';
    if (negative) ++column;
    size_t digits = column;
    while (column < row.size() && row[column] >= '0' && row[column] <= '9') ++column;
    check(column > digits, "a number without digits", row);
    check(column - digits <= 10, "a number longer than any 32-bit line number", row);
    check(row[digits] != '0' || column - digits == 1, "a number with a leading zero", row);
    check(!(negative && row[digits] == '0'), "a negative zero", row);
    std::int64_t value = 0;
    for (size_t i = digits; i < column; ++i) value = value * 10 + (row[i] - '0');
    if (negative) value = -value;
    check(value >= std::numeric_limits<std::int32_t>::min() && value <= kMaxLine,
          "a number outside 32 bits", row.substr(start));
    lines.push_back(value);
    check(column == row.size() || column <= kLastColumn,
          "a row goes on after a number that passed column 72", row);
  }
  return column;
}

std::vector<block> parse_listing(std::string_view listing, const std::vector<label_facts>& facts) {
  std::vector<block> blocks;
  if (listing.empty()) return blocks;
  check(listing.back() == '\n', "the listing does not end with a newline");

  std::vector<std::string_view> lines;
  for (size_t start = 0; start < listing.size();) {
    size_t end = listing.find('\n', start);
    lines.push_back(listing.substr(start, end - start));
    start = end + 1;
  }

  size_t at = 0;
  while (at < lines.size()) {
    check(lines[at].empty(), "a block does not open with an empty line", lines[at]);
    ++at;
    // The line after it is the name, whatever it holds: an include of "" lists an empty one.
    check(at < lines.size(), "a block without a name");
    block current{lines[at], {}};
    ++at;
    bool may_continue = false;  // the last row ended with a number past column 72
    while (at < lines.size() && !lines[at].empty()) {
      std::string_view row = lines[at];
      if (row.substr(0, kContinuationIndent) == kSpaces) {
        check(!current.entries.empty() && may_continue,
              "a continuation row after a row that did not pass column 72", row);
        size_t column = parse_numbers(row, kContinuationIndent, current.entries.back().lines);
        may_continue = column > kLastColumn;
      } else {
        check(row.substr(0, 4) == "    " && row.size() > 4 && row[4] != ' ',
              "a row that opens neither with a label nor with 18 spaces", row);
        const label_facts* found = nullptr;
        for (const label_facts& f : facts) {
          if (row.substr(4, f.label.size()) != f.label) continue;
          if (found == nullptr || f.label.size() > found->label.size()) found = &f;
        }
        check(found != nullptr, "a row under a label that no text was read under", row);
        size_t column = 4 + found->label.size();
        if (found->label.size() < kLabelWidth) {
          size_t pad = kLabelWidth - found->label.size();
          check(row.substr(column, pad) == kSpaces.substr(0, pad),
                "a label not padded to 14 columns", row);
          column += pad;
        }
        current.entries.push_back({found->label, {}});
        column = parse_numbers(row, column, current.entries.back().lines);
        may_continue = column > kLastColumn;
      }
      ++at;
    }
    check(!current.entries.empty(), "a name without rows", current.name);
    blocks.push_back(std::move(current));
  }
  return blocks;
}

// ---- the name order

int sign(int value) { return (value > 0) - (value < 0); }

void check_same_order(std::string_view a, std::string_view b) {
  if (a.find('\0') != std::string_view::npos || b.find('\0') != std::string_view::npos) return;
  int expected = sign(cxr::fuzz::model_compare(a, b));
  check(sign(cxr::name_compare(a, b)) == expected, "name_compare misorders a pair", a);
  check(sign(cxr::name_compare(b, a)) == -expected, "name_compare misorders a pair", b);
}

// ---- the properties

void check_messages(std::string_view messages, const plan& p) {
  size_t eof_count = 0;
  size_t comment_texts = 0;
  for (const scan& s : p.scans) {
    if (readable(s.text).find("/*") != std::string_view::npos) ++comment_texts;
  }
  bool any_line = false;
  for (const scan& s : p.scans) {
    if (readable(s.text).find("line") != std::string_view::npos) any_line = true;
  }
  while (!messages.empty()) {
    size_t end = messages.find('\n');
    check(end != std::string_view::npos, "a message without its newline", messages);
    std::string_view message = messages.substr(0, end);
    messages.remove_prefix(end + 1);
    if (message == "unexpected EOF") {
      ++eof_count;
      continue;
    }
    check(message.substr(0, 6) == "#line ", "a message that is neither of the scanner's", message);
    check(any_line, "a #line message without a line directive in the texts", message);
    for (char c : message.substr(6)) {
      bool word_byte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '.';
      check(word_byte, "a #line message whose word is no identifier or number", message);
    }
  }
  check(eof_count <= comment_texts,
        "more \"unexpected EOF\" messages than texts that open a comment");
}

void check_blocks(const std::vector<block>& blocks, const std::vector<label_facts>& facts) {
  for (size_t b = 0; b < blocks.size(); ++b) {
    const block& current = blocks[b];
    if (b > 0) {
      check(cxr::fuzz::model_compare(blocks[b - 1].name, current.name) < 0,
            "names out of order or repeated", current.name);
      check_same_order(blocks[b - 1].name, current.name);
    }
    check(current.name.find('\0') == std::string_view::npos, "a name holding a NUL",
          current.name);
    for (size_t e = 0; e < current.entries.size(); ++e) {
      const entry& row = current.entries[e];
      if (e > 0) {
        check(cxr::fuzz::model_compare(current.entries[e - 1].label, row.label) < 0,
              "labels out of order or repeated in a block", current.name);
      }
      const label_facts& f = *std::find_if(facts.begin(), facts.end(),
                                           [&](const label_facts& x) { return x.label == row.label; });
      bool in_a_text = std::any_of(f.texts.begin(), f.texts.end(), [&](std::string_view text) {
        return text.find(current.name) != std::string_view::npos;
      });
      check(in_a_text, "a name that no text read under its label holds", current.name);

      int descents = 0;
      for (size_t i = 0; i < row.lines.size(); ++i) {
        std::int64_t line = row.lines[i];
        if (f.renumbered) {
          check(line >= 0 && line <= kMaxLine, "a line number a line directive cannot make",
                current.name);
        } else {
          check(line >= 1 && line <= f.lines, "a line number outside the texts' lines",
                current.name);
        }
        if (i > 0) {
          check(line != row.lines[i - 1], "a line number repeated in a row", current.name);
          if (line < row.lines[i - 1]) ++descents;
        }
      }
      if (!f.renumbered) {
        check(descents < f.readings, "line numbers go down within one reading", current.name);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  report_fd = ::dup(STDERR_FILENO);
  if (report_fd < 0) report_fd = STDERR_FILENO;
#ifdef CXR_FUZZ_HAS_SANITIZER
  // Sanitizer reports must not land in the capture file either.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(report_fd)));
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const plan p = make_plan(data, size);
  const std::vector<label_facts> facts = facts_of(p);

  // The second listing reads a few bytes per read, so it also shows that read boundaries (a
  // CR LF split in two, a line in many pieces) change nothing, and hashes with the other key.
  const listed first = list_plan(p, false, 'a');
  const listed again = list_plan(p, true, '\n', kKeyOther);
  check(first.listing == again.listing, "the same texts listed twice differ");
  check(first.messages == again.messages, "the same texts listed twice give different messages");

  auto any_text_holds = [&](std::string_view piece) {
    return std::any_of(p.scans.begin(), p.scans.end(),
                       [&](const scan& s) { return s.text.find(piece) != std::string_view::npos; });
  };
  std::vector<std::string> storage;
  // Every LF written as CR LF, in texts that hold no CR: the reader makes them LF again, so
  // nothing changes, however the pairs fall across reads.
  if (!any_text_holds("\r")) {
    const plan dos = changed_plan(p, storage, [](std::string_view text) {
      std::string changed;
      for (char c : text) {
        if (c == '\n') changed.push_back('\r');
        changed.push_back(c);
      }
      return changed;
    });
    const listed dos_listed = list_plan(dos, true, '\r');
    check(dos_listed.listing == first.listing, "CR LF line ends change the listing");
    check(dos_listed.messages == first.messages, "CR LF line ends change the messages");
  }
  // An empty line put before each text, in texts without a line directive: every number goes
  // up by one and nothing else changes.
  if (!any_text_holds("line")) {
    const plan shifted = changed_plan(p, storage, [](std::string_view text) {
      return "\n" + std::string(text);
    });
    const listed shifted_listed = list_plan(shifted, false, '*');
    check(shifted_listed.messages == first.messages, "an empty first line changes the messages");
    std::vector<block> expected = parse_listing(first.listing, facts);
    for (block& b : expected) {
      for (entry& e : b.entries) {
        for (std::int64_t& line : e.lines) ++line;
      }
    }
    std::vector<block> got = parse_listing(shifted_listed.listing, facts);
    bool same = got.size() == expected.size();
    for (size_t b = 0; same && b < got.size(); ++b) {
      same = got[b].name == expected[b].name &&
             got[b].entries.size() == expected[b].entries.size();
      for (size_t e = 0; same && e < got[b].entries.size(); ++e) {
        same = got[b].entries[e].label == expected[b].entries[e].label &&
               got[b].entries[e].lines == expected[b].entries[e].lines;
      }
    }
    check(same, "an empty first line does more than add one to every number");
  }

  std::vector<std::pair<std::string_view, std::string_view>> inputs;
  for (const scan& s : p.scans) inputs.emplace_back(s.text, s.label);
  std::string model_messages;
  const std::string model = cxr::fuzz::model_listing(inputs, model_messages);
  if (first.listing != model) {
    size_t at = 0;
    while (at < first.listing.size() && at < model.size() && first.listing[at] == model[at]) ++at;
    size_t from = at < 60 ? 0 : at - 60;
    violated("the listing differs from the model's",
             "at byte " + std::to_string(at) + ": cxr " + first.listing.substr(from, 120) +
                 " | model " + model.substr(from, 120));
  }
  check(first.messages == model_messages, "the messages differ from the model's",
        first.messages + " | model " + model_messages);
  check(first.empty_table == first.listing.empty(),
        "the table's emptiness disagrees with its listing");

  // The texts themselves as names: name_compare on arbitrary bytes, not only on listed names.
  for (size_t i = 0; i + 1 < p.scans.size(); ++i) {
    check_same_order(p.scans[i].text, p.scans[i + 1].text);
  }
  check_messages(first.messages, p);
  check_blocks(parse_listing(first.listing, facts), facts);
  return 0;
}
