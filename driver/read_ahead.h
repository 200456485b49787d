#ifndef CXR_DRIVER_READ_AHEAD_H_
#define CXR_DRIVER_READ_AHEAD_H_

#include <cstddef>
#include <functional>
#include <span>

namespace cxr {

// Has the kernel read the next inputs into its cache while the current one is scanned, once the
// reading of an input is found to wait for the disk. The kernel reads ahead within a file but
// never across files, so on a tree that is not in the cache the first read of every file waits
// for the disk, and the scanning waits with it: a whole kernel tree then took the time of
// reading it plus the time of scanning it. Reading ahead lets the disk work while the scanner
// does. A tree that is in the cache is never asked about. An input asked for is opened and
// closed once more, ahead of its turn, which whoever watches it (inotify) sees.
class read_ahead {
 public:
  /// How many inputs after the one about to be opened are asked for ahead of their turn.
  static constexpr std::size_t kDistance = 32;
  /// For how many inputs after one whose reading waited the next ones are asked for: files that
  /// stay out of the cache come in runs (a folder read long ago), and a lone one should not
  /// cost the run more than a few dozen questions.
  static constexpr std::size_t kSpell = 64;

  /// What is asked of the kernel for the input named `name`.
  using advise_function = std::function<void(const char* name)>;

  /// For the inputs named `names`, read in that order, asking for each with `advise`.
  explicit read_ahead(std::span<char* const> names, advise_function advise = advise_reading);

  /// Called before the input at `index` is opened.
  void before(std::size_t index);
  /// Called after an input was read; `waited` tells whether a read of it waited for its bytes.
  void after(bool waited) {
    if (waited) left_ = kSpell;
  }

  /// Starts the kernel reading the regular file named `name` into its cache, without waiting for
  /// it. Anything else is left alone: opening a device or a FIFO can have effects of its own,
  /// and each input is opened anyway at its turn, which also reports what cannot be opened. The
  /// open does not wait, for a FIFO that the name has become since, nor for a lease on the file.
  static void advise_reading(const char* name);

 private:
  std::span<char* const> names_;
  advise_function advise_;
  std::size_t next_ = 0;  // the first input not yet asked for
  std::size_t left_ = 0;  // inputs still to come for which the next ones are asked for
};

}  // namespace cxr

#endif  // CXR_DRIVER_READ_AHEAD_H_
