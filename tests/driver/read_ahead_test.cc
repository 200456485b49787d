#include "driver/read_ahead.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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
      EXPECT_LE(index, current + 1 + kDistance);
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

TEST(ReadAhead, ReturnsAtOnceForWhatIsNoRegularFile) {
  // Opening a FIFO for reading would wait for a writer; these must all return at once.
  const std::string fifo = "cxr-read-ahead-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  read_ahead::advise_reading(fifo.c_str());
  read_ahead::advise_reading(".");
  read_ahead::advise_reading("cxr-read-ahead-missing");
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace cxr
