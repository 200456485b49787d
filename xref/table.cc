#include "xref/table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <random>
#include <type_traits>

#include "xref/name_compare.h"

namespace cxr {
namespace {

constexpr std::size_t kInitialSlots = std::size_t{1} << 18;
constexpr std::size_t kInitialInputSlots = std::size_t{1} << 10;
constexpr std::size_t kInitialInputText = std::size_t{1} << 12;  // bytes of an input's names
constexpr std::size_t kInitialLabelSlots = std::size_t{1} << 10;
constexpr std::size_t kRecordBlock = std::size_t{2} << 20;
constexpr std::size_t kOwnBlock = kRecordBlock / 8;  // longer records get a block of their own
// Record ids have 32 bits, of which the low ones count four-byte units in a block.
constexpr std::size_t kMaxRecordBlocks = std::size_t{1} << 13;
// How many names or entries ahead of use their memory is fetched: enough to overlap a dozen
// cache misses.
constexpr std::size_t kAhead = 16;
// The lookups at the end of an input fetch their slots this far ahead, and their records half as
// far: each step waits on memory a few hundred cycles away.
constexpr std::size_t kLookupAhead = 32;
// The early fetches of the input names' slots are issued this many at once (see
// store_input_name).
constexpr std::size_t kFetchGroup = 8;
// How many entries ahead of the rows their row heads are fetched.
constexpr std::size_t kHeadsAhead = 8;
// Runs of equal keys at least this long are sorted on their next key by radix sort.
constexpr std::size_t kRadixRun = 1024;
// How many names the listing writes between two looks at what it can give back.
constexpr std::size_t kReleaseEvery = 1024;

constexpr std::uint32_t kMaxIndex = std::numeric_limits<std::uint32_t>::max() - 1;

// A piece of the line array, in one block, indexed as the whole array is: element i of the
// array is part[i - first].
template <typename T>
struct offset_view {
  T* part;
  std::size_t first;
  T& operator[](std::size_t i) const { return part[i - first]; }
};

// Calls `use` with elements [from, to) of the chunked array `array`, indexed as in the array:
// through a plain pointer when they lie inside one block, as an input's part of the line array
// nearly always does, else through the array itself.
template <typename Array, typename Use>
void with_range(Array& array, std::size_t from, std::size_t to, Use&& use) {
  if (auto* part = array.contiguous(from, to)) {
    use(offset_view<std::remove_reference_t<decltype(*part)>>{part, from});
  } else {
    use(array);
  }
}

void check_index(std::size_t value) {
  if (value > kMaxIndex) throw std::bad_alloc();  // past what 32-bit indices address
}

// Eight bytes of a name's sort key, from `offset` (a multiple of eight) on, as one number. The
// key orders as name_compare does: first the name's bytes case folded, then its end, then zeros
// up to a multiple of eight bytes; names that are equal so far are equal when folded, and so have
// one length, and then come the name's bytes as they are, which break the tie by the first byte
// that differs. A byte b maps to b ^ 0x80, which puts 0x80-0xFF (negative as signed bytes) below
// the end of the name (0x80) and ASCII above it. The bytes are folded all eight at once.
std::uint64_t order_key(std::string_view name, std::size_t offset) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  const std::size_t folded_end = (name.size() / 8 + 1) * 8;  // the folded bytes and the end
  const bool exact = offset >= folded_end;
  const std::size_t from = exact ? offset - folded_end : offset;
  const std::size_t left = from < name.size() ? name.size() - from : 0;
  const char* p = name.data() + from;
  // Byte i of the text in bits 8i to 8i+7.
  std::uint64_t bytes = left >= 8 ? little_word(p) : short_word(p, left);
  if (!exact) {
    // A-Z: below 0x80, at least 'A' and not above 'Z'; those get 0x20 added.
    std::uint64_t low7 = bytes & ~kHighBits;
    std::uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;
    std::uint64_t above_z = low7 + (0x80 - 'Z' - 1) * kOnes;
    std::uint64_t upper = at_least_a & ~above_z & ~bytes & kHighBits;
    bytes |= upper >> 2;
  }
  std::uint64_t mapped = bytes ^ kHighBits;
  if (left < 8) {
    mapped &= (std::uint64_t{1} << (8 * left)) - 1;
    if (!exact) mapped |= std::uint64_t{0x80} << (8 * left);
  }
  return __builtin_bswap64(mapped);  // the first byte decides first
}

// A name's place in the sort: its key (eight bytes of it, see order_key) and its record. Twelve
// bytes, since two arrays of them exist while the names are sorted: packed, so the key is read
// as one word wherever it lies.
struct [[gnu::packed]] sort_item {
  std::uint64_t key_;
  std::uint32_t name;  // its record
  std::uint64_t key() const { return key_; }
  void set_key(std::uint64_t key) { key_ = key; }
};
static_assert(sizeof(sort_item) == 12);

// A stable least-significant-digit radix sort of items[0, count) on the key, eleven bits at a
// time, with scratch[0, count) as room; a digit that is the same in every key costs no pass.
// The sorted items end in `items`.
void radix_sort(sort_item* items, sort_item* scratch, std::size_t count) {
  constexpr unsigned kBits = 11;
  constexpr unsigned kDigits = (64 + kBits - 1) / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::array<std::size_t, kBuckets>> counts(kDigits);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t key = items[i].key();
    for (unsigned digit = 0; digit < kDigits; ++digit) {
      ++counts[digit][(key >> (kBits * digit)) & (kBuckets - 1)];
    }
  }
  sort_item* from = items;
  sort_item* to = scratch;
  for (unsigned digit = 0; digit < kDigits; ++digit) {
    std::array<std::size_t, kBuckets>& bucket_of = counts[digit];
    if (std::find(bucket_of.begin(), bucket_of.end(), count) != bucket_of.end()) continue;
    std::size_t position = 0;
    for (std::size_t& bucket : bucket_of) position += std::exchange(bucket, position);
    for (std::size_t i = 0; i < count; ++i) {
      to[bucket_of[(from[i].key() >> (kBits * digit)) & (kBuckets - 1)]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != items) std::memcpy(items, from, count * sizeof(sort_item));
}

}  // namespace

table_detail::hash_key table_detail::random_hash_key() {
  try {
    std::random_device source;
    auto draw = [&source] { return std::uint64_t{source()} << 32 | source(); };
    return {draw(), draw(), draw()};
  } catch (const std::exception&) {
    // No source of randomness could be opened: the clock's count, and the addresses at which the
    // loader put the stack and this code, still vary from run to run.
    const int on_stack = 0;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint64_t seed = mix(now ^ reinterpret_cast<std::uintptr_t>(&on_stack));
    const std::uint64_t code = reinterpret_cast<std::uintptr_t>(&random_hash_key);
    return {seed, mix(seed ^ code), mix(seed + code)};
  }
}

xref_table::xref_table(const table_detail::hash_key& key)
    : key_(key),
      slots_(make_large<slot>(kInitialSlots)),
      slot_mask_(kInitialSlots - 1),
      label_slots_(kInitialLabelSlots),
      input_slots_(kInitialInputSlots),
      input_mask_(kInitialInputSlots - 1),
      input_names_(std::make_unique_for_overwrite<input_name[]>(kInputPart)),
      // Made before the first name, so that even an empty name (an include of "") is read
      // from the buffer's readable bytes: it asks for no room, and so grows nothing.
      input_text_(std::make_unique<char[]>(kInitialInputText + kTextSlack)),
      input_text_room_(kInitialInputText) {
  // The first record starts four bytes in, since id 0 marks an empty slot.
  record_blocks_.push_back({make_large<char>(kRecordBlock), kFirstRecord});
  record_room_ = kRecordBlock - kFirstRecord;
}

void xref_table::begin_input(std::string_view label) {
  const std::uint32_t hash = table_detail::hash_name(label, key_);
  const std::size_t mask = label_slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; label_slots_[i].index != 0; i = (i + 1) & mask) {
    const std::uint32_t number = label_slots_[i].index - 1;
    if (label_slots_[i].hash == hash && label_text_[number] == label) {
      label_ = number;
      return;
    }
  }
  check_index(label_ranks_.size() + 1);
  const auto number = static_cast<std::uint32_t>(label_ranks_.size());
  std::string_view copy = label_text_.emplace_back(label);
  std::string head = file_row::head(copy);
  check_index(row_heads_.size() + head.size());
  label_ranks_.push_back(0);
  row_heads_.insert(row_heads_.end(), head.begin(), head.end());
  head_starts_.push_back(static_cast<std::uint32_t>(row_heads_.size()));
  label_slots_[i] = {hash, number + 1};
  if (label_ranks_.size() * 2 > label_slots_.size()) grow_label_slots();
  label_ = number;
}

void xref_table::grow_label_slots() {
  std::vector<slot> grown(label_slots_.size() * 2);
  for (const slot& each : label_slots_) {
    if (each.index != 0) place(grown.data(), grown.size() - 1, each);
  }
  label_slots_.swap(grown);
}

std::size_t xref_table::place(slot* slots, std::size_t mask, slot entry) {
  std::size_t i = entry.hash & mask;
  while (slots[i].index != 0) i = (i + 1) & mask;
  slots[i] = entry;
  return i;
}

std::uint32_t xref_table::new_input_name(std::string_view name, std::uint32_t hash,
                                         std::uint32_t slot_index) {
  // The rare work (ending a part, growing the text or the index) is out of line, reached by a
  // jump, so that the common path has no call and saves no registers.
  if (input_name_count_ == kInputPart || input_text_room_ - input_text_size_ < name.size() ||
      (input_name_count_ + 1) * 2 > input_mask_ + 1) [[unlikely]] {
    return new_input_name_slowly(name, hash, slot_index);
  }
  return store_input_name(name, hash, slot_index);
}

std::uint32_t xref_table::new_input_name_slowly(std::string_view name, std::uint32_t hash,
                                                std::uint32_t slot_index) {
  // A part that holds kInputPart names ends here. The listing joins the parts' rows as it joins
  // two readings of one input, and drops a line that repeats the last of the part before, as the
  // input's own index would have. The next part keeps the index as large as this one grew (its
  // slots are empty again): it would only grow to that size once more, placing its names anew at
  // every doubling.
  if (input_name_count_ == kInputPart) {
    const std::size_t mask = input_mask_;
    end_input();
    input_mask_ = mask;
    slot_index = static_cast<std::uint32_t>(hash & input_mask_);
  }
  if (input_text_room_ - input_text_size_ < name.size()) grow_input_text(name.size());
  // Keep the load at most 1/2 so that probes stay short; the name then goes to the first empty
  // slot from its hash in the grown index.
  if ((input_name_count_ + 1) * 2 > input_mask_ + 1) {
    grow_input_slots();
    slot_index = static_cast<std::uint32_t>(hash & input_mask_);
    while (input_slots_[slot_index].index != 0) {
      slot_index = static_cast<std::uint32_t>((slot_index + 1) & input_mask_);
    }
  }
  return store_input_name(name, hash, slot_index);
}

// Adds a name to the input, with room for it already made.
inline std::uint32_t xref_table::store_input_name(std::string_view name, std::uint32_t hash,
                                                  std::uint32_t slot_index) {
  const auto index = static_cast<std::uint32_t>(input_name_count_++);
  input_names_[index] = {static_cast<std::uint32_t>(input_text_size_),
                         static_cast<std::uint32_t>(name.size()), hash, 0, slot_index, 0};
  copy_bytes(input_text_.get() + input_text_size_, name);
  input_text_size_ += name.size();
  input_slots_[slot_index] = {hash, index + 1};
  // The names' slots among all names are looked up when the input ends; fetched now, they arrive
  // while the scanner reads on. A fetch into an index that large holds up the work after it until
  // its page's address is found, and the fetches of a group wait together: they go out
  // kFetchGroup at a time, the last names of an input being fetched by the lookups' own
  // look-ahead.
  if (index % kFetchGroup == kFetchGroup - 1) {
    for (std::size_t k = index + 1 - kFetchGroup; k <= index; ++k) {
      __builtin_prefetch(&slots_[input_names_[k].hash & slot_mask_]);
    }
  }
  return index;
}

// Makes room for `more` bytes in the input's text. The room never passes what 32-bit offsets
// address, so that the text, which fills it without further checks, cannot either.
void xref_table::grow_input_text(std::size_t more) {
  check_index(input_text_size_ + more);
  const std::size_t room =
      std::min<std::size_t>(std::max(2 * input_text_room_, input_text_size_ + more), kMaxIndex);
  auto grown = std::make_unique<char[]>(room + kTextSlack);  // zeroed: see padded_word
  if (input_text_size_ != 0) std::memcpy(grown.get(), input_text_.get(), input_text_size_);
  input_text_ = std::move(grown);
  input_text_room_ = room;
}

// Doubles the part of input_slots_ in use. Slots past that part are always empty: the memory a
// large input grew is kept for the next large input instead of being mapped afresh each time.
void xref_table::grow_input_slots() {
  const std::size_t count = (input_mask_ + 1) * 2;
  if (input_slots_.size() < count) input_slots_.resize(count);
  std::fill_n(input_slots_.begin(), input_mask_ + 1, slot{0, 0});
  input_mask_ = count - 1;
  for (std::uint32_t index = 0; index < input_name_count_; ++index) {
    input_name& known = input_names_[index];
    known.slot = static_cast<std::uint32_t>(
        place(input_slots_.data(), input_mask_, {known.hash, index + 1}));
  }
}

void xref_table::grow_slots() {
  const std::size_t old_count = slot_mask_ + 1;
  const std::size_t count = old_count * 2;
  large_ptr<slot> grown = make_large<slot>(count);
  // Placing a name reads its slot before writing it: populated first, each fresh page of the
  // index is mapped once, not twice (on a whole kernel tree, a fifth fewer page faults).
  populate_large(grown.get(), count * sizeof(slot));
  const std::size_t mask = count - 1;
  for (std::size_t old = 0; old <= slot_mask_; ++old) {
    if (slots_[old].index != 0) place(grown.get(), mask, slots_[old]);
  }
  // The old index is kept for the table's next blocks, or else for the listing's arrays.
  slots_ = std::move(grown);
  slot_mask_ = mask;
}

inline std::uint32_t xref_table::find_slot(std::string_view name, std::uint32_t hash) const {
  for (std::size_t i = hash & slot_mask_;; i = (i + 1) & slot_mask_) {
    const slot& candidate = slots_[i];
    if (candidate.index == 0) return static_cast<std::uint32_t>(i);
    if (candidate.hash == hash) {
      const char* at = record(candidate.index);
      if (table_detail::same(at + kRecordHeader, load32(at), name)) {
        return static_cast<std::uint32_t>(i);
      }
    }
  }
}

// Stores a new name's record and returns its id.
std::uint32_t xref_table::new_record(std::string_view name) {
  check_index(name_count_ + 1);
  check_index(name.size());
  const std::size_t size = record_bytes(name.size());
  if (size > record_room_) [[unlikely]] add_record_block(size);
  record_block& block = record_blocks_.back();
  const auto id = static_cast<std::uint32_t>(((record_blocks_.size() - 1) << kRecordUnitBits) |
                                             (block.end / 4));
  char* at = block.memory.get() + block.end;
  const auto length = static_cast<std::uint32_t>(name.size());
  std::memcpy(at, &length, 4);  // the group size starts at 0: blocks are zeroed
  copy_bytes(at + kRecordHeader, name);
  block.end += size;
  record_room_ -= size;
  ++name_count_;
  return id;
}

// Starts a block for records, with room for one of `size` bytes: a block of its own for a long
// one. Out of line, so that storing a record saves no registers for it.
void xref_table::add_record_block(std::size_t size) {
  if (record_blocks_.size() == kMaxRecordBlocks) throw std::bad_alloc();  // past what ids address
  const bool own = size > kOwnBlock;
  record_blocks_.push_back({make_large<char>(own ? size : kRecordBlock), 0});
  record_room_ = own ? size : kRecordBlock;
}

void xref_table::end_input() {
  // Empty the input's index for the next input, which starts again with its first slots only,
  // so that the index of a typical input stays in the cache even after a large one.
  for (const input_name& known : input_names()) input_slots_[known.slot] = {0, 0};
  input_mask_ = kInitialInputSlots - 1;

  // Each name of the input gets its record among all names, and one entry with a contiguous run
  // of the shared line array (its count of bytes, then its lines). The lookups are fetched
  // ahead in two steps (slot, then record), each some names before the next needs it.
  const std::size_t count = input_name_count_;
  auto home = [this](std::size_t k) -> const slot& {
    return slots_[input_names_[k].hash & slot_mask_];
  };
  for (std::size_t k = 0; k < std::min(count, kLookupAhead); ++k) __builtin_prefetch(&home(k));
  // Sizes are checked before they are stored, so that neither a position nor a group's size can
  // pass 32 bits: the end of this input's runs in the line array here, the stream (which holds
  // all groups) before each group grows.
  const std::size_t first_line = lines_.size();
  std::uint64_t lines_end = first_line;
  for (const input_name& known : input_names()) lines_end += entry_bytes(known.line_bytes);
  check_index(lines_end);
  lines_.grow_to(lines_end);
  if (count != 0) {
    inputs_.push_back({label_, static_cast<std::uint32_t>(entries_.size()),
                       static_cast<std::uint32_t>(first_line)});
  }
  // The loop fetches the record of the name half the distance ahead; the first names' records
  // are fetched here, their slots having had the sizing above to come in. The record fetched is
  // that of the first slot from the name's home that holds its hash: at the index's load, the
  // home slot holds another name for nearly half the names found. The lambda is inlined by
  // force: the compiler takes a function that only fetches for one without effects, and drops
  // the call.
  auto fetch_record = [&](std::size_t k) __attribute__((always_inline)) {
    const std::uint32_t hash = input_names_[k].hash;
    for (std::size_t i = hash & slot_mask_; slots_[i].index != 0; i = (i + 1) & slot_mask_) {
      if (slots_[i].hash == hash) {
        __builtin_prefetch(record(slots_[i].index));
        return;
      }
    }
  };
  for (std::size_t k = 0; k < std::min(count, kLookupAhead / 2); ++k) fetch_record(k);
  for (std::size_t k = 0; k < count; ++k) {
    if (k + kLookupAhead < count) __builtin_prefetch(&home(k + kLookupAhead));
    if (k + kLookupAhead / 2 < count) fetch_record(k + kLookupAhead / 2);

    input_name& known = input_names_[k];
    std::string_view name(input_text_.get() + known.text, known.length);
    std::uint32_t position = find_slot(name, known.hash);
    if (slots_[position].index == 0) {
      // The index of all names is kept at most 5/8 full: a slot holds the hash, so a longer probe
      // costs little, while every doubling maps (and zeroes) an index twice as large and rehashes
      // every name into it, a cache miss each. At 1/2, a kernel tree's 4.5 million names needed
      // 128 MiB of index instead of 64.
      if ((name_count_ + 1) * 8 > (slot_mask_ + 1) * 5) {
        grow_slots();
        position = find_slot(name, known.hash);
      }
      slots_[position] = {known.hash, new_record(name)};
    }
    std::uint32_t id = slots_[position].index;
    const std::uint64_t in_stream = stream_bytes(label_, known.line_bytes);
    stream_size_ += in_stream;
    check_index(stream_size_);
    group_size(id) += static_cast<std::uint32_t>(in_stream);

    check_index(entries_.size());
    entries_.push_back(id);
  }
  // Then each entry's run of the line array: its count of bytes, then its lines, which go to
  // their runs in the order recorded, each as its step from the one before.
  with_range(lines_, first_line, lines_end, [this, first_line](auto&& bytes) {
    std::size_t at = first_line;
    for (input_name& known : input_names()) {
      const std::uint64_t line_bytes = known.line_bytes;
      at = table_detail::put_varint(bytes, at, line_bytes);
      known.line_bytes = at;  // now the run's fill position
      known.last_line = 0;    // and the line its next step starts from
      at += line_bytes;
    }
    for (auto [index, line] : input_lines_) {
      input_name& known = input_names_[index];
      known.line_bytes =
          table_detail::put_varint(bytes, known.line_bytes, table_detail::line_step(known.last_line, line));
      known.last_line = line;
    }
  });
  input_name_count_ = 0;
  input_text_size_ = 0;
  input_lines_.clear();
}

void xref_table::rank_labels() {
  std::vector<std::uint32_t> order(label_ranks_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return name_compare(label_text_[a], label_text_[b]) < 0;
  });
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) label_ranks_[order[rank]] = rank;
}

void xref_table::write_listing(listing_writer& out) {
  if (input_name_count_ != 0) end_input();
  // Lookups are over. The input's buffers and the index of all names are given back, and their
  // memory, kept, holds the listing's arrays.
  large_vector<slot>().swap(input_slots_);
  input_names_.reset();
  input_text_.reset();
  input_text_size_ = input_text_room_ = 0;
  large_vector<std::pair<std::uint32_t, std::int32_t>>().swap(input_lines_);
  slots_.reset();
  rank_labels();
  row_heads_.insert(row_heads_.end(), kPiece, ' ');  // the last head, too, is copied in pieces

  // Every allocation of the listing is made before anything is written: the sort's arrays here,
  // the names in their order and the stream once the sort is done with its arrays.
  large_array<sort_item> order(name_count_);
  large_array<sort_item> scratch(name_count_);

  // Names in name order: a radix sort on the first eight bytes of their sort keys (see
  // order_key), then each run of equal keys is sorted on the next eight bytes, and so on. Names
  // equal when folded go on to their bytes as they are, so that no run, however long, falls to a
  // comparison of names.
  std::size_t count = 0;
  for (std::size_t block = 0; block < record_blocks_.size(); ++block) {
    for (std::size_t at = block == 0 ? kFirstRecord : 0; at < record_blocks_[block].end;) {
      const auto id = static_cast<std::uint32_t>(block << kRecordUnitBits | at / 4);
      const std::string_view name = name_of(id);
      order[count].name = id;
      order[count].set_key(order_key(name, 0));
      ++count;
      at += record_bytes(name.size());
    }
  }
  radix_sort(order.begin(), scratch.begin(), order.size());
  // The runs of equal keys are sorted on their next eight bytes, and so on. Most runs are short
  // (kernel sources hold millions of names that share long prefixes), and every record is a cache
  // miss away, so a short run is settled whole, depth after depth, as soon as its records have
  // come in for its first key; the records of its subruns are then still in the cache. A long
  // run's subruns wait for the next depth: at each depth the waiting runs' items get the key of
  // their next eight bytes in one sweep, which fetches each item's record some items ahead,
  // across runs. A run is eight bytes: a kernel tree has up to 300,000 waiting at a depth, and
  // two depths' lists exist at once.
  struct pending_run {
    std::uint32_t begin, end;
  };
  large_vector<pending_run> runs;
  large_vector<pending_run> next_runs;
  // Calls `tie` with each run of equal keys of more than one item in order[begin, end).
  auto for_each_tie = [&](std::uint32_t begin, std::uint32_t end, auto&& tie) {
    for (std::uint32_t run = begin; run < end;) {
      std::uint32_t run_end = run + 1;
      while (run_end < end && order[run_end].key() == order[run].key()) ++run_end;
      if (run_end - run > 1) tie(run, run_end);
      run = run_end;
    }
  };
  auto queue_runs = [&](std::uint32_t begin, std::uint32_t end) {
    for_each_tie(begin, end, [&](std::uint32_t run, std::uint32_t run_end) {
      next_runs.push_back({run, run_end});
    });
  };
  auto set_keys = [&](std::uint32_t begin, std::uint32_t end, std::size_t offset) {
    for (std::uint32_t i = begin; i < end; ++i) {
      order[i].set_key(order_key(name_of(order[i].name), offset));
    }
  };
  // Sorts order[begin, end), items whose names agree on every byte of their sort keys before the
  // bytes their keys hold, on those keys. The names are distinct, so every run of equal keys is
  // split at some depth, at the latest by the names' bytes as they are.
  auto sort_on_keys = [&](std::uint32_t begin, std::uint32_t end) {
    auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
    auto last = order.begin() + static_cast<std::ptrdiff_t>(end);
    // A long run (the kernel's register headers hold runs of a hundred thousand names) costs
    // a comparison sort many comparisons per item; the radix sort costs a few passes.
    if (end - begin >= kRadixRun) {
      radix_sort(&*first, scratch.begin(), end - begin);
    } else {
      std::sort(first, last,
                [](const sort_item& a, const sort_item& b) { return a.key() < b.key(); });
    }
  };
  // Settles a short run whose keys hold the bytes from `offset` on: its subruns wait on a stack
  // of their own, not for the next depth.
  struct settling_run {
    std::uint32_t begin, end;
    std::size_t offset;
  };
  std::vector<settling_run> settling;
  auto settle = [&](std::uint32_t begin, std::uint32_t end, std::size_t offset) {
    settling.push_back({begin, end, offset});
    while (!settling.empty()) {
      const settling_run run = settling.back();
      settling.pop_back();
      sort_on_keys(run.begin, run.end);
      for_each_tie(run.begin, run.end, [&](std::uint32_t tie, std::uint32_t tie_end) {
        set_keys(tie, tie_end, run.offset + 8);
        settling.push_back({tie, tie_end, run.offset + 8});
      });
    }
  };
  queue_runs(0, static_cast<std::uint32_t>(order.size()));
  for (std::size_t offset = 8; !next_runs.empty(); offset += 8) {
    runs.swap(next_runs);
    next_runs.clear();
    std::size_t fetch_run = 0;
    std::size_t fetch_at = runs[0].begin;
    auto fetch_next = [&] {
      if (fetch_run == runs.size()) return;
      const char* at = record(order[fetch_at].name);
      __builtin_prefetch(at);
      __builtin_prefetch(at + kRecordHeader + offset);
      if (++fetch_at == runs[fetch_run].end && ++fetch_run < runs.size()) {
        fetch_at = runs[fetch_run].begin;
      }
    };
    for (std::size_t k = 0; k < kLookupAhead; ++k) fetch_next();
    for (const pending_run& run : runs) {
      for (std::uint32_t i = run.begin; i < run.end; ++i) {
        fetch_next();
        order[i].set_key(order_key(name_of(order[i].name), offset));
      }
      if (run.end - run.begin < kRadixRun) {
        settle(run.begin, run.end, offset);
      } else {
        sort_on_keys(run.begin, run.end);
        queue_runs(run.begin, run.end);
      }
    }
  }
  scratch.release();

  // From here on the names are needed in their order only, without their keys: a third of the
  // memory, while the stream and the entries' arrays are at their largest. Every entry goes into
  // the stream, in its name's group (group_size becomes the fill position of the name's group,
  // and then where it ends).
  large_array<std::uint32_t> in_order(order.size());
  std::uint32_t position = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) __builtin_prefetch(record(order[i + kAhead].name), 1);
    in_order[i] = order[i].name;
    position += std::exchange(group_size(order[i].name), position);
  }
  // The stream takes the memory of the sort's arrays and what else is kept, gathered into one
  // range, before any is mapped afresh.
  order.release();
  large_array<std::uint8_t> stream(stream_size_);
  fill_stream(stream);

  // Nothing more is allocated: what is kept for reuse goes back to the system, where the kernel's
  // cache of the listing's file can take it up. The rows read the stream from start to end and
  // give it back as they pass it. Each name is read in place from its record, fetched some names
  // ahead, whose group_size now tells where its group in the stream ends: a copy of the names in
  // their order (0.15 GB on a whole kernel tree) would be mapped while the records are still
  // held, and on a virtual machine whose host takes back free memory, memory mapped afresh is
  // what costs most of the kernel's time in a run.
  release_kept_memory();
  std::size_t group = 0;
  // The row heads of the entries some entries ahead are fetched while the rows before them are
  // written: a cursor of its own runs through the stream kHeadsAhead entries before the rows.
  std::size_t ahead = 0;
  for (std::size_t k = 0; k < kHeadsAhead; ++k) {
    ahead = fetch_row_head(stream.begin(), stream.size(), ahead);
  }
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    if (i + kAhead < in_order.size()) __builtin_prefetch(record(in_order[i + kAhead]));
    // Memory goes back in whole 2 MiB units, which take thousands of names to pass.
    if (i % kReleaseEvery == 0) {
      in_order.release_front(i);
      stream.release_front(group);
    }
    const std::uint32_t id = in_order[i];
    const std::size_t group_end = group_size(id);
    print_identifier(out, name_of(id));
    while (group != group_end) {
      group = print_row(out, stream, group, group_end, ahead);
    }
  }
}

namespace {

// Counts down what each block of a chunked array still holds that is needed, and unmaps a block
// once nothing in it is.
template <typename Array>
class block_countdown {
 public:
  explicit block_countdown(Array& array) : array_(array), left_(array.block_count()) {
    for (std::size_t block = 0; block < left_.size(); ++block) {
      std::size_t start = block * Array::kBlockSize;
      left_[block] = std::min(array.size() - std::min(array.size(), start), Array::kBlockSize);
      if (left_[block] == 0) array_.unmap_block(block);
    }
  }

  // Elements [from, to) are no longer needed.
  void done(std::size_t from, std::size_t to) {
    while (from < to) {
      const std::size_t block = from / Array::kBlockSize;
      const std::size_t end = std::min(to, (block + 1) * Array::kBlockSize);
      left_[block] -= end - from;
      if (left_[block] == 0) array_.unmap_block(block);
      from = end;
    }
  }

 private:
  Array& array_;
  std::vector<std::size_t> left_;
};

}  // namespace

// Copies every entry into its name's group of the stream, input by input in the labels' order
// (readings of one label in the order read), so that each group lists its labels in order. The
// entries' lines come in order from the shared array; their names' records and their places in
// the stream are a cache miss away, fetched some entries ahead, across inputs, in two steps.
// The entries and lines are not needed once copied: each of their blocks is given back as soon
// as all it holds is in the stream. With the inputs read in their labels' order, as sorted
// arguments are, the blocks go back one by one, so the stream never sits beside a whole second
// copy of the lines.
void xref_table::fill_stream(large_array<std::uint8_t>& stream) {
  std::vector<std::uint32_t> input_order(inputs_.size());
  for (std::uint32_t i = 0; i < input_order.size(); ++i) input_order[i] = i;
  auto by_label = [this](std::uint32_t a, std::uint32_t b) {
    return label_ranks_[inputs_[a].label] < label_ranks_[inputs_[b].label];
  };
  std::stable_sort(input_order.begin(), input_order.end(), by_label);
  // Where an input's entries and lines end: where the next input read begins them.
  auto end_of = [this](std::uint32_t input) -> input_span {
    if (input + 1 < inputs_.size()) return inputs_[input + 1];
    return {0, static_cast<std::uint32_t>(entries_.size()), static_cast<std::uint32_t>(lines_.size())};
  };
  // The entries in the order taken, as a cursor that runs ahead of the copying, across inputs.
  struct cursor {
    std::size_t input = 0;  // place in input_order
    std::size_t entry = 0;
    std::size_t end = 0;    // where the input's entries end
  };
  auto start = [&](cursor& at) {
    if (at.input < input_order.size()) {
      at.entry = inputs_[input_order[at.input]].first_entry;
      at.end = end_of(input_order[at.input]).first_entry;
    }
  };
  auto advance = [&](cursor& at) {
    if (++at.entry == at.end) {
      ++at.input;
      start(at);
    }
  };
  // The fill positions of the next kLookupAhead entries in the order taken, a ring by their
  // place in that order: each entry's record is fetched as it enters the ring, and its place in
  // the stream when it is half way through.
  std::array<std::uint32_t*, kLookupAhead> fills{};
  cursor ahead;
  start(ahead);
  std::size_t entered = 0;
  auto enter = [&] {
    if (ahead.input == input_order.size()) return;
    const std::uint32_t name = entries_[ahead.entry];
    __builtin_prefetch(record(name));
    fills[entered++ % kLookupAhead] = &group_size(name);
    advance(ahead);
  };
  for (std::size_t k = 0; k < kLookupAhead; ++k) enter();
  std::size_t taken = 0;
  block_countdown entries_left(entries_);
  block_countdown lines_left(lines_);
  for (const std::uint32_t input : input_order) {
    const std::uint32_t label = inputs_[input].label;
    const std::size_t first_entry = inputs_[input].first_entry;
    const std::size_t first_line = inputs_[input].first_line;
    const input_span end = end_of(input);
    const std::size_t last_entry = end.first_entry;
    const std::size_t last_line = end.first_line;
    with_range(lines_, first_line, last_line, [&](const auto& lines) {
      std::size_t line = first_line;
      for (std::size_t entry = first_entry; entry < last_entry; ++entry) {
        if (taken + kLookupAhead / 2 < entered) {
          __builtin_prefetch(stream.begin() + *fills[(taken + kLookupAhead / 2) % kLookupAhead], 1);
        }
        // This entry's place in the ring is the next one's to enter.
        std::uint32_t& fill = *fills[taken++ % kLookupAhead];
        enter();
        std::size_t at = table_detail::put_label(stream, fill, label);
        const std::size_t from = line;
        line += table_detail::get_varint(lines, line);
        if constexpr (requires { lines.part; }) {  // the input's lines lie in one block
          copy_bytes(reinterpret_cast<char*>(stream.begin() + at),
                     {reinterpret_cast<const char*>(&lines[from]), line - from});
          at += line - from;
        } else {
          for (std::size_t byte = from; byte < line; ++byte) stream[at++] = lines[byte];
        }
        fill = static_cast<std::uint32_t>(at);
      }
    });
    lines_left.done(first_line, last_line);
    entries_left.done(first_entry, last_entry);
  }
}

// Fetches the row head of the entry at `at` in the stream, if any; returns where the entry ends.
inline std::size_t xref_table::fetch_row_head(const std::uint8_t* bytes, std::size_t size,
                                              std::size_t at) const {
  if (at >= size) return at;
  const std::uint32_t* starts = &head_starts_[table_detail::get_label(bytes, at)];
  __builtin_prefetch(row_heads_.data() + starts[0]);
  __builtin_prefetch(row_heads_.data() + starts[1] - 1);
  const std::uint64_t line_bytes = table_detail::get_varint(bytes, at);
  return at + line_bytes;
}

// Writes one row: the entries at `at` under one label, up to `end` or the next label, joined, so
// that an input named twice lists its numbers through both readings. Joining keeps the rule
// that a line equal to the one recorded last is dropped: the first line of a later reading may
// repeat the last of the earlier. Returns where the row's entries end. `ahead` is the look-ahead
// cursor of the row heads, moved one entry on for each entry written.
inline std::size_t xref_table::print_row(listing_writer& out,
                                         const large_array<std::uint8_t>& stream, std::size_t at,
                                         std::size_t end, std::size_t& ahead) {
  // The stream's bytes through a pointer of its own: the row's writes of characters could
  // otherwise change the array's pointer, as far as the compiler can tell, which it would then
  // load again after every number.
  const std::uint8_t* const bytes = stream.begin();
  const std::size_t size = stream.size();
  std::size_t next = at;
  const std::uint32_t label_number = table_detail::get_label(bytes, next);
  const std::uint32_t head = head_starts_[label_number];
  file_row row(out, std::string_view(row_heads_.data() + head, head_starts_[label_number + 1] - head));
  bool any = false;
  std::int32_t line = 0;
  do {
    at = next;
    const std::uint64_t line_bytes = table_detail::get_varint(bytes, at);
    const std::size_t stop = at + line_bytes;
    ahead = fetch_row_head(bytes, size, ahead);
    // Each line is a step from the one before, the entry's first a step from 0.
    const std::int32_t last_line = line;
    std::uint32_t current = 0;
    auto next_line = [&] {
      current += static_cast<std::uint32_t>(table_detail::get_varint(bytes, at));
      return static_cast<std::int32_t>(current);
    };
    line = next_line();  // every entry has a line
    if (!any || line != last_line) row.add(line);
    while (at < stop) row.add(line = next_line());
    any = true;
    next = at;
  } while (at != end && table_detail::get_label(bytes, next) == label_number);
  row.finish();
  return at;
}

}  // namespace cxr
