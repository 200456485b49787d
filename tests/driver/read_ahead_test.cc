#include "driver/read_ahead.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "tests/support/page_cache.h"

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

TEST(ReadAhead, OpensRegularFilesOnly) {
  // Opening a FIFO for reading would wait for a writer, and opening a device can do anything:
  // of these, only the regular file may be opened, which a watch on each of them tells.
  const std::string tag = std::to_string(::getpid());
  const std::string fifo = "cxr-ahead-fifo-" + tag, folder = "cxr-ahead-folder-" + tag,
                    file = "cxr-ahead-file-" + tag;
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  const int fifo_watch = ::inotify_add_watch(watcher, fifo.c_str(), IN_OPEN);
  const int folder_watch = ::inotify_add_watch(watcher, folder.c_str(), IN_OPEN);
  const int file_watch = ::inotify_add_watch(watcher, file.c_str(), IN_OPEN);
  for (const std::string& name : {fifo, folder, file, std::string("cxr-ahead-missing")}) {
    read_ahead::advise_reading(name.c_str());
  }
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

// Runs the whole program in a child process (it keeps one table for the process) on the files
// named, its listing thrown away; returns the names it asked for ahead of their turn, one a line.
std::string names_asked_for(std::vector<std::string> files) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>("cxr")};
    for (std::string& file : files) argv.push_back(file.data());
    argv.push_back(nullptr);
    const int status = run(static_cast<int>(argv.size()) - 1, argv.data(), [&](const char* name) {
      const std::string line = std::string(name) + '\n';
      if (::write(report[1], line.data(), line.size()) < 0) ::_exit(3);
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

TEST(Run, AsksForTheNextInputsOnceAReadWaits) {
  const std::string tag = std::to_string(::getpid());
  const std::vector<std::string> files = {"cxr-run-a-" + tag, "cxr-run-b-" + tag, "cxr-run-c-" + tag};
  // The first input out of the cache: the ones after the next are asked for. As with any
  // file found evicted (see NextLine.TellsWhetherAReadWaitedForItsBytes), the files are made
  // again, a few times at most, when the first is read without waiting.
  bool uncached = false;
  std::string cold;
  for (int attempt = 0; attempt < 3 && cold != files[2] + '\n'; ++attempt) {
    uncached = testing::write_uncached(files[0], "int a;\n");
    for (std::size_t i = 1; i < files.size(); ++i) testing::write_uncached(files[i], "int b;\n");
    cold = names_asked_for(files);
  }
  // Now every one is in the cache: none is asked for.
  const std::string warm = names_asked_for(files);
  for (const std::string& file : files) ::unlink(file.c_str());
  EXPECT_EQ(warm, "");
  if (!uncached) GTEST_SKIP() << "this file system keeps files in memory";
  EXPECT_EQ(cold, files[2] + '\n');
}

}  // namespace
}  // namespace cxr
