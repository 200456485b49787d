#include "driver/read_ahead.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "scanner/line_buffer.h"
#include "tests/support/page_cache.h"
#include "xref/listing.h"

namespace cxr {
namespace {

constexpr std::size_t kDistance = read_ahead::kDistance;
constexpr std::size_t kSpell = read_ahead::kSpell;

struct read_ahead_case {
  const char* title;
  std::size_t inputs;
  std::vector<std::size_t> waiting;  // the inputs whose reading waits
  // The inputs asked for, in the order asked, as runs [first, last].
  std::vector<std::pair<std::size_t, std::size_t>> asked;
};

const read_ahead_case kReadAheadCases[] = {
    {"nothing waits", 300, {}, {}},
    // The first question comes before the input after the one that waited is opened, for the
    // inputs after that one; each input opened while the spell lasts moves the window one on.
    {"one input waits", 300, {0}, {{2, kSpell + kDistance}}},
    {"a wait near the end", 20, {5}, {{7, 19}}},
    {"the last input waits", 10, {9}, {}},
    {"a wait during the spell renews it", 300, {0, 50}, {{2, 50 + kSpell + kDistance}}},
    {"a wait after the spell ended", 300, {0, 150},
     {{2, kSpell + kDistance}, {152, 150 + kSpell + kDistance}}},
};

TEST(ReadAhead, AsksForTheInputsAheadWhileReadsWait) {
  for (const read_ahead_case& test : kReadAheadCases) {
    SCOPED_TRACE(test.title);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < test.inputs; ++i) names.push_back(std::to_string(i));
    std::vector<char*> arguments;
    for (std::string& name : names) arguments.push_back(name.data());
    std::size_t current = 0;
    std::vector<std::size_t> asked;
    read_ahead ahead(arguments, [&](const char* name) {
      const std::size_t index = std::stoul(name);
      // Only inputs after the one about to be opened, within the distance.
      EXPECT_GT(index, current);
      EXPECT_LE(index, current + kDistance);
      asked.push_back(index);
      return -1;
    });
    for (current = 0; current < test.inputs; ++current) {
      ahead.before(current);
      ahead.after(std::count(test.waiting.begin(), test.waiting.end(), current) != 0);
    }
    std::vector<std::size_t> expected;
    for (auto [first, last] : test.asked) {
      for (std::size_t i = first; i <= last; ++i) expected.push_back(i);
    }
    EXPECT_EQ(asked, expected);
  }
}

// A descriptor that the question for an input opened is that input's at its turn, once; those
// of inputs never reached are closed with the read-ahead, and release() closes them at once.
TEST(ReadAhead, KeepsTheDescriptorsOfTheInputsAskedForUntilTheirTurn) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 100; ++i) names.push_back(std::to_string(i));
  std::vector<char*> arguments;
  for (std::string& name : names) arguments.push_back(name.data());
  std::vector<int> opened(names.size(), -1);
  auto advise = [&](const char* name) {
    const std::size_t index = std::stoul(name);
    opened[index] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return opened[index];
  };
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  std::vector<int> untaken;
  {
    read_ahead ahead(arguments, advise);
    ahead.before(0);
    EXPECT_EQ(ahead.take(0), -1);  // nothing asked for yet
    ahead.after(true);
    // Read up to input 40; the spell has asked for inputs 2 to 40 + kDistance by then.
    for (std::size_t current = 1; current <= 40; ++current) {
      ahead.before(current);
      const int fd = ahead.take(current);
      if (current == 1) {
        EXPECT_EQ(fd, -1);
      } else {
        EXPECT_EQ(fd, opened[current]) << current;
        EXPECT_TRUE(is_open(fd)) << current;
        EXPECT_EQ(ahead.take(current), -1) << current;  // taken once
        ::close(fd);
      }
    }
    for (std::size_t i = 41; i <= 40 + kDistance; ++i) {
      EXPECT_GE(opened[i], 0) << i;
      untaken.push_back(opened[i]);
    }
    EXPECT_EQ(opened[41 + kDistance], -1);
    EXPECT_TRUE(std::all_of(untaken.begin(), untaken.end(), is_open));
  }
  EXPECT_TRUE(std::none_of(untaken.begin(), untaken.end(), is_open));

  read_ahead ahead(arguments, advise);
  ahead.after(true);
  ahead.before(0);
  EXPECT_GE(opened[kDistance], 0);
  EXPECT_TRUE(ahead.release());
  EXPECT_FALSE(is_open(opened[kDistance]));
  EXPECT_FALSE(ahead.release());
  EXPECT_EQ(ahead.take(1), -1);
}

TEST(ReadAhead, OpensRegularFilesOnly) {
  // Opening a FIFO for reading would wait for a writer, and opening a device can do anything:
  // of these, only the regular file may be opened, which a watch on each of them tells.
  const std::string tag = std::to_string(::getpid());
  const std::string fifo = "cxr-ahead-fifo-" + tag, folder = "cxr-ahead-folder-" + tag,
                    file = "cxr-ahead-file-" + tag;
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(testing::write_file(file, ""));
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  const int fifo_watch = ::inotify_add_watch(watcher, fifo.c_str(), IN_OPEN);
  const int folder_watch = ::inotify_add_watch(watcher, folder.c_str(), IN_OPEN);
  const int file_watch = ::inotify_add_watch(watcher, file.c_str(), IN_OPEN);
  // The regular file's descriptor is kept for its turn; nothing else is opened.
  std::vector<bool> kept;
  for (const std::string& name : {fifo, folder, file, std::string("cxr-ahead-missing")}) {
    const int opened = read_ahead::advise_reading(name.c_str());
    kept.push_back(opened >= 0);
    if (opened >= 0) ::close(opened);
  }
  EXPECT_EQ(kept, (std::vector<bool>{false, false, true, false}));
  std::vector<int> opened;
  alignas(inotify_event) char events[4096];
  const ssize_t size = ::read(watcher, events, sizeof events);
  for (ssize_t at = 0; at < size;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    opened.push_back(event->wd);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ::close(watcher);
  ::unlink(fifo.c_str());
  ::rmdir(folder.c_str());
  ::unlink(file.c_str());
  ASSERT_GE(std::min({fifo_watch, folder_watch, file_watch}), 0);
  EXPECT_EQ(opened, std::vector<int>{file_watch});
}

// How a child's run asks for the inputs ahead.
enum class asking {
  report,           // only reports the names asked for
  // Also opens a file of other text, the input's name and ".kept", as advise_reading opens the
  // input, and keeps it for the input's turn: what is listed under the input tells which was read.
  keep,
  keep_few,         // the same, with kFewDescriptors free besides the inputs' own
};

// Descriptors free in a run that keeps few: room for the sanitizers' runtime, which opens a pipe
// while an input is open, and as many as the inputs asked for ahead in the test below take.
constexpr int kFewDescriptors = 4;

// Runs the whole program in a child process (it keeps one table for the process) on the files
// named, its listing written to `listing` (or thrown away); returns the names it asked for ahead
// of their turn, one a line.
std::string names_asked_for(std::vector<std::string> files, asking how = asking::report,
                            const std::string& listing = "/dev/null") {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const int out = ::open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    if (how == asking::keep_few) {
      const int free = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor
      ::close(free);
      const auto most = static_cast<rlim_t>(free + kFewDescriptors);
      const rlimit limit{most, most};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
    }
    std::vector<char*> argv{const_cast<char*>("cxr")};
    for (std::string& file : files) argv.push_back(file.data());
    argv.push_back(nullptr);
    const int status = run(static_cast<int>(argv.size()) - 1, argv.data(), [&](const char* name) {
      const std::string line = std::string(name) + '\n';
      if (::write(report[1], line.data(), line.size()) < 0) ::_exit(3);
      return how == asking::report ? -1 : read_ahead::advise_reading((std::string(name) + ".kept").c_str());
    });
    ::_exit(status);
  }
  ::close(report[1]);
  std::string asked;
  char buffer[256];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) asked.append(buffer, got);
  ::close(report[0]);
  int status = -1;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return asked;
}

// How the runs on inputs whose first was evicted from the kernel's cache went.
enum class cold_runs {
  asked,          // one of them asked for the inputs ahead
  not_asked,      // none did, though the kernel told of waits
  kept_in_memory, // the file system keeps files in memory: nothing waits
  no_wait_told,   // none did, and files evicted here were not found waiting either
};

// Reading an evicted file starts the kernel reading it back in, and the read is told it would
// wait; but a loaded machine can have the page back before the read looks (seen in CI, three
// evicted files in a row read without waiting). `run_cold` makes the inputs afresh, the first
// evicted, runs the program and tells whether it asked for the inputs ahead (the files kept in
// memory give nullopt). It is tried up to five times; after each miss a file evicted the same
// way is read here, and when none of those reads waited either, the kernel is not telling of
// waits at this time, which is not a fault of the program's.
cold_runs run_cold_until_asked(const std::string& tag,
                               const std::function<std::optional<bool>()>& run_cold) {
  bool wait_told = false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::optional<bool> asked = run_cold();
    if (!asked) return cold_runs::kept_in_memory;
    if (*asked) return cold_runs::asked;
    const std::string probe = "cxr-probe-" + tag;
    const bool evicted = testing::write_uncached(probe, "int p;\n");
    const int fd = evicted ? ::open(probe.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      line_buffer.open_descriptor(fd);
      while (line_buffer.next_line() != nullptr) {
      }
      wait_told = wait_told || line_buffer.waited();
      ::close(fd);
    }
    ::unlink(probe.c_str());
  }
  return wait_told ? cold_runs::not_asked : cold_runs::no_wait_told;
}

// Why a test whose runs went so is skipped, or nullptr when it is not.
const char* skip_reason(cold_runs runs) {
  switch (runs) {
    case cold_runs::kept_in_memory:
      return "this file system keeps files in memory";
    case cold_runs::no_wait_told:
      return "no evicted file was found waiting";
    default:
      return nullptr;
  }
}

TEST(Run, AsksForTheNextInputsOnceAReadWaits) {
  const std::string tag = std::to_string(::getpid());
  const std::vector<std::string> files = {"cxr-run-a-" + tag, "cxr-run-b-" + tag, "cxr-run-c-" + tag};
  // The first input out of the cache, the others in it: the ones after the next are asked for.
  std::string cold;
  const cold_runs runs = run_cold_until_asked(tag, [&]() -> std::optional<bool> {
    const bool uncached = testing::write_uncached(files[0], "int a;\n");
    for (std::size_t i = 1; i < files.size(); ++i) {
      EXPECT_TRUE(testing::write_file(files[i], "int b;\n"));
    }
    if (!uncached) return std::nullopt;
    cold = names_asked_for(files);
    return !cold.empty();
  });
  // Now every one is in the cache: none is asked for.
  const std::string warm = names_asked_for(files);
  for (const std::string& file : files) ::unlink(file.c_str());
  EXPECT_EQ(warm, "");
  if (const char* reason = skip_reason(runs)) GTEST_SKIP() << reason;
  EXPECT_EQ(cold, files[2] + '\n');
}

// An input opened when it was asked for is read through that descriptor at its turn; a process
// that has no descriptor left for the next input's own open gives back those it keeps, and every
// input is still read.
TEST(Run, ReadsTheDescriptorsKeptAndGivesThemBackWhenOutOfDescriptors) {
  const std::string tag = std::to_string(::getpid());
  // Input a waits (the others are in the cache), so the four after b are asked for before b
  // opens: in a run that keeps few descriptors, they take every one left.
  std::vector<std::string> files;
  for (char letter = 'a'; letter < 'a' + 2 + kFewDescriptors; ++letter) {
    files.push_back(std::string("cxr-kept-") + letter + '-' + tag);
  }
  const std::string listing = "cxr-kept-listing-" + tag;
  auto remove_files = [&] {
    for (const std::string& file : files) {
      ::unlink(file.c_str());
      ::unlink((file + ".kept").c_str());
    }
    ::unlink(listing.c_str());
  };
  for (asking how : {asking::keep, asking::keep_few}) {
    SCOPED_TRACE(how == asking::keep ? "descriptors to spare" : "few descriptors");
    std::string asked;
    // Each file names its letter, and its ".kept" file the letter's capital.
    auto letter = [](std::size_t i, bool kept) { return std::string(1, static_cast<char>((kept ? 'A' : 'a') + i)); };
    const cold_runs runs = run_cold_until_asked(tag, [&]() -> std::optional<bool> {
      const bool uncached = testing::write_uncached(files[0], "int a;\n");
      for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_TRUE(testing::write_file(files[i], "int " + letter(i, false) + ";\n"));
        EXPECT_TRUE(testing::write_file(files[i] + ".kept", "int " + letter(i, true) + ";\n"));
      }
      if (!uncached) return std::nullopt;
      asked = names_asked_for(files, how, listing);
      return !asked.empty();
    });
    if (const char* reason = skip_reason(runs)) {
      remove_files();
      GTEST_SKIP() << reason;
    }
    // With descriptors to spare, the inputs after b are read through the descriptors kept; with
    // few, b's open finds none until those are given back, and the inputs after it are then
    // opened afresh.
    std::string expected_asked;
    for (std::size_t i = 2; i < files.size(); ++i) expected_asked += files[i] + '\n';
    EXPECT_EQ(asked, expected_asked);
    const bool read_kept = how == asking::keep;
    std::string expected;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string name = letter(i, i >= 2 && read_kept);
      expected += "\n" + name + "\n" + file_row::head(files[i]) + "   1\n";
    }
    EXPECT_EQ(testing::read_file(listing), expected);
  }
  remove_files();
}

}  // namespace
}  // namespace cxr
