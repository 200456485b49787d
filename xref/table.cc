#include "xref/table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "xref/name_compare.h"

namespace cxr {
namespace {

constexpr std::size_t kInitialSlots = std::size_t{1} << 16;
constexpr std::size_t kArenaBlock = std::size_t{1} << 20;
constexpr std::size_t kOwnBlock = kArenaBlock / 8;  // longer strings get a block of their own

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9u;
  h ^= h >> 29;
  return h;
}

std::uint32_t hash_name(std::string_view name) {
  const char* p = name.data();
  std::size_t left = name.size();
  std::uint64_t h = 0x9e3779b97f4a7c15u ^ left;
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word) * 0x94d049bb133111ebu;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < left; ++i) tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  h = mix(h ^ tail);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The first eight bytes of a name as one number that orders like name_compare, case folded:
// a byte b maps to b ^ 0x80, which puts 0x80-0xFF (negative as signed bytes) below the end of
// the name (0x80) and ASCII above it; positions past the end are 0.
std::uint64_t order_key(std::string_view name) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t byte = 0;
    if (i < name.size()) {
      auto c = static_cast<unsigned char>(name[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      byte = c ^ 0x80u;
    } else if (i == name.size()) {
      byte = 0x80;
    }
    key = key << 8 | byte;
  }
  return key;
}

}  // namespace

xref_table::xref_table() : slots_(kInitialSlots), slot_mask_(kInitialSlots - 1) {}

void xref_table::begin_input(std::string_view label) {
  auto [it, inserted] = label_index_.try_emplace(label, static_cast<std::uint32_t>(labels_.size()));
  if (inserted) {
    std::string_view copy(save_string(label), label.size());
    // Key the index by the table's own copy, so the caller's string may go away.
    label_index_.erase(it);
    it = label_index_.emplace(copy, static_cast<std::uint32_t>(labels_.size())).first;
    labels_.push_back({copy, 0});
  }
  label_ = it->second;
  if (input_ == std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  ++input_;
}

xref_table::slot& xref_table::find_slot(std::string_view name, std::uint32_t hash) {
  for (std::size_t i = hash & slot_mask_;; i = (i + 1) & slot_mask_) {
    slot& candidate = slots_[i];
    if (candidate.node == 0) return candidate;
    if (candidate.hash == hash) {
      const name_node& node = names_[candidate.node - 1];
      if (node.length == name.size() && std::memcmp(node.text, name.data(), name.size()) == 0) {
        return candidate;
      }
    }
  }
}

std::uint32_t xref_table::new_node(std::string_view name) {
  if (names_.size() >= std::numeric_limits<std::uint32_t>::max() - 1 ||
      name.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::bad_alloc();
  }
  names_.push_back({save_string(name), static_cast<std::uint32_t>(name.size()), 0, 0, 0});
  return static_cast<std::uint32_t>(names_.size() - 1);
}

const char* xref_table::save_string(std::string_view text) {
  if (text.size() > kOwnBlock) {
    arena_blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(arena_blocks_.back().get(), text.data(), text.size());
    return arena_blocks_.back().get();
  }
  if (text.size() > arena_room_) {
    arena_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kArenaBlock));
    arena_position_ = arena_blocks_.back().get();
    arena_room_ = kArenaBlock;
  }
  char* copy = arena_position_;
  std::memcpy(copy, text.data(), text.size());
  arena_position_ += text.size();
  arena_room_ -= text.size();
  return copy;
}

void xref_table::grow_slots() {
  std::vector<slot> grown(slots_.size() * 2);
  std::size_t mask = grown.size() - 1;
  for (const slot& old : slots_) {
    if (old.node == 0) continue;
    std::size_t i = old.hash & mask;
    while (grown[i].node != 0) i = (i + 1) & mask;
    grown[i] = old;
  }
  slots_.swap(grown);
  slot_mask_ = mask;
}

void xref_table::add_reference(std::string_view name, std::int32_t line) {
  std::uint32_t hash = hash_name(name);
  slot* found = &find_slot(name, hash);
  if (found->node == 0) {
    // Keep the load at most 1/2 so that probes stay short.
    if ((names_.size() + 1) * 2 > slots_.size()) {
      grow_slots();
      found = &find_slot(name, hash);
    }
    std::uint32_t node = new_node(name);
    *found = {hash, node + 1};
  }
  append_line(found->node - 1, line);
}

// Records a line for a name in the current input, dropping a repeat of the line recorded last.
void xref_table::append_line(std::uint32_t node_index, std::int32_t line) {
  name_node& node = names_[node_index];
  if (node.input != input_) {
    node.input = input_;
    node.line_count = 0;
    input_names_.push_back(node_index);
  } else if (node.last_line == line) {
    return;
  }
  node.last_line = line;
  ++node.line_count;
  input_lines_.emplace_back(node_index, line);
}

void xref_table::end_input() {
  // Give each name used in this input a contiguous run of the shared line array, then fill the
  // runs in the order the lines were recorded.
  std::size_t next = lines_.size();
  for (std::uint32_t node_index : input_names_) {
    name_node& node = names_[node_index];
    entries_.push_back({node_index, label_, static_cast<std::uint32_t>(next)});
    std::uint32_t count = node.line_count;
    node.line_count = static_cast<std::uint32_t>(next);  // now the run's fill position
    next += count;
    if (next > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  }
  lines_.grow_to(next);
  for (auto [node_index, line] : input_lines_) lines_[names_[node_index].line_count++] = line;
  input_names_.clear();
  input_lines_.clear();
}

void xref_table::rank_labels() {
  std::vector<std::uint32_t> order(labels_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return name_compare(labels_[a].text, labels_[b].text) < 0;
  });
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) labels_[order[rank]].rank = rank;
}

void xref_table::write_listing(listing_writer& out) {
  if (!input_names_.empty()) end_input();
  std::vector<slot>().swap(slots_);  // lookups are over; give the index back
  rank_labels();

  // Count each name's entries (line_count is free now).
  for (std::size_t i = 0; i < names_.size(); ++i) names_[i].line_count = 0;
  for (std::size_t e = 0; e < entries_.size(); ++e) ++names_[entries_[e].name].line_count;

  // Names in name order: by an 8-byte key first, by name_compare where the keys tie.
  struct sort_item {
    std::uint64_t key;
    std::uint32_t node;
  };
  std::vector<sort_item> order;
  order.reserve(names_.size());
  for (std::uint32_t i = 0; i < names_.size(); ++i) {
    if (names_[i].line_count != 0) order.push_back({order_key(names_[i].name()), i});
  }
  std::sort(order.begin(), order.end(), [this](const sort_item& a, const sort_item& b) {
    if (a.key != b.key) return a.key < b.key;
    return name_compare(names_[a.node].name(), names_[b.node].name()) < 0;
  });

  // Group the entries by name, in name order, keeping each name's entries in the order made
  // (input is free now: it becomes the fill position of the name's group).
  std::vector<std::uint32_t> grouped(entries_.size());
  std::uint32_t position = 0;
  for (const sort_item& item : order) {
    names_[item.node].input = position;
    position += names_[item.node].line_count;
  }
  for (std::uint32_t e = 0; e < entries_.size(); ++e) grouped[names_[entries_[e].name].input++] = e;

  std::uint32_t* group = grouped.data();
  for (const sort_item& item : order) {
    const name_node& node = names_[item.node];
    print_identifier(out, node.name());
    print_file_entries(out, group, group + node.line_count);
    group += node.line_count;
  }
}

// Writes the rows of one name: its entries ordered by label (and, under one label, in the order
// made), the entries of one label joined into one row. Joining keeps the rule that a line equal
// to the one recorded last is dropped: the first line of a later reading may repeat the last
// line of the earlier one.
void xref_table::print_file_entries(listing_writer& out, std::uint32_t* begin,
                                    std::uint32_t* end) {
  auto by_label = [this](std::uint32_t a, std::uint32_t b) {
    std::uint32_t rank_a = labels_[entries_[a].label].rank;
    std::uint32_t rank_b = labels_[entries_[b].label].rank;
    return rank_a != rank_b ? rank_a < rank_b : a < b;
  };
  if (!std::is_sorted(begin, end, by_label)) std::sort(begin, end, by_label);

  for (const std::uint32_t* e = begin; e != end;) {
    std::uint32_t label = entries_[*e].label;
    file_row row(out, labels_[label].text);
    bool any = false;
    std::int32_t last_line = 0;
    for (; e != end && entries_[*e].label == label; ++e) {
      std::size_t line = entries_[*e].first_line;
      std::size_t stop = *e + 1 < entries_.size() ? entries_[*e + 1].first_line : lines_.size();
      if (any && line < stop && lines_[line] == last_line) ++line;
      for (; line < stop; ++line) {
        row.add(lines_[line]);
        last_line = lines_[line];
        any = true;
      }
    }
    row.finish();
  }
}

}  // namespace cxr
