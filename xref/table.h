#ifndef CXR_XREF_TABLE_H_
#define CXR_XREF_TABLE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "xref/chunked_array.h"
#include "xref/large_memory.h"
#include "xref/listing.h"

namespace cxr {

// The cross-reference table: every reference recorded (a name, the label of the input it stood
// in, a line number), listed once after the last input.
//
// Layout. The listing is all anyone sees of the table, so it is built for a whole source tree
// (tens of millions of references, millions of names) rather than as one search tree per name:
// - while an input is read, its names are found in a small hash table of that input's own,
//   which stays in the cache; a name used twice on one line of one input is recorded once;
// - when the input ends, each of its names is looked up once in the table of all names (an
//   open-addressing hash table whose lookups are issued ahead of use, so that their cache misses
//   overlap) and gets one file entry; the entry's line numbers go into one shared array of
//   32-bit numbers, contiguously, in the order recorded;
// - each name's characters and each label are copied once, into an arena; the current input's
//   label is resolved once per input, not per reference;
// - names are put in name order by one sort at listing time (a radix sort on the first eight
//   folded bytes, name_compare where those tie), and each name's entries by their labels' order;
//   an input named twice yields two entries under one label, which the listing joins into one
//   row, so its numbers run through both readings.
// No search tree exists, so sorted arguments (as a shell glob delivers them) cost nothing extra,
// and nothing recurses. Everything stored lives until the program ends; a table is listed once.
class xref_table {
 public:
  xref_table();
  xref_table(const xref_table&) = delete;
  xref_table& operator=(const xref_table&) = delete;

  /// Starts recording references for the input named `label`.
  void begin_input(std::string_view label);
  /// Records `name` at `line` for the current input.
  void add_reference(std::string_view name, std::int32_t line);
  /// Ends the current input.
  void end_input();

  /// True when no name has been recorded.
  bool empty() const { return entries_.empty() && input_names_.empty(); }

  /// Writes the whole listing: every name in name order, under it one row per label. Every
  /// allocation is made before the first byte is written. The table is listed once.
  void write_listing(listing_writer& out);

 private:
  struct name_node {
    const char* text;
    std::uint32_t length;
    std::uint32_t entry_count;  // file entries made for the name; at listing, where its group ends
    std::string_view name() const { return {text, length}; }
  };
  struct file_entry {
    std::uint32_t name;
    std::uint32_t label;
    std::uint32_t first_line;  // its lines run up to the next entry's first_line
  };
  struct label_node {
    std::string_view text;
    std::string row_head;  // what opens the label's rows in the listing
    std::uint32_t rank;    // position in name order, set when listing
  };
  struct slot {
    std::uint32_t hash;
    std::uint32_t index;  // index of the name plus one; 0 for an empty slot
  };
  // A name of the current input, and what it has recorded there.
  struct input_name {
    std::uint32_t text;        // offset of its characters in input_text_
    std::uint32_t length;
    std::uint32_t hash;
    std::int32_t last_line;    // the line recorded last
    std::uint32_t line_count;  // lines recorded; then the fill position of its run of lines_
    std::uint32_t slot;        // its slot in input_slots_
  };

  std::uint32_t find_slot(std::string_view name, std::uint32_t hash) const;
  std::uint32_t new_node(std::string_view name);
  const char* save_string(std::string_view text);
  void append_line(std::uint32_t input_index, std::int32_t line);
  std::uint32_t new_input_name(std::string_view name, std::uint32_t hash, std::uint32_t slot);
  void grow_input_slots();
  void rank_labels();
  void print_file_entries(listing_writer& out, std::uint32_t* begin, std::uint32_t* end);

  // All names.
  large_ptr<slot> slots_;
  std::size_t slot_count_;
  std::size_t slot_mask_;
  chunked_array<name_node, 17> names_;
  std::vector<large_ptr<char>> arena_blocks_;
  char* arena_position_ = nullptr;
  std::size_t arena_room_ = 0;

  // Labels, apart from the names: the listing reads one per row, and a few megabytes of labels
  // in one place stay in the cache.
  std::deque<std::string> label_text_;
  std::vector<label_node> labels_;
  std::unordered_map<std::string_view, std::uint32_t> label_index_;

  // Entries and their lines.
  chunked_array<file_entry, 18> entries_;
  chunked_array<std::int32_t, 19> lines_;

  // The input being read.
  std::uint32_t label_ = 0;
  std::vector<slot> input_slots_;
  std::size_t input_mask_;
  std::vector<input_name> input_names_;
  std::vector<char> input_text_;
  std::vector<std::pair<std::uint32_t, std::int32_t>> input_lines_;
};

}  // namespace cxr

#endif  // CXR_XREF_TABLE_H_
