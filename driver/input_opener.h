#ifndef CXR_DRIVER_INPUT_OPENER_H_
#define CXR_DRIVER_INPUT_OPENER_H_

#include <vector>

namespace cxr {

// Opens the named inputs in turn, and while they come from the disk rather than from the page
// cache, opens the next few ahead of their turn and asks the kernel to read them in meanwhile:
// the inputs are read one at a time, so a tree not yet in memory would otherwise be read from
// the disk one file after another, each waited for. Reading goes to the disk when the process's
// count of blocks read in (getrusage) grows; after kQuietInputs inputs without it, nothing more
// is opened ahead until it grows again, so a tree in memory costs one getrusage per input.
//
// Only regular files are opened ahead. Each name is first opened as a path only, which has no
// effect on what it names, and reopened for reading only when that is a regular file, through
// /proc/self/fd so that it is the same file: opening a FIFO early would hand its writer a reader
// that is not yet reading, or, closed again, none. Whatever cannot be opened ahead is opened at
// its turn as before, with the same outcome and the same message.
class input_opener {
 public:
  /// How many inputs are opened ahead of the one being read.
  static constexpr int kAhead = 16;
  /// How many inputs in a row read without the disk end the reading ahead.
  static constexpr int kQuietInputs = 32;

  /// For the inputs `names[0, count)`; with `always`, inputs are opened ahead from the first on,
  /// whether or not reading goes to the disk (for tests).
  input_opener(int count, char** names, bool always = false);
  input_opener(const input_opener&) = delete;
  input_opener& operator=(const input_opener&) = delete;
  ~input_opener();

  /// Opens input `index` for reading, inputs being opened in order: a descriptor, or -1 when it
  /// cannot be opened or is a directory (which Linux would let us open, but which holds no text).
  int open(int index);
  /// Called when input `index` has been read.
  void done(int index);

 private:
  void open_ahead(int index);
  void close_ahead();

  int count_;
  char** names_;
  bool always_;
  bool ahead_;         // opening ahead now
  bool usable_ = true;  // false once reopening through /proc failed
  int next_ = 0;       // the next input to consider opening ahead
  int quiet_ = 0;      // inputs read since blocks were last read in
  long blocks_ = 0;    // blocks read in so far
  std::vector<int> early_;  // per input: its descriptor opened ahead, or -1
};

}  // namespace cxr

#endif  // CXR_DRIVER_INPUT_OPENER_H_
