#include "xref/table.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/render.h"
#include "xref/name_compare.h"

namespace cxr {
namespace {

struct reference {
  std::string name;
  std::int32_t line;
};

struct reading {
  std::string label;
  std::vector<reference> references;
};

std::string listing_of(const std::vector<reading>& readings,
                       const table_detail::hash_key& key = table_detail::random_hash_key()) {
  xref_table table(key);
  for (const reading& each : readings) {
    table.begin_input(each.label);
    for (const reference& ref : each.references) table.add_reference(ref.name, ref.line);
    table.end_input();
  }
  std::string listing;
  listing_writer out(&listing);
  table.write_listing(out);
  EXPECT_TRUE(out.finish());
  return listing;
}

// Compares listings too large for gtest's diff of strings, which takes time and memory that
// grow with the product of their lengths: a mismatch shows the first line that differs.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0, line = 1;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
    if (actual[at++] == '\n') ++line;
  }
  auto line_at = [&](const std::string& text) {
    const std::size_t start = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    const std::size_t end = std::min(text.find('\n', from), text.size());
    return text.substr(from, std::min<std::size_t>(end - from, 200));
  };
  return ::testing::AssertionFailure()
         << "the texts differ first on line " << line << " (sizes " << actual.size() << " and "
         << expected.size() << ")\n  actual:   " << line_at(actual)
         << "\n  expected: " << line_at(expected);
}

// Whether one input that holds each of `names` (all different) once, the i-th on line i + 1,
// lists them in name order.
::testing::AssertionResult lists_in_name_order(const std::vector<std::string>& names) {
  reading each{"a.c", {}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    each.references.push_back({names[i], static_cast<std::int32_t>(i + 1)});
  }
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return name_compare(names[a], names[b]) < 0; });
  std::string expected;
  for (std::size_t i : order) expected += names[i] + ": a.c " + std::to_string(i + 1) + '\n';
  expected.pop_back();
  return same_text(testing::dump(listing_of({each})), expected);
}

std::vector<reference> name_on_lines(const std::string& name, std::int32_t first, std::int32_t last) {
  std::vector<reference> references;
  for (std::int32_t line = first; line <= last; ++line) references.push_back({name, line});
  return references;
}

TEST(Listing, WritesTheWorkedExamplesToTheCharacter) {
  EXPECT_EQ(listing_of({{"a.c", {{"main", 2}, {"main", 10}}}}),
            "\nmain\n    a.c              2   10\n");
  EXPECT_EQ(listing_of({{"prog.c", name_on_lines("x", 1, 30)}}),
            "\nx\n"
            "    prog.c           1   2   3   4   5   6   7   8   9   10   11   12   13\n"
            "                     14   15   16   17   18   19   20   21   22   23   24\n"
            "                     25   26   27   28   29   30\n");
}

struct listing_case {
  const char* title;
  std::vector<reading> readings;
  std::string listing;
};

const listing_case kListingCases[] = {
    {"nothing recorded", {{"a.c", {}}}, ""},
    {"a repeat on one line is dropped", {{"main.c", {{"f", 3}, {"f", 3}, {"f", 9}}}},
     "\nf\n    main.c           3   9\n"},
    {"a number that comes back is listed again", {{"m.c", {{"v", 5}, {"v", 6}, {"v", 5}}}},
     "\nv\n    m.c              5   6   5\n"},
    {"case twins are two names, upper first", {{"a.c", {{"count", 1}, {"Count", 2}}}},
     "\nCount\n    a.c              2\n\ncount\n    a.c              1\n"},
    {"labels a.c and A.C are two rows, A.C first",
     {{"a.c", {{"n", 1}}}, {"A.C", {{"n", 2}}}},
     "\nn\n    A.C              2\n    a.c              1\n"},
    {"a label of 20 characters is written whole",
     {{"abcdefghijklmnopq.c", {{"n", 1}}}, {"abcdefghijklmnopqr.c", {{"n", 7}}}},
     "\nn\n    abcdefghijklmnopq.c   1\n    abcdefghijklmnopqr.c   7\n"},
    {"two-digit numbers: eleven on the first row", {{"f.c", name_on_lines("k", 10, 21)}},
     "\nk\n    f.c              10   11   12   13   14   15   16   17   18   19   20\n"
     "                     21\n"},
    {"a row whose last number wraps ends there", {{"f.c", name_on_lines("k", 10, 20)}},
     "\nk\n    f.c              10   11   12   13   14   15   16   17   18   19   20\n"},
    {"an input read twice joins its numbers in one row",
     {{"a.c", {{"x", 1}, {"x", 4}}}, {"b.c", {{"x", 2}}}, {"a.c", {{"x", 1}, {"x", 4}}}},
     "\nx\n    a.c              1   4   1   4\n    b.c              2\n"},
    {"the joined row drops a repeat across the readings",
     {{"a.c", {{"x", 4}}}, {"a.c", {{"x", 4}}}, {"a.c", {{"x", 4}, {"x", 5}}}},
     "\nx\n    a.c              4   5\n"},
    {"large and negative numbers", {{"a.c", {{"w", 2147483647}, {"w", -1}}}},
     "\nw\n    a.c              2147483647   -1\n"},
    {"steps between lines of one, two, three and five bytes, forward and back",
     {{"a.c", {{"y", 127}, {"y", 128}, {"y", 255}, {"y", 16638}, {"y", 33022}, {"y", 33021},
               {"y", 2147483647}, {"y", 0}}}},
     "\ny\n    a.c              127   128   255   16638   33022   33021   2147483647\n"
     "                     0\n"},
    {"numbers on both sides of 65535, and a large repeat across readings",
     {{"a.c", {{"x", 65534}, {"x", 65535}, {"x", 70000}}},
      {"a.c", {{"x", 70000}, {"x", 65536}, {"x", 0}, {"x", 131071}}}},
     "\nx\n    a.c              65534   65535   70000   65536   0   131071\n"},
    {"numbers of every width about 10000 and 10^8, and inner zeros",
     {{"a.c", {{"q", 9999}, {"q", 10000}, {"q", 10001}, {"q", 100005}, {"q", 1000000},
               {"q", 99999999}, {"q", 100000000}, {"q", 120034}}}},
     "\nq\n    a.c              9999   10000   10001   100005   1000000   99999999   100000000\n"
     "                     120034\n"},
    {"labels with longer rows wrap by the running count",
     {{"a_label_of_24_chars_.cpp", name_on_lines("z", 100, 112)}},
     "\nz\n    a_label_of_24_chars_.cpp   100   101   102   103   104   105   106   107\n"
     "                     108   109   110   111   112\n"},
};

TEST(Listing, LaysOutRows) {
  for (const listing_case& test : kListingCases) {
    SCOPED_TRACE(test.title);
    EXPECT_EQ(listing_of(test.readings), test.listing);
  }
}

// The writer goes out in chunks of a fixed size and moves what passes a chunk to the front of
// its buffer; texts longer than the buffer go through it in pieces. Every way of writing, in
// random sizes, some far longer than a chunk, must come out once and in order, to a string and
// to a file.
TEST(Listing, WritesEveryPieceOnceWhereverTheChunksEnd) {
  // Writes the same random pieces each time; returns what they make.
  auto write_all = [](listing_writer& out) {
    std::mt19937 random(7);
    std::string all;
    for (int step = 0; step < 4000; ++step) {
      const unsigned kind = random() % 4;
      std::size_t size = random() % 300;
      if (random() % 200 == 0) size = 100000 + random() % 700000;
      std::string text(size, ' ');
      for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (step + i) % 26);
      if (kind == 0) {
        out.put_text(text);
      } else if (kind == 1) {
        const std::string padded = text + std::string(kPiece - 1, '#');  // readable past it
        out.put_text_in_pieces(std::string_view(padded.data(), text.size()));
      } else if (kind == 2) {
        text.resize(size % 65);
        char* at = out.reserve(text.size());
        std::memcpy(at, text.data(), text.size());
        out.commit(at + text.size());
      } else {
        text = "\n";
        out.put_newline();
      }
      all += text;
    }
    return all;
  };
  std::string listing;
  listing_writer to_string(&listing);
  const std::string expected = write_all(to_string);
  EXPECT_TRUE(to_string.finish());
  EXPECT_EQ(listing.size(), expected.size());
  EXPECT_TRUE(listing == expected);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  listing_writer to_file(fileno(file));
  write_all(to_file);
  EXPECT_TRUE(to_file.finish());
  std::string written(expected.size() + 1, '\0');
  std::rewind(file);
  written.resize(std::fread(written.data(), 1, written.size(), file));
  std::fclose(file);
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

// A listing that fits the writer's buffer leaves a pipe as it was made; one that outgrows it asks
// the pipe to hold 1 MiB. The reader gets every byte either way.
TEST(Listing, WidensAPipeOnceItOutgrowsItsBuffer) {
  for (const std::size_t size : {std::size_t{1000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int made = ::fcntl(fds[1], F_GETPIPE_SZ);
    std::string received;
    std::thread reader([&] {
      char piece[65536];
      ssize_t count;
      while ((count = ::read(fds[0], piece, sizeof piece)) > 0) received.append(piece, count);
    });
    listing_writer out(fds[1]);
    out.put_text(std::string(size, 'x'));
    EXPECT_TRUE(out.finish());
    const int held = ::fcntl(fds[1], F_GETPIPE_SZ);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, std::string(size, 'x'));
    EXPECT_EQ(held, size > 1000 ? 1 << 20 : made);
  }
}

// Random names (case twins, shared prefixes, sorted runs, bytes above 0x7F) go into the table
// and into a model; the listing must give the names in the model's order, each with its labels
// in order and its lines as recorded.
TEST(Table, ListsLikeASortedModel) {
  std::mt19937 random(12345);
  const std::string alphabet = "aAbBzZ_09\x80\xfe.";
  auto random_name = [&] {
    std::string name(1 + random() % 12, ' ');
    for (char& c : name) c = alphabet[random() % alphabet.size()];
    return name;
  };
  std::vector<std::string> pool;
  for (int i = 0; i < 400; ++i) pool.push_back(random_name());
  pool.push_back("CONFIG_SOMETHING_LONG_A");
  pool.push_back("CONFIG_SOMETHING_LONG_a");
  pool.push_back("config_something_long_");
  // Eight bytes of 0x80 after a shared first eight fold to a key of 0 at the second, as a name
  // that has ended does.
  for (const char* tail : {"", "a", "B", "\x80", "_x"}) {
    pool.push_back(std::string("SHARED_8") + std::string(8, '\x80') + tail);
  }
  pool.push_back("SHARED_8");
  pool.push_back("shared_8\x80");
  const std::vector<std::string> labels = {"a.c", "A.c", "b/x.c", "B/x.c", "_.c", "z.h"};

  auto less = [](const std::string& a, const std::string& b) { return name_compare(a, b) < 0; };
  std::map<std::string, std::map<std::string, std::vector<std::int32_t>, decltype(less)>,
           decltype(less)>
      model(less);
  std::vector<reading> readings;
  for (int input = 0; input < 40; ++input) {
    reading each{labels[random() % labels.size()], {}};
    for (std::int32_t line = 1; line < 60; ++line) {
      for (int k = static_cast<int>(random() % 4); k > 0; --k) {
        const std::string& name = pool[random() % pool.size()];
        each.references.push_back({name, line});
        auto [rows, inserted] = model.try_emplace(name, less);
        std::vector<std::int32_t>& lines = rows->second[each.label];
        if (lines.empty() || lines.back() != line) lines.push_back(line);
      }
    }
    readings.push_back(each);
  }

  std::string expected;
  for (const auto& [name, rows] : model) {
    expected += name + ':';
    bool first = true;
    for (const auto& [label, lines] : rows) {
      if (!first) expected += ';';
      first = false;
      expected += ' ' + label;
      for (std::int32_t line : lines) expected += ' ' + std::to_string(line);
    }
    expected += '\n';
  }
  expected.pop_back();
  EXPECT_EQ(testing::dump(listing_of(readings)), expected);
}

// The scanner hands a name of up to eight bytes over with its bytes as one word, loaded from its
// buffer, where more characters follow the name. Recorded so, and as a plain name, in one input
// and across inputs, each name must list once, with every line: the two ways must hash and
// compare it alike, and neither may take in the characters after it.
TEST(Table, RecordsAShortNameAsTheScannerGivesIt) {
  const std::string line_text = "abcdefghijklmnop";  // each name is followed by more letters
  std::vector<std::string> names;
  for (std::size_t size = 1; size <= 8; ++size) names.push_back(line_text.substr(0, size));
  names.push_back(line_text.substr(0, 9));  // nine bytes: past the short names' bound
  names.push_back("Abcdefgh");              // one byte off the eight-byte name

  xref_table table;
  table.begin_input("a.c");
  for (std::size_t size = 1; size <= 8; ++size) {
    table.add_short_reference({line_text.data(), size}, padded_word(line_text.data(), size), 1);
  }
  for (const std::string& name : names) table.add_reference(name, 2);
  table.end_input();
  table.begin_input("b.c");
  for (std::size_t size = 8; size >= 1; --size) {
    table.add_short_reference({line_text.data(), size}, padded_word(line_text.data(), size), 3);
  }
  table.end_input();
  std::string listing;
  listing_writer out(&listing);
  table.write_listing(out);
  ASSERT_TRUE(out.finish());

  std::string expected;
  for (std::size_t size = 1; size <= 8; ++size) {
    if (size == 8) expected += "Abcdefgh: a.c 2\n";
    expected += line_text.substr(0, size) + ": a.c 1 2; b.c 3\n";
  }
  expected += line_text.substr(0, 9) + ": a.c 2";
  EXPECT_EQ(testing::dump(listing), expected);
}

// Names are stored in blocks of a few megabytes, and a very long name in a block of its own:
// names of every size around those bounds, and enough of them to fill several blocks, must all
// come back whole and in order.
TEST(Table, StoresNamesOfEverySize) {
  std::vector<std::string> names;
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8},
                           std::size_t{9}, std::size_t{255}, (std::size_t{1} << 18) - 9,
                           (std::size_t{1} << 18) - 8, (std::size_t{1} << 18) + 1,
                           (std::size_t{3} << 20) + 5}) {
    for (char first : {'L', 'l'}) names.push_back(first + std::string(size - 1, 'x'));
  }
  // Every short size, with no two bytes of a name alike in a row, so that a name copied in words
  // that overlap at the wrong place comes out wrong.
  for (std::size_t size = 1; size <= 40; ++size) {
    std::string name;
    for (std::size_t i = 0; i < size; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789_"[(i * 5 + size) % 37];
    names.push_back(name);
  }
  for (long i = 0; i < 150'000; ++i) names.push_back("name_" + std::to_string(i * 7919 % 150'000));

  EXPECT_TRUE(lists_in_name_order(names));
}

// Names that share long prefixes, as a kernel's register headers hold them: a run of thousands
// that agree on their first eight folded bytes, and within it runs of every size that agree on
// sixteen, twenty-four and more, one of them itself thousands long, case twins that agree to
// their ends, and names whose later bytes are 0x80. Read in a shuffled order, they must list in
// name order.
TEST(Table, SortsNamesThatShareLongPrefixes) {
  std::vector<std::string> names;
  const std::vector<std::string> cases = {"REGISTER_", "register_", "Register_"};
  for (int i = 0; i < 1500; ++i) {
    names.push_back(cases[i % 3] + "COMMON_FIELD_" + std::to_string(i * 37 % 1500));
  }
  for (int block = 0; block < 40; ++block) {
    const std::string stem = "REGISTER_BLOCK_" + std::string(1, static_cast<char>('A' + block % 26)) +
                             std::to_string(block);
    for (int field = 0; field < block * 3; ++field) {
      names.push_back(stem + "_FIELD_" + std::to_string(field) + (field % 2 != 0 ? "_MASK" : ""));
    }
    names.push_back(stem);
    for (const char* tail : {"", "a", "_", "\x80"}) names.push_back(stem + std::string(8, '\x80') + tail);
  }
  for (const char* twin : {"REGISTER_COMMON_FIELD_X", "register_common_field_x", "Register_Common_Field_X"}) {
    names.push_back(twin);
  }
  std::mt19937 random(7);
  std::shuffle(names.begin(), names.end(), random);

  EXPECT_TRUE(lists_in_name_order(names));
}

// Runs longer than those a short sort settles (1,024 names) that agree on every folded byte: the
// case variants of one name, which differ from the first byte on and must be ordered by their
// first exact difference, and names that share a run of 0x80 bytes, whose key is that of no bytes
// at all.
TEST(Table, SortsLongRunsOfNamesEqualWhenFolded) {
  std::vector<std::string> names;
  for (const std::string word : {"abcdefghijkl", "abcdefghijklmnopq", "abcdefgh"}) {
    const std::size_t variants = std::size_t{1} << std::min<std::size_t>(word.size(), 12);
    for (std::size_t variant = 0; variant < variants; ++variant) {
      std::string name = word;
      for (std::size_t k = 0; k < name.size(); ++k) {
        if ((variant >> k & 1) != 0) name[k] = static_cast<char>(name[k] - 'a' + 'A');
      }
      names.push_back(name);
    }
  }
  const std::string high(8, '\x80');
  for (int i = 0; i < 2000; ++i) names.push_back("stem" + high + std::to_string(i));
  for (const std::string tail : {"", "\x80", "a", "A", "_"}) {
    names.push_back("stem" + high + tail);
    names.push_back("stem" + high + high + tail);
  }
  std::mt19937 random(11);
  std::shuffle(names.begin(), names.end(), random);

  EXPECT_TRUE(lists_in_name_order(names));
}

// Only A-Z fold to a-z. The bytes just outside either range, and those that differ from a letter
// only in their high bit (0xC1 is 'A' + 0x80, 0xE1 is 'a' + 0x80), keep their own place: "\xC1z"
// lists before "\xE1a", and "@" (just below 'A') before "a".
TEST(Table, FoldsOnlyTheLettersAToZ) {
  std::vector<std::string> names;
  for (const char first : {'@', 'A', 'Z', '[', '`', 'a', 'z', '{', '\x80', '\xC1', '\xDA', '\xE1',
                           '\xFA', '\xFF'}) {
    for (const char* tail : {"", "a", "z", "A"}) names.push_back(std::string(1, first) + tail);
  }
  std::mt19937 random(5);
  std::shuffle(names.begin(), names.end(), random);

  EXPECT_TRUE(lists_in_name_order(names));
}

// An include of "" records an empty name. As the table's first name, it needs no room for its
// characters, and its repeat is still compared with it; it lists as an empty line after the empty
// line that opens every name, after the names that open with 0x80-0xFF and before all others.
TEST(Table, ListsAnEmptyName) {
  EXPECT_EQ(listing_of({{"a.c", {{"", 1}, {"", 2}, {"x", 2}}}, {"b.c", {{"\x80", 3}, {"", 4}}}}),
            "\n\x80\n    b.c              3\n"
            "\n\n    a.c              1   2\n    b.c              4\n"
            "\nx\n    a.c              2\n");
}

// More inputs than a label's short form holds, read in the reverse of their labels' order, with
// enough entries (over 524,288) and bytes of lines (over 2,097,152) to fill several blocks of the
// table's arrays, which are given back while the listing still copies from later ones: the
// listing must still give every input's lines under its own label, in the labels' order.
TEST(Table, ListsManyInputsReadOutOfOrder) {
  constexpr int kInputs = 70'000;
  constexpr int kShared = 6;
  constexpr int kCommonLines = 40;
  auto label_of = [](int input) {
    std::string digits = std::to_string(input);
    return "f" + std::string(5 - digits.size(), '0') + digits + ".c";
  };
  std::vector<reading> readings;
  for (int input = kInputs - 1; input >= 0; --input) {
    reading each{label_of(input), name_on_lines("common", 1, kCommonLines)};
    for (int k = 0; k < kShared; ++k) each.references.push_back({"s" + std::to_string(k), 10 + k});
    each.references.push_back({"u" + label_of(input), 65'536 + input});
    readings.push_back(each);
  }

  std::string common_lines;
  for (int line = 1; line <= kCommonLines; ++line) common_lines += ' ' + std::to_string(line);
  std::string expected = "common:";
  for (int input = 0; input < kInputs; ++input) {
    expected += (input == 0 ? " " : "; ") + label_of(input) + common_lines;
  }
  for (int k = 0; k < kShared; ++k) {
    expected += "\ns" + std::to_string(k) + ':';
    for (int input = 0; input < kInputs; ++input) {
      expected += (input == 0 ? " " : "; ") + label_of(input) + ' ' + std::to_string(10 + k);
    }
  }
  for (int input = 0; input < kInputs; ++input) {
    const std::string label = label_of(input);
    expected += "\nu" + label + ": " + label + ' ' + std::to_string(65'536 + input);
  }
  EXPECT_TRUE(same_text(testing::dump(listing_of(readings)), expected));
}

// Names of eight to thirty-two bytes are hashed by multiplying words, each mixed with a word of
// the table's key first: a word that cancels the key's word zeroes the product. Names that share
// such a word (include operands may hold any bytes) must still get distinct hashes, or every
// lookup among them would probe the same run of slots.
TEST(HashName, SpreadsNamesThatShareAWordWhichZeroesTheProduct) {
  auto bytes_of = [](std::uint64_t word) {
    std::string text(8, '\0');
    std::memcpy(text.data(), &word, 8);
    return text;
  };
  const table_detail::hash_key key = table_detail::random_hash_key();
  // Three bytes and more beside the shared word tell 1,000 names apart.
  for (std::size_t size = 11; size <= 16; ++size) {
    SCOPED_TRACE("names of " + std::to_string(size) + " bytes");
    const std::string zeroing_first = bytes_of(key.first);
    const std::string zeroing_last = bytes_of(key.seed ^ size);
    std::set<std::uint32_t> first_shared, last_shared;
    for (int i = 0; i < 1000; ++i) {
      std::string varying(size - 8, 'a');
      for (int k = 0, rest = i; k < 3; ++k, rest /= 26) varying[k] = static_cast<char>('a' + rest % 26);
      first_shared.insert(table_detail::hash_name(zeroing_first + varying, key));
      last_shared.insert(table_detail::hash_name(varying + zeroing_last, key));
    }
    EXPECT_GT(first_shared.size(), 990u);
    EXPECT_GT(last_shared.size(), 990u);
  }
  // Seventeen to thirty-two bytes take two products, of the first two and of the last two words:
  // names whose first and last words zero both must still spread.
  for (std::size_t size = 19; size <= 32; ++size) {
    SCOPED_TRACE("names of " + std::to_string(size) + " bytes");
    const std::string zeroing_first = bytes_of(key.first);
    const std::string zeroing_last = bytes_of(key.seed);
    std::set<std::uint32_t> both_shared;
    for (int i = 0; i < 1000; ++i) {
      std::string varying(size - 16, 'a');
      for (int k = 0, rest = i; k < 3; ++k, rest /= 26) varying[k] = static_cast<char>('a' + rest % 26);
      both_shared.insert(table_detail::hash_name(zeroing_first + varying + zeroing_last, key));
    }
    EXPECT_GT(both_shared.size(), 990u);
  }
  // Longer names take one product per sixteen bytes, the last sixteen under a word of the key of
  // their own: a pair whose first word zeroes its product, in the middle or at the end, must
  // leave what came before it to tell the names apart.
  for (std::size_t size = 40; size <= 72; size += 8) {
    SCOPED_TRACE("names of " + std::to_string(size) + " bytes");
    std::set<std::uint32_t> middle_shared, last_shared;
    for (int i = 0; i < 1000; ++i) {
      std::string varying(16, 'a');
      for (int k = 0, rest = i; k < 3; ++k, rest /= 26) varying[k] = static_cast<char>('a' + rest % 26);
      const std::string middle = varying + bytes_of(key.first) + std::string(size - 24, 'c');
      middle_shared.insert(table_detail::hash_name(middle, key));
      const std::string last = varying + std::string(size - 32, 'c') + bytes_of(key.second) + "dddddddd";
      last_shared.insert(table_detail::hash_name(last, key));
    }
    EXPECT_GT(middle_shared.size(), 990u);
    EXPECT_GT(last_shared.size(), 990u);
  }
}

// A name of over thirty-two bytes whose first byte differs from another's by what their sizes
// differ by: eight such names of 33 to 40 bytes, and of every longer band, must not share a hash
// under any key.
TEST(HashName, SpreadsLongNamesWhoseFirstByteCancelsTheirSize) {
  const table_detail::hash_key key = table_detail::random_hash_key();
  const std::string middle = "abcdefghijklmnopqrstuvwx";
  for (std::size_t band = 33; band <= 129; band += 8) {
    SCOPED_TRACE("names of " + std::to_string(band) + " to " + std::to_string(band + 7) + " bytes");
    std::set<std::uint32_t> hashes;
    for (std::size_t size = band; size < band + 8; ++size) {
      std::string name(1, static_cast<char>(0x41 ^ band ^ size));
      name += middle + std::string(size - 1 - middle.size(), 'c');
      hashes.insert(table_detail::hash_name(name, key));
    }
    EXPECT_EQ(hashes.size(), 8u);
  }
}

// Each table draws its own key: one fixed in advance would let an input be written whose names
// all share their slots.
TEST(HashKey, IsDrawnAfreshForEachTable) {
  const table_detail::hash_key one = table_detail::random_hash_key();
  const table_detail::hash_key other = table_detail::random_hash_key();
  EXPECT_NE(one.seed, other.seed);
  EXPECT_NE(one.first, other.first);
  EXPECT_NE(one.second, other.second);
}

// Names that share their home slot under a table's key, the last slot of an index (so that their
// run of slots wraps round to the first), must list as under any other key: every lookup walks
// the run, and the input's index grows and places them again.
TEST(Table, ListsNamesThatShareTheirSlotAsUnderAnotherKey) {
  const table_detail::hash_key key{0x0123456789abcdefu, 0xfedcba9876543210u, 0x0f1e2d3c4b5a6978u};
  // The last slot of the input's index, of 1,024 slots at first and 2,048 once it has grown (it
  // is kept at most half full), and of the first index of all names, of 2^18 slots.
  constexpr std::uint32_t kInputLast = (std::uint32_t{1} << 11) - 1;
  constexpr std::uint32_t kAllLast = (std::uint32_t{1} << 18) - 1;
  static const char kBody[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
  std::vector<std::string> names;
  std::size_t last_in_both = 0, last_in_input = 0;
  char name[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
  int digits[8] = {};  // where each byte of the name is in kBody, counted up like a number
  while (last_in_both < 64 || last_in_input < 456) {
    const std::uint32_t hash = table_detail::hash_short(load64(name), 8, key);
    if ((hash & kAllLast) == kAllLast) {
      names.emplace_back(name, 8);
      ++last_in_both;
    } else if ((hash & kInputLast) == kInputLast && last_in_input < 456) {
      names.emplace_back(name, 8);
      ++last_in_input;
    }
    for (int i = 7; i > 0; --i) {
      digits[i] = (digits[i] + 1) % 63;
      name[i] = kBody[digits[i]];
      if (digits[i] != 0) break;
    }
  }
  // Each name in two inputs, the second of which reads them backwards, on lines of their own.
  std::vector<reading> readings{{"a.c", {}}, {"b.c", {}}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    readings[0].references.push_back({names[i], static_cast<std::int32_t>(i + 1)});
    readings[1].references.push_back({names[names.size() - 1 - i], static_cast<std::int32_t>(i + 1)});
  }
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return name_compare(names[a], names[b]) < 0; });
  std::string expected;
  for (std::size_t i : order) {
    expected += names[i] + ": a.c " + std::to_string(i + 1) + "; b.c " +
                std::to_string(names.size() - i) + '\n';
  }
  expected.pop_back();
  EXPECT_TRUE(same_text(testing::dump(listing_of(readings, key)), expected));
  EXPECT_TRUE(same_text(testing::dump(listing_of(readings)), expected));
}

// An input with many names is recorded in parts of a few thousand names: its listing must be
// that of one input. Here a name shared by every line is met again on the line where a part
// ends (the later part must not list that line twice), goes back to line 1 at the end, and the
// input is then read a second time.
TEST(Table, ListsALargeInputAsOne) {
  constexpr int kLines = 30'000;
  reading large{"big.c", {}};
  for (int line = 1; line <= kLines; ++line) {
    large.references.push_back({"common", line});
    large.references.push_back({"u" + std::to_string(line), line});
    large.references.push_back({"common", line});
  }
  large.references.push_back({"common", 1});
  const reading again{"big.c", {{"common", 1}, {"u1", 7}}};

  std::string common = "common: big.c";
  for (int line = 1; line <= kLines; ++line) common += ' ' + std::to_string(line);
  common += " 1";  // back to line 1; the second reading's line 1 repeats it and is dropped
  std::vector<std::string> rows;
  for (int line = 1; line <= kLines; ++line) {
    rows.push_back("u" + std::to_string(line) + ": big.c " + std::to_string(line) +
                   (line == 1 ? " 7" : ""));
  }
  std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
    return name_compare(a.substr(0, a.find(':')), b.substr(0, b.find(':'))) < 0;
  });
  std::string expected = common;
  for (const std::string& row : rows) expected += '\n' + row;
  EXPECT_TRUE(same_text(testing::dump(listing_of({large, again})), expected));
}

// Labels are found again by their hash in an index that grows with them: every one of thousands
// of labels, read a second time after all the others, must join its first reading's row.
TEST(Table, JoinsTheReadingsOfALabelAmongThousands) {
  constexpr int kLabels = 3'000;
  auto label_of = [](int input) { return "dir/file" + std::to_string(input) + ".c"; };
  std::vector<reading> readings;
  for (int pass = 0; pass < 2; ++pass) {
    for (int input = 0; input < kLabels; ++input) {
      readings.push_back({label_of(pass == 0 ? input : kLabels - 1 - input),
                          {{"n", 1 + pass}}});
    }
  }
  std::vector<std::string> labels;
  for (int input = 0; input < kLabels; ++input) labels.push_back(label_of(input));
  std::sort(labels.begin(), labels.end(),
            [](const std::string& a, const std::string& b) { return name_compare(a, b) < 0; });
  std::string expected = "n:";
  for (const std::string& label : labels) expected += (expected == "n:" ? " " : "; ") + label + " 1 2";
  EXPECT_TRUE(same_text(testing::dump(listing_of(readings)), expected));
}

}  // namespace
}  // namespace cxr
