#ifndef CXR_XREF_TABLE_H_
#define CXR_XREF_TABLE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xref/chunked_array.h"
#include "xref/large_memory.h"
#include "xref/listing.h"
#include "xref/words.h"

namespace cxr {

// Hashing and comparing names, shared by the table's inline and out-of-line parts.
namespace table_detail {

inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9u;
  h ^= h >> 29;
  return h;
}

// The 128-bit product of `a` and `b`, its halves folded together.
inline std::uint64_t folded_product(std::uint64_t a, std::uint64_t b) {
  __extension__ using u128 = unsigned __int128;
  const u128 product = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The words that a table's hashes are drawn with. Each table draws its own at random, so that no
// input can be written to give many names one hash, or the same low bits of one: under words
// known in advance, a file of names chosen to share their slots' bits makes every lookup among
// them walk one run of slots, and the time grow with the square of their number (100,000 such
// names of eight bytes took 5.7 s where as many others take 0.02 s). No listing depends on them.
struct hash_key {
  std::uint64_t seed;    // where a hash starts, beside the name's size
  std::uint64_t first;   // mixed into the first word multiplied, or the only one
  std::uint64_t second;  // into the third word of a name of seventeen to thirty-two bytes
};

// Draws a key from the system's source of randomness, or else from the clock and the addresses
// the loader chose, which still differ from run to run.
hash_key random_hash_key();

// The hash of a name of at most eight bytes, from its bytes as one word (see short_word): one
// multiplication into 128 bits, whose halves are folded together with the word.
inline std::uint32_t hash_short(std::uint64_t word, std::size_t size, const hash_key& key) {
  const std::uint64_t h = folded_product(word ^ key.first, key.seed ^ size) ^ word;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Reads every byte once with whole-word loads: the last eight bytes of a longer name are loaded
// as one word that may overlap the words before it.
inline std::uint32_t hash_name(std::string_view name, const hash_key& key) {
  const char* p = name.data();
  const std::size_t size = name.size();
  if (size <= 8) return hash_short(short_word(p, size), size, key);
  std::uint64_t h = key.seed ^ size;
  if (size <= 16) {
    // Two words (overlapping below sixteen bytes) multiplied into 128 bits, whose halves are
    // folded together, one multiplication on the way to the slot. The words are folded in as
    // well, so that a word that zeroes the product does not give every name that holds it one
    // hash.
    const std::uint64_t first = load64(p);
    const std::uint64_t last = load64(p + size - 8);
    h = folded_product(first ^ key.first, last ^ h) ^ first ^ last;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  if (size <= 32) {
    // Two such products, of the first two and of the last two words (overlapping below
    // thirty-two bytes), each with its words folded in.
    const std::uint64_t w0 = load64(p), w1 = load64(p + 8);
    const std::uint64_t w2 = load64(p + size - 16), w3 = load64(p + size - 8);
    h = folded_product(w0 ^ key.first, w1 ^ h) ^ w0 ^ w1;
    h = mix(h) ^ folded_product(w2 ^ key.second, w3 ^ key.seed) ^ w2 ^ w3;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  // Longer names (generated register headers hold millions, of forty bytes and more) take one
  // such product per sixteen bytes, the last sixteen (overlapping the ones before) under a word
  // of the key of their own. What came before enters each product and is folded in after it as
  // well, so that a pair of words that zeroes the product loses nothing of it. The size is mixed
  // in before the first word: were it only XORed in beside that word, a name whose first byte
  // cancels a change of size would hash as the other, under every key, and eight names of 33 to
  // 40 bytes would share one hash.
  h = mix(h);
  for (std::size_t i = 0; i + 16 < size; i += 16) {
    const std::uint64_t w0 = load64(p + i), w1 = load64(p + i + 8);
    h ^= folded_product(w0 ^ key.first, w1 ^ h) ^ w0 ^ w1;
  }
  const std::uint64_t w0 = load64(p + size - 16), w1 = load64(p + size - 8);
  h ^= folded_product(w0 ^ key.second, w1 ^ h) ^ w0 ^ w1;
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

// The shared array of line numbers holds bytes. Each entry's lines are kept as differences, each
// line less the one before it (the first less 0), taken modulo 2^32 so that any two 32-bit lines
// have one, and written in base-128 digits, low digit first, seven bits a byte, the high bit set
// on every byte but the last. Lines run forward within an input, so most differences take one
// byte and nearly all others two: on a kernel tree the lines take two thirds of the memory of
// 16-bit numbers. A line that goes back (after a #line) takes five. Counts of bytes are written
// the same way.
inline std::uint32_t varint_size(std::uint64_t value) {
  std::uint32_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The difference that `line` is written as, after `before`.
inline std::uint32_t line_step(std::int32_t before, std::int32_t line) {
  return static_cast<std::uint32_t>(line) - static_cast<std::uint32_t>(before);
}

// Writes `value` as above into `bytes` (any array of bytes) at `at`; returns the index after it.
template <typename Bytes>
std::size_t put_varint(Bytes& bytes, std::size_t at, std::uint64_t value) {
  while (value >= 0x80) {
    bytes[at++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  bytes[at++] = static_cast<std::uint8_t>(value);
  return at;
}

// Reads a value written by put_varint at `at` and moves `at` past it.
template <typename Bytes>
std::uint64_t get_varint(const Bytes& bytes, std::size_t& at) {
  std::uint64_t value = bytes[at++];
  if (value < 0x80) return value;  // most values
  value &= 0x7F;
  for (unsigned shift = 7;; shift += 7) {
    const std::uint64_t byte = bytes[at++];
    value |= (byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// In the listing's stream each entry opens with its label's number: two bytes, low byte first,
// for a number below 0xFFFF; for any other, two bytes of 0xFF and then four. A source tree has
// tens of thousands of labels, used about evenly, so base-128 digits would take three bytes for
// most entries.
inline constexpr std::uint32_t kLabelEscape = 0xFFFF;

inline std::uint32_t label_size(std::uint32_t label) { return label < kLabelEscape ? 2 : 6; }

// The two bytes at `at` as one number, the first the low byte.
template <typename Bytes>
std::uint32_t get_pair(const Bytes& bytes, std::size_t at) {
  return bytes[at] | std::uint32_t{bytes[at + 1]} << 8;
}

// Writes `label` as above at `at`; returns the index after it.
template <typename Bytes>
std::size_t put_label(Bytes& bytes, std::size_t at, std::uint32_t label) {
  const bool short_form = label < kLabelEscape;
  const std::uint32_t low = short_form ? label : kLabelEscape;
  bytes[at] = static_cast<std::uint8_t>(low);
  bytes[at + 1] = static_cast<std::uint8_t>(low >> 8);
  if (short_form) return at + 2;
  for (unsigned i = 0; i < 4; ++i) bytes[at + 2 + i] = static_cast<std::uint8_t>(label >> (8 * i));
  return at + 6;
}

// Reads a label written by put_label at `at` and moves `at` past it.
template <typename Bytes>
std::uint32_t get_label(const Bytes& bytes, std::size_t& at) {
  std::uint32_t label = get_pair(bytes, at);
  at += 2;
  if (label == kLabelEscape) {
    label = get_pair(bytes, at) | get_pair(bytes, at + 2) << 16;
    at += 4;
  }
  return label;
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
//   overlap) and gets one file entry: its name in one array, its count of bytes and its line
//   numbers in another, contiguously, in the order recorded, each as its difference from the
//   one before, most of them in one byte (see varint_size);
// - each name is stored once, as a record that holds its length and group size beside its
//   characters, so that a lookup costs one cache miss past its slot; each label once, into a
//   store of its own; the current input's label is resolved once per input, not per reference;
// - names are put in name order by one sort at listing time (a radix sort on the first eight
//   folded bytes, each run of ties sorted on the next eight, and names equal when folded on by
//   their bytes as they are), found by walking the records, which lie one after another in their
//   blocks;
// - then every entry is copied, with its line numbers, into one stream that holds each name's
//   entries together, in name order, and under a name in its labels' order: the entries are
//   taken input by input in the labels' order, each to its name's place in the stream. The
//   listing reads the stream from start to end; an input named twice yields two entries under
//   one label, side by side, which the listing joins into one row, so its numbers run through
//   both readings. An input of many names is recorded in parts (see kInputPart), which are
//   joined the same way. The entries' arrays are given back block by block as they are copied;
// - last the listing reads the stream from start to end, and gives it back as it passes it,
//   with each name read in place from its record.
// No search tree exists, so sorted arguments (as a shell glob delivers them) cost nothing extra,
// and nothing recurses. What is stored lives until the program ends, but for what the listing
// gives back; a table is listed once.
class xref_table {
 public:
  /// A table whose hashes are drawn with a key of its own, at random (see hash_key).
  xref_table() : xref_table(table_detail::random_hash_key()) {}
  /// A table whose hashes are drawn with `key`.
  explicit xref_table(const table_detail::hash_key& key);
  xref_table(const xref_table&) = delete;
  xref_table& operator=(const xref_table&) = delete;

  /// Starts recording references for the input named `label`.
  void begin_input(std::string_view label);
  /// Records `name` at `line` for the current input; a name holds no NUL byte (none that the
  /// scanner finds does). Inline: it runs once per reference.
  [[gnu::always_inline]] void add_reference(std::string_view name, std::int32_t line);
  /// The same for a name of at most eight bytes, given also as one word (see short_word): the
  /// scanner has that word at hand from its test for keywords.
  [[gnu::always_inline]] void add_short_reference(std::string_view name, std::uint64_t word,
                                                  std::int32_t line);
  /// Ends the current input.
  void end_input();

  /// True when no name has been recorded.
  bool empty() const { return entries_.empty() && input_name_count_ == 0; }

  /// Writes the whole listing: every name in name order, under it one row per label. Every
  /// allocation is made before the first byte is written. The table is listed once.
  void write_listing(listing_writer& out);

 private:
  // A name's record: four bytes of length, four of group size (bytes of the listing's stream
  // that the name's entries take; at listing, where its group in the stream ends), then its
  // characters. Records start on four-byte bounds in blocks of the record store; a record's id
  // is its block's number shifted left by kRecordUnitBits, plus its offset in four-byte units.
  // Id 0 is never a record, so an empty slot holds 0.
  static constexpr unsigned kRecordUnitBits = 19;  // 2 MiB blocks
  static constexpr std::size_t kRecordHeader = 8;
  static constexpr std::size_t kFirstRecord = 4;  // where the first block's first record starts
  static std::size_t record_bytes(std::size_t length) {
    return (kRecordHeader + length + 3) & ~std::size_t{3};
  }
  char* record(std::uint32_t id) const {
    return record_blocks_[id >> kRecordUnitBits].memory.get() +
           std::size_t{id & ((std::uint32_t{1} << kRecordUnitBits) - 1)} * 4;
  }
  std::string_view name_of(std::uint32_t id) const {
    const char* at = record(id);
    return {at + kRecordHeader, load32(at)};
  }
  std::uint32_t& group_size(std::uint32_t id) const {
    return *reinterpret_cast<std::uint32_t*>(record(id) + 4);
  }

  // An entry (one name in one input) is its name's record in entries_ and, in lines_, the
  // number of bytes its lines take, then its lines, each written by table_detail::put_varint.
  // An input's entries follow one another in both arrays.
  static std::uint64_t entry_bytes(std::uint64_t line_bytes) {
    return table_detail::varint_size(line_bytes) + line_bytes;
  }
  // In the listing's stream an entry is its label, then what lines_ holds of it.
  static std::uint64_t stream_bytes(std::uint32_t label, std::uint64_t line_bytes) {
    return table_detail::label_size(label) + entry_bytes(line_bytes);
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
    std::int32_t last_line;    // the line recorded last (0 before the first)
    std::uint32_t slot;        // its slot in input_slots_
    // Bytes of lines_ its lines take, then the fill position of its run. 64 bits, so that the
    // count cannot wrap however many lines one input holds: a count past the table's 32-bit
    // indices then fails as "out of memory" when the input ends.
    std::uint64_t line_bytes;
  };

  // Puts `entry` into the first empty slot from its hash on, in an index of mask + 1 slots;
  // returns that slot.
  static std::size_t place(slot* slots, std::size_t mask, slot entry);
  // Records `name`, whose hash is `hash`, at `line`; `same(known)` tells whether a name of the
  // input is `name`.
  template <typename Same>
  [[gnu::always_inline]] void add_hashed(std::string_view name, std::uint32_t hash,
                                         std::int32_t line, Same same);
  [[gnu::always_inline]] std::uint32_t find_slot(std::string_view name, std::uint32_t hash) const;
  std::uint32_t new_record(std::string_view name);
  [[gnu::noinline]] void add_record_block(std::size_t size);
  void append_line(std::uint32_t input_index, std::int32_t line);
  std::uint32_t new_input_name(std::string_view name, std::uint32_t hash, std::uint32_t slot);
  [[gnu::noinline]] std::uint32_t new_input_name_slowly(std::string_view name, std::uint32_t hash,
                                                        std::uint32_t slot);
  std::uint32_t store_input_name(std::string_view name, std::uint32_t hash, std::uint32_t slot);
  void grow_slots();
  void grow_input_slots();
  void grow_input_text(std::size_t more);
  std::span<input_name> input_names() { return {input_names_.get(), input_name_count_}; }
  void grow_label_slots();
  void rank_labels();
  void fill_stream(large_array<std::uint8_t>& stream);
  [[gnu::always_inline]] std::size_t print_row(listing_writer& out,
                                               const large_array<std::uint8_t>& stream,
                                               std::size_t at, std::size_t end,
                                               std::size_t& ahead);
  [[gnu::always_inline]] std::size_t fetch_row_head(const std::uint8_t* bytes, std::size_t size,
                                                    std::size_t at) const;

  const table_detail::hash_key key_;  // what every hash of this table is drawn with

  // All names.
  large_ptr<slot> slots_;
  std::size_t slot_mask_;
  std::size_t name_count_ = 0;
  // A block of records, and where its records end (in bytes; new ones go there in the last).
  struct record_block {
    large_ptr<char> memory;
    std::size_t end;
  };
  std::vector<record_block> record_blocks_;
  std::size_t record_room_ = 0;  // in the last block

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
  chunked_array<std::uint8_t, 21> lines_;     // each entry's lines (see varint_size)
  std::vector<input_span> inputs_;  // every input that made entries, in the order read
  std::uint64_t stream_size_ = 0;   // bytes of the listing's stream

  // The input being read.
  std::uint32_t label_ = 0;
  large_vector<slot> input_slots_;
  std::size_t input_mask_;
  // A large input is recorded in parts of at most kInputPart names, each ended like an input of
  // its own under the same label, so that the input's index stays in the cache.
  static constexpr std::size_t kInputPart = std::size_t{1} << 13;
  std::unique_ptr<input_name[]> input_names_;  // kInputPart of them
  std::size_t input_name_count_ = 0;
  // The current input's names' characters, one after another: a buffer that only grows, written
  // by copy_bytes, with kTextSlack readable bytes past its room, so that a short name in it is
  // read as one word (see padded_word).
  static constexpr std::size_t kTextSlack = 8;
  std::unique_ptr<char[]> input_text_;
  std::size_t input_text_size_ = 0;
  std::size_t input_text_room_ = 0;
  large_vector<std::pair<std::uint32_t, std::int32_t>> input_lines_;
};

// Records a line for a name in the current input, dropping a repeat of the line recorded last.
inline void xref_table::append_line(std::uint32_t input_index, std::int32_t line) {
  input_name& known = input_names_[input_index];
  if (known.line_bytes != 0 && known.last_line == line) return;
  known.line_bytes += table_detail::varint_size(table_detail::line_step(known.last_line, line));
  known.last_line = line;
  input_lines_.emplace_back(input_index, line);
}

template <typename Same>
inline void xref_table::add_hashed(std::string_view name, std::uint32_t hash, std::int32_t line,
                                   Same same) {
  for (std::size_t i = hash & input_mask_;; i = (i + 1) & input_mask_) {
    const slot& candidate = input_slots_[i];
    if (candidate.index == 0) {
      append_line(new_input_name(name, hash, static_cast<std::uint32_t>(i)), line);
      return;
    }
    if (candidate.hash == hash && same(input_names_[candidate.index - 1])) {
      append_line(candidate.index - 1, line);
      return;
    }
  }
}

inline void xref_table::add_short_reference(std::string_view name, std::uint64_t word,
                                            std::int32_t line) {
  const std::size_t size = name.size();
  add_hashed(name, table_detail::hash_short(word, size, key_), line, [&](const input_name& known) {
    return known.length == size && padded_word(input_text_.get() + known.text, size) == word;
  });
}

inline void xref_table::add_reference(std::string_view name, std::int32_t line) {
  if (name.size() <= 8) {
    add_short_reference(name, short_word(name.data(), name.size()), line);
    return;
  }
  add_hashed(name, table_detail::hash_name(name, key_), line, [&](const input_name& known) {
    return table_detail::same(input_text_.get() + known.text, known.length, name);
  });
}

}  // namespace cxr

#endif  // CXR_XREF_TABLE_H_
