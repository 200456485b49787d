#include "driver/input_opener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cxr {
namespace {

// A scratch folder of inputs, removed at the end.
class input_folder {
 public:
  input_folder() {
    std::string pattern = testing::TempDir() + "input_opener_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~input_folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }

  std::string file(const std::string& name, const std::string& text) {
    const std::string path = path_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return path;
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, count);
  return text;
}

// Opened ahead or not, every input opens at its turn as a plain open would: its own text, or -1
// for what cannot be opened or is a directory.
TEST(InputOpener, OpensEveryInputAsAPlainOpenWould) {
  input_folder folder;
  struct test_case {
    std::string path;
    const char* text;  // what it reads, or nullptr when it cannot be opened
  };
  const std::string dir = folder.path("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(folder.path("nowhere").c_str(), folder.path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(folder.path("b.c").c_str(), folder.path("link.c").c_str()), 0);
  const std::vector<test_case> cases = {
      {folder.file("a.c", "alpha\n"), "alpha\n"},
      {folder.path("missing.c"), nullptr},
      {dir, nullptr},
      {folder.path("dangling"), nullptr},
      {folder.file("b.c", "beta\n"), "beta\n"},
      {folder.path("a.c"), "alpha\n"},
      {folder.path("link.c"), "beta\n"},
      {folder.file("empty.c", ""), ""},
  };
  for (const bool always : {false, true}) {
    std::vector<std::string> paths;
    std::vector<char*> names;
    for (const test_case& each : cases) paths.push_back(each.path);
    for (std::string& each : paths) names.push_back(each.data());
    input_opener inputs(static_cast<int>(names.size()), names.data(), always);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].path + (always ? ", opened ahead" : ""));
      const int fd = inputs.open(static_cast<int>(i));
      if (cases[i].text == nullptr) {
        EXPECT_LT(fd, 0);
        continue;
      }
      ASSERT_GE(fd, 0);
      EXPECT_EQ(read_all(fd), cases[i].text);
      ::close(fd);
      inputs.done(static_cast<int>(i));
    }
  }
}

// A FIFO is opened at its turn only: opened early it would release a writer waiting for a
// reader before anyone reads.
TEST(InputOpener, OpensAFifoOnlyAtItsTurn) {
  input_folder folder;
  const std::string fifo = folder.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string first = folder.file("first.c", "one\n");
  std::string pipe_name = fifo;
  std::vector<char*> names = {first.data(), pipe_name.data()};

  std::atomic<bool> writer_open{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for a reader
    writer_open = true;
    EXPECT_EQ(::write(fd, "two\n", 4), 4);
    ::close(fd);
  });
  input_opener inputs(2, names.data(), /*always=*/true);
  const int fd = inputs.open(0);  // opens what follows ahead, if it may
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(writer_open) << "the FIFO was opened before its turn";
  ::close(fd);
  const int pipe_fd = inputs.open(1);
  ASSERT_GE(pipe_fd, 0);
  EXPECT_EQ(read_all(pipe_fd), "two\n");
  ::close(pipe_fd);
  writer.join();
}

// Opens every input of `paths` (files holding "x" and their number) with only a few descriptors
// left to the process, and exits with 0 when each read its own text.
[[noreturn]] void open_all_with_few_descriptors(std::vector<std::string>& paths) {
  std::vector<char*> names;
  for (std::string& each : paths) names.push_back(each.data());
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ::close(lowest_free);
  const rlimit limit{static_cast<rlim_t>(lowest_free + 6), static_cast<rlim_t>(lowest_free + 6)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
  input_opener inputs(static_cast<int>(names.size()), names.data(), /*always=*/true);
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    const int fd = inputs.open(i);
    if (fd < 0 || read_all(fd) != "x" + std::to_string(i) + "\n") std::_Exit(1);
    ::close(fd);
    inputs.done(i);
  }
  std::_Exit(0);
}

// Descriptors held ahead never cost an input its turn: with only a few descriptors left to the
// process, every input still opens and reads its own text.
TEST(InputOpener, OpensEveryInputWithFewDescriptorsLeft) {
  input_folder folder;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(folder.file("f" + std::to_string(i) + ".c", "x" + std::to_string(i) + "\n"));
  }
  EXPECT_EXIT(open_all_with_few_descriptors(paths), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cxr
