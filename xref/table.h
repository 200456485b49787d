#ifndef CXR_XREF_TABLE_H_
#define CXR_XREF_TABLE_H_

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xref/chunked_array.h"
#include "xref/large_memory.h"
#include "xref/listing.h"

namespace cxr {

// Hashing and comparing names, shared by the table's inline and out-of-line parts.
namespace table_detail {

inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9u;
  h ^= h >> 29;
  return h;
}

inline std::uint64_t load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline std::uint32_t load32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// Copies the bytes of `name` to `to` with whole-word loads and stores, as hash_name reads them:
// most names take two overlapping copies of eight or sixteen bytes, and no byte outside the name
// is read or written.
inline void copy_name(char* to, std::string_view name) {
  const char* from = name.data();
  const std::size_t size = name.size();
  if (size >= 8 && size <= 16) {
    const std::uint64_t first = load64(from), last = load64(from + size - 8);
    std::memcpy(to, &first, 8);
    std::memcpy(to + size - 8, &last, 8);
  } else if (size > 16 && size <= 32) {
    char first[16], last[16];
    std::memcpy(first, from, 16);
    std::memcpy(last, from + size - 16, 16);
    std::memcpy(to, first, 16);
    std::memcpy(to + size - 16, last, 16);
  } else if (size >= 4 && size < 8) {
    const std::uint32_t first = load32(from), last = load32(from + size - 4);
    std::memcpy(to, &first, 4);
    std::memcpy(to + size - 4, &last, 4);
  } else if (size != 0) {
    std::memcpy(to, from, size);
  }
}

// The 128-bit product of `a` and `b`, its halves folded together.
inline std::uint64_t folded_product(std::uint64_t a, std::uint64_t b) {
  __extension__ using u128 = unsigned __int128;
  const u128 product = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline constexpr std::uint64_t kHashSeed = 0x9e3779b97f4a7c15u;
inline constexpr std::uint64_t kHashKey = 0xa0761d6478bd642fu;
inline constexpr std::uint64_t kHashKey2 = 0xe7037ed1a0b428dbu;

// Reads every byte once with whole-word loads: the last eight (or four) bytes are loaded as one
// word that may overlap the words before it, and a name of one to three bytes by three loads.
inline std::uint32_t hash_name(std::string_view name) {
  const char* p = name.data();
  const std::size_t size = name.size();
  std::uint64_t h = kHashSeed ^ size;
  if (size >= 8 && size <= 16) {
    // Most names: two words (overlapping below sixteen bytes) multiplied into 128 bits, whose
    // halves are folded together, one multiplication on the way to the slot. The words are
    // folded in as well, so that a word that zeroes the product does not give every name that
    // holds it one hash.
    const std::uint64_t first = load64(p);
    const std::uint64_t last = load64(p + size - 8);
    h = folded_product(first ^ kHashKey, last ^ h) ^ first ^ last;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  if (size > 16 && size <= 32) {
    // Two such products, of the first two and of the last two words (overlapping below
    // thirty-two bytes), each with its words folded in.
    const std::uint64_t w0 = load64(p), w1 = load64(p + 8);
    const std::uint64_t w2 = load64(p + size - 16), w3 = load64(p + size - 8);
    h = folded_product(w0 ^ kHashKey, w1 ^ h) ^ w0 ^ w1;
    h = mix(h) ^ folded_product(w2 ^ kHashKey2, w3 ^ kHashSeed) ^ w2 ^ w3;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) h = mix(h ^ load64(p + i)) * 0x94d049bb133111ebu;
    h ^= load64(p + size - 8);
  } else if (size >= 4) {
    h ^= std::uint64_t{load32(p)} << 32 | load32(p + size - 4);
  } else if (size > 0) {
    h ^= std::uint64_t{static_cast<unsigned char>(p[0])} << 16 |
         std::uint64_t{static_cast<unsigned char>(p[size / 2])} << 8 |
         static_cast<unsigned char>(p[size - 1]);
  }
  h = mix(h);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Whether `text` holds the bytes of `name`, compared as words like hash_name reads them.
inline bool same(const char* text, std::uint32_t length, std::string_view name) {
  const std::size_t size = name.size();
  if (length != size) return false;
  const char* p = name.data();
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (load64(text + i) != load64(p + i)) return false;
    }
    return load64(text + size - 8) == load64(p + size - 8);
  }
  if (size >= 4) return load32(text) == load32(p) && load32(text + size - 4) == load32(p + size - 4);
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] != p[i]) return false;
  }
  return true;
}

// The shared array of line numbers holds 16-bit units: a number from 0 to 65534 takes one; any
// other (up to 2147483647, or below 0) takes kLineEscape and then its low and high halves. Few
// inputs run past 65534 lines, so the array takes about half the memory of 32-bit numbers.
inline constexpr std::uint16_t kLineEscape = 0xFFFF;

inline std::uint32_t units_of(std::uint64_t value) { return value < kLineEscape ? 1 : 3; }
inline std::uint32_t line_units(std::int32_t line) {
  return units_of(static_cast<std::uint32_t>(line));
}

// Writes `value` in units as above into `units` (any array of 16-bit units) at `at`; returns
// the index after it.
template <typename Units>
std::size_t put_units(Units& units, std::size_t at, std::uint32_t value) {
  if (value < kLineEscape) {
    units[at] = static_cast<std::uint16_t>(value);
    return at + 1;
  }
  units[at] = kLineEscape;
  units[at + 1] = static_cast<std::uint16_t>(value);
  units[at + 2] = static_cast<std::uint16_t>(value >> 16);
  return at + 3;
}

// Reads a value written by put_units at `at` and moves `at` past it.
template <typename Units>
std::uint32_t get_units(const Units& units, std::size_t& at) {
  std::uint32_t value = units[at++];
  if (value == kLineEscape) {
    value = units[at] | std::uint32_t{units[at + 1]} << 16;
    at += 2;
  }
  return value;
}

}  // namespace table_detail

// The cross-reference table: every reference recorded (a name, the label of the input it stood
// in, a line number), listed once after the last input.
//
// Layout. The listing is all anyone sees of the table, so it is built for a whole source tree
// (tens of millions of references, millions of names) rather than as one search tree per name:
// - while an input is read, its names are found in a small hash table of that input's own,
//   which stays in the cache; a name used twice on one line of one input is recorded once;
// - when the input ends, each of its names is looked up once in the table of all names (an
//   open-addressing hash table whose lookups are issued ahead of use, so that their cache misses
//   overlap) and gets one file entry: its name in one array, its count of units and its line
//   numbers in another, contiguously, in the order recorded, most of them in 16 bits (see
//   kLineEscape);
// - each name is stored once, as a record that holds its length and group size beside its
//   characters, so that a lookup costs one cache miss past its slot; each label once, into a
//   store of its own; the current input's label is resolved once per input, not per reference;
// - names are put in name order by one sort at listing time (a radix sort on the first eight
//   folded bytes, each run of ties sorted on the next eight, name_compare for names equal when
//   folded);
// - then every entry is copied, with its line numbers, into one stream that holds each name's
//   entries together, in name order, and under a name in its labels' order: the entries are
//   taken input by input in the labels' order, each to its name's place in the stream. The
//   listing reads the stream from start to end; an input named twice yields two entries under
//   one label, side by side, which the listing joins into one row, so its numbers run through
//   both readings. An input of many names is recorded in parts (see kInputPart), which are
//   joined the same way. The entries' arrays are given back block by block as they are copied.
// No search tree exists, so sorted arguments (as a shell glob delivers them) cost nothing extra,
// and nothing recurses. What is stored lives until the program ends, but for the entries' arrays
// at listing time; a table is listed once.
class xref_table {
 public:
  xref_table();
  xref_table(const xref_table&) = delete;
  xref_table& operator=(const xref_table&) = delete;

  /// Starts recording references for the input named `label`.
  void begin_input(std::string_view label);
  /// Records `name` at `line` for the current input. Inline: it runs once per reference.
  [[gnu::always_inline]] void add_reference(std::string_view name, std::int32_t line);
  /// Ends the current input.
  void end_input();

  /// True when no name has been recorded.
  bool empty() const { return entries_.empty() && input_names_.empty(); }

  /// Writes the whole listing: every name in name order, under it one row per label. Every
  /// allocation is made before the first byte is written. The table is listed once.
  void write_listing(listing_writer& out);

 private:
  // A name's record: four bytes of length, four of group size (units of the listing's stream
  // that the name's entries take; at listing, where its group in the stream ends), then its
  // characters. Records start on four-byte bounds in blocks of the record store; a record's id
  // is its block's number times kRecordUnits plus its offset in four-byte units. Id 0 is never
  // a record, so an empty slot holds 0.
  static constexpr unsigned kRecordUnitBits = 19;  // 2 MiB blocks
  static constexpr std::size_t kRecordHeader = 8;
  char* record(std::uint32_t id) const {
    return record_blocks_[id >> kRecordUnitBits].get() +
           std::size_t{id & ((std::uint32_t{1} << kRecordUnitBits) - 1)} * 4;
  }
  std::string_view name_of(std::uint32_t id) const {
    const char* at = record(id);
    return {at + kRecordHeader, table_detail::load32(at)};
  }
  std::uint32_t& group_size(std::uint32_t id) const {
    return *reinterpret_cast<std::uint32_t*>(record(id) + 4);
  }

  // An entry (one name in one input) is its name's record in entries_ and, in lines_, the
  // number of units its lines take, then its lines, each written by table_detail::put_units.
  // An input's entries follow one another in both arrays.
  static std::uint64_t entry_units(std::uint64_t line_units) {
    return table_detail::units_of(line_units) + line_units;
  }
  // In the listing's stream an entry is its label, then what lines_ holds of it.
  static std::uint64_t stream_units(std::uint32_t label, std::uint64_t line_units) {
    return table_detail::units_of(label) + entry_units(line_units);
  }
  // The entries made at the end of one input.
  struct input_span {
    std::uint32_t label;
    std::uint32_t first_entry;
    std::uint32_t first_line;
  };
  struct slot {
    std::uint32_t hash;
    std::uint32_t index;  // the name's record; 0 for an empty slot
  };
  // A name of the current input, and what it has recorded there.
  struct input_name {
    std::uint32_t text;        // offset of its characters in input_text_
    std::uint32_t length;
    std::uint32_t hash;
    std::int32_t last_line;    // the line recorded last
    std::uint32_t slot;        // its slot in input_slots_
    // Units of lines_ its lines take, then the fill position of its run. 64 bits, so that the
    // count cannot wrap however many lines one input holds: a count past the table's 32-bit
    // indices then fails as "out of memory" when the input ends.
    std::uint64_t line_units;
  };

  // Puts `entry` into the first empty slot from its hash on, in an index of mask + 1 slots;
  // returns that slot.
  static std::size_t place(slot* slots, std::size_t mask, slot entry);
  std::uint32_t find_slot(std::string_view name, std::uint32_t hash) const;
  std::uint32_t new_record(std::string_view name);
  void append_line(std::uint32_t input_index, std::int32_t line);
  std::uint32_t new_input_name(std::string_view name, std::uint32_t hash, std::uint32_t slot);
  void grow_slots();
  void grow_input_slots();
  void grow_label_slots();
  void rank_labels();
  void fill_stream(large_array<std::uint16_t>& stream);
  std::size_t print_row(listing_writer& out, const large_array<std::uint16_t>& stream,
                        std::size_t at, std::size_t end);

  // All names.
  large_ptr<slot> slots_;
  std::size_t slot_mask_;
  chunked_array<std::uint32_t, 19> names_;  // every name's record, in the order met; given back
                                            // once the listing has them in its own order
  std::vector<large_ptr<char>> record_blocks_;
  std::size_t record_position_ = 0;  // in the last block, in bytes
  std::size_t record_room_ = 0;

  // Labels, apart from the names: the listing reads one per row, and a few megabytes of labels
  // in one place stay in the cache.
  std::deque<std::string> label_text_;  // every label, by its number
  std::vector<std::uint32_t> label_ranks_;  // each label's position in name order, when listing
  large_vector<char> row_heads_;  // every label's row head, one after another
  // Where each label's row head starts in row_heads_, and then where the last one ends: four
  // bytes a label, so that the listing's rows find them in the core's own cache.
  std::vector<std::uint32_t> head_starts_{0};
  // Every label by its hash: an open-addressing index, at most half full, whose slots hold a
  // label's number plus one.
  std::vector<slot> label_slots_;

  // Entries and their lines.
  chunked_array<std::uint32_t, 19> entries_;  // each entry's name; blocks of 2 MiB
  chunked_array<std::uint16_t, 20> lines_;    // each entry's lines, in units (see kLineEscape)
  std::vector<input_span> inputs_;  // every input that made entries, in the order read
  std::uint64_t stream_size_ = 0;   // units of the listing's stream

  // The input being read.
  std::uint32_t label_ = 0;
  large_vector<slot> input_slots_;
  std::size_t input_mask_;
  large_vector<input_name> input_names_;
  // The current input's names' characters, one after another: a buffer that only grows, written
  // by copy_name.
  std::unique_ptr<char[]> input_text_;
  std::size_t input_text_size_ = 0;
  std::size_t input_text_room_ = 0;
  large_vector<std::pair<std::uint32_t, std::int32_t>> input_lines_;
};

// Records a line for a name in the current input, dropping a repeat of the line recorded last.
inline void xref_table::append_line(std::uint32_t input_index, std::int32_t line) {
  input_name& known = input_names_[input_index];
  if (known.line_units != 0 && known.last_line == line) return;
  known.last_line = line;
  known.line_units += table_detail::line_units(line);
  input_lines_.emplace_back(input_index, line);
}

inline void xref_table::add_reference(std::string_view name, std::int32_t line) {
  const std::uint32_t hash = table_detail::hash_name(name);
  for (std::size_t i = hash & input_mask_;; i = (i + 1) & input_mask_) {
    const slot& candidate = input_slots_[i];
    if (candidate.index == 0) {
      append_line(new_input_name(name, hash, static_cast<std::uint32_t>(i)), line);
      return;
    }
    if (candidate.hash == hash) {
      const input_name& known = input_names_[candidate.index - 1];
      if (table_detail::same(input_text_.get() + known.text, known.length, name)) {
        append_line(candidate.index - 1, line);
        return;
      }
    }
  }
}

}  // namespace cxr

#endif  // CXR_XREF_TABLE_H_
