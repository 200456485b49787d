#ifndef CXR_DRIVER_READ_AHEAD_H_
#define CXR_DRIVER_READ_AHEAD_H_

#include <array>
#include <cstddef>
#include <functional>
#include <span>

namespace cxr {

// Has the kernel read the next inputs into its cache while the current one is scanned, once the
// reading of an input is found to wait for the disk. The kernel reads ahead within a file but
// never across files, so on a tree that is not in the cache the first read of every file waits
// for the disk, and the scanning waits with it: a whole kernel tree then took the time of
// reading it plus the time of scanning it. Reading ahead lets the disk work while the scanner
// does. A tree that is in the cache is never asked about. An input asked for is opened then,
// ahead of its turn, and that descriptor is kept and read at its turn, so that it is opened once:
// a machine that drops cold pages of its cache (a virtual machine that gives memory back to its
// host) keeps asking for many inputs of a tree, and an open and a close more for each cost a
// few percent of a run. A file replaced under its name in between is read as it was when asked
// for.
class read_ahead {
 public:
  /// How many inputs after the one about to be opened are asked for ahead of their turn.
  static constexpr std::size_t kDistance = 32;
  /// For how many inputs after one whose reading waited the next ones are asked for: files that
  /// stay out of the cache come in runs (a folder read long ago), and a lone one should not
  /// cost the run more than a few dozen questions.
  static constexpr std::size_t kSpell = 64;

  /// What is asked of the kernel for the input named `name`: returns a descriptor open for reading
  /// it, kept for the input's turn, or -1.
  using advise_function = std::function<int(const char* name)>;

  /// For the inputs named `names`, read in that order, asking for each with `advise`.
  explicit read_ahead(std::span<char* const> names, advise_function advise = advise_reading);
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;
  /// Closes the descriptors never taken.
  ~read_ahead();

  /// Called before the input at `index` is opened.
  void before(std::size_t index);
  /// The descriptor kept for the input at `index`, which the caller then owns, or -1.
  int take(std::size_t index);
  /// Closes every descriptor kept; false when none was.
  bool release();
  /// Called after an input was read; `waited` tells whether a read of it waited for its bytes.
  void after(bool waited) {
    if (waited) left_ = kSpell;
  }

  /// Starts the kernel reading the regular file named `name` into its cache, without waiting for
  /// it, and returns the descriptor opened for that, or -1. Anything else is left alone: opening
  /// a device or a FIFO can have effects of its own, and an input not opened here is opened at
  /// its turn, which also reports what cannot be opened. The open does not wait, for a FIFO that
  /// the name has become since, nor for a lease on the file; the descriptor then reads as any.
  static int advise_reading(const char* name);

 private:
  std::span<char* const> names_;
  advise_function advise_;
  std::size_t next_ = 0;  // the first input not yet asked for
  std::size_t left_ = 0;  // inputs still to come for which the next ones are asked for
  // The descriptors kept, by input: the input at index i in place i % (kDistance + 1).
  struct kept_input {
    std::size_t index;
    int fd = -1;
  };
  std::array<kept_input, kDistance + 1> kept_{};
};

}  // namespace cxr

#endif  // CXR_DRIVER_READ_AHEAD_H_
