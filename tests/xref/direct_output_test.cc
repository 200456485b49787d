#include "xref/direct_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/page_cache.h"
#include "xref/listing.h"

namespace cxr {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::read_file;

constexpr std::size_t kUnit = 512;
constexpr std::size_t kChunk = 8 * kUnit;

// A text of `size` bytes that shows where each byte belongs, in `letters` letters from `first`.
std::string numbered_text(std::size_t size, char first = 'a', int letters = 26) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>(first + static_cast<int>((i * 7 + i / 997) % static_cast<std::size_t>(letters)));
  }
  return text;
}

// --- against a simulated disk ---------------------------------------------------------------

// A file as a string, the descriptor's offset, a clock, and the direct writes as the disk sees
// them, with the faults it is told to give. Each call that breaks the device's rules is recorded
// as a fault: a second write while one is on its way, a direct write off the unit, a buffer
// changed while its write is on its way, a cached write while a direct one is.
struct disk_state {
  std::string file;
  std::int64_t offset = 0;  // the descriptor's
  nanoseconds clock{0};
  nanoseconds write_time{milliseconds(1)};  // what a direct write takes
  std::vector<std::int64_t> direct;         // offsets of the direct writes started
  int refuse = -1;       // the direct write of this number ends in EINVAL
  int fail = -1;         // in EIO
  int shorten = -1;      // writes half of its bytes
  int not_started = -1;  // cannot be started
  std::int64_t full_at = std::numeric_limits<std::int64_t>::max();  // no byte goes past this
  bool room = true;      // the disk tells of room for more direct writes
  std::vector<std::string> faults;
  // Another process writing through the same descriptor: right after the listing's n-th look at
  // the offset (a claim or a reading of it), it writes foreign[n] there. Each write made so, with
  // where it went.
  std::map<int, std::string> foreign;
  int offset_looks = 0;
  std::vector<std::pair<std::int64_t, std::string>> foreign_written;
  void after_offset_look() {
    const auto found = foreign.find(++offset_looks);
    if (found == foreign.end()) return;
    foreign_written.emplace_back(offset, found->second);
    write_plainly(found->second);
  }

  // Plain writes from the descriptor's offset, as the listing makes once handed back.
  void write_plainly(std::string_view text) { offset += put(text, offset); }
  std::size_t put(std::string_view text, std::int64_t at) {
    const std::size_t size = static_cast<std::size_t>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(full_at - at, static_cast<std::int64_t>(text.size()))));
    if (size == 0) return 0;
    const auto end = static_cast<std::size_t>(at) + size;
    if (file.size() < end) file.resize(end, '\0');
    file.replace(static_cast<std::size_t>(at), size, text.substr(0, size));
    return size;
  }
};

class fake_disk final : public direct_output::device {
 public:
  explicit fake_disk(disk_state& state) : state_(state) {}

  bool start(const char* data, std::size_t size, std::int64_t offset) override {
    if (on_its_way_) state_.faults.push_back("a second write started while one is on its way");
    if (offset % kUnit != 0 || size % kUnit != 0 || size == 0 ||
        reinterpret_cast<std::uintptr_t>(data) % kUnit != 0) {
      state_.faults.push_back("direct write of " + std::to_string(size) + " at " + std::to_string(offset));
    }
    if (count_++ == state_.not_started) return false;
    state_.direct.push_back(offset);
    on_its_way_ = true;
    data_ = data;
    copy_.assign(data, size);
    offset_ = offset;
    started_ = state_.clock;
    return true;
  }
  bool done() override { return state_.clock >= started_ + state_.write_time; }
  std::int64_t finish() override {
    if (!on_its_way_) state_.faults.push_back("finish() without a write on its way");
    on_its_way_ = false;
    state_.clock = std::max(state_.clock, started_ + state_.write_time);
    if (std::string_view(data_, copy_.size()) != copy_) {
      state_.faults.push_back("a buffer changed while its write was on its way");
    }
    const int number = static_cast<int>(state_.direct.size()) - 1;
    if (number == state_.refuse) return -EINVAL;
    if (number == state_.fail) return -EIO;
    std::string_view bytes = copy_;
    if (number == state_.shorten) bytes = bytes.substr(0, bytes.size() / 2);
    const std::size_t written = state_.put(bytes, offset_);
    return written == 0 && !bytes.empty() ? -ENOSPC : static_cast<std::int64_t>(written);
  }
  std::size_t write_plain(const char* data, std::size_t size) override {
    if (on_its_way_) state_.faults.push_back("a cached write while a direct one is on its way");
    const std::size_t written = state_.put({data, size}, state_.offset);
    state_.offset += static_cast<std::int64_t>(written);
    return written;
  }
  std::size_t write_at(const char* data, std::size_t size, std::int64_t offset) override {
    if (on_its_way_) state_.faults.push_back("a cached write while a direct one is on its way");
    return state_.put({data, size}, offset);
  }
  std::int64_t claim(std::size_t size) override {
    const std::int64_t at = state_.offset;
    state_.offset += static_cast<std::int64_t>(size);
    state_.after_offset_look();
    return at;
  }
  std::int64_t position() override {
    const std::int64_t offset = state_.offset;
    state_.after_offset_look();
    return offset;
  }
  bool has_room(std::int64_t, std::int64_t) override { return state_.room; }
  void set_offset(std::int64_t offset) override { state_.offset = offset; }
  nanoseconds now() override { return state_.clock; }

 private:
  disk_state& state_;
  int count_ = 0;
  bool on_its_way_ = false;
  const char* data_ = nullptr;
  std::string copy_;
  std::int64_t offset_ = 0;
  nanoseconds started_{0};
};

// What feeding a text through the output gave.
struct fed {
  bool ok = true;
  bool handed_back = false;  // to plain writes
};

// Feeds `text` the way the listing does: each buffer filled to its capacity and written, with
// `format_time` on the disk's clock for filling it; the rest at finish(). Once handed back, the
// rest goes out in plain writes.
fed feed(disk_state& state, std::string_view text, nanoseconds format_time) {
  direct_output out(std::make_unique<fake_disk>(state), state.offset, kUnit, kChunk);
  fed result;
  std::size_t held = 0;
  while (!text.empty()) {
    const std::size_t piece = std::min(text.size(), out.capacity() - held);
    std::memcpy(out.buffer() + held, text.data(), piece);
    held += piece;
    text.remove_prefix(piece);
    if (held < out.capacity()) break;
    state.clock += format_time;
    switch (out.write(held)) {
      case direct_output::outcome::direct:
        continue;
      case direct_output::outcome::cached:
        result.handed_back = true;
        state.write_plainly(text);
        return result;
      case direct_output::outcome::failed:
        result.ok = false;
        return result;
    }
  }
  result.ok = out.finish(held);
  return result;
}

struct disk_case {
  const char* name;
  std::size_t before;  // bytes of the file before the output, which starts after them
  std::size_t after;   // bytes of the file past where the listing ends, kept
  std::size_t size;    // of the listing
  void (*setup)(disk_state&);
  bool handed_back;
  int direct_writes;  // that reach the disk
};

void none(disk_state&) {}

TEST(DirectOutput, WritesWhatPlainWritesWould) {
  const disk_case cases[] = {
      {"a listing within its first buffer", 0, 0, kChunk / 2, none, false, 0},
      {"whole chunks", 0, 0, 6 * kChunk, none, false, 5},
      {"chunks and a rest", 0, 0, 6 * kChunk + 77, none, false, 5},
      {"after bytes off the unit", 100, 0, 6 * kChunk + 77, none, false, 4},
      {"over a longer file, whose end stays", 0, 9 * kChunk, 6 * kChunk + 77, none, false, 5},
      {"a short write", 0, 0, 6 * kChunk, [](disk_state& s) { s.shorten = 1; }, false, 5},
      {"a refused first write", 0, 0, 6 * kChunk, [](disk_state& s) { s.refuse = 0; }, true, 0},
      {"a refused later write", 100, 0, 6 * kChunk, [](disk_state& s) { s.refuse = 2; }, true, 2},
      // A direct write that fails (EIO, ECANCELED from a ring without workers, ENOSPC where
      // the cache still has room) is written through the cache, as plain writes would.
      {"a failed direct write", 100, 0, 6 * kChunk, [](disk_state& s) { s.fail = 2; }, true, 2},
      {"the last direct write fails", 100, 0, 6 * kChunk, [](disk_state& s) { s.fail = 3; }, false, 3},
      {"a write that cannot start", 0, 0, 6 * kChunk, [](disk_state& s) { s.not_started = 1; }, true, 1},
      {"a disk without room for direct writes", 100, 0, 6 * kChunk,
       [](disk_state& s) { s.room = false; }, true, 0},
      // Writes of 5 ms while each chunk takes 4 to format: a fifth of the time waiting.
      {"a disk a little slower", 0, 0, 40 * kChunk,
       [](disk_state& s) { s.write_time = milliseconds(5); }, false, 39},
      // Writes of 8 ms: half the time waiting, past 20 ms after the fifth chunk.
      {"a disk twice as slow", 0, 0, 40 * kChunk,
       [](disk_state& s) { s.write_time = milliseconds(8); }, true, 6},
  };
  for (const disk_case& each : cases) {
    SCOPED_TRACE(each.name);
    disk_state state;
    each.setup(state);
    const std::string old = std::string(each.before, 'x') + std::string(each.size + each.after, 'y');
    state.file = old;
    state.offset = static_cast<std::int64_t>(each.before);
    const std::string text = numbered_text(each.size);
    const fed result = feed(state, text, milliseconds(4));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.handed_back, each.handed_back);
    EXPECT_EQ(state.faults, std::vector<std::string>{});
    int reached = static_cast<int>(state.direct.size());
    if (state.refuse >= 0 && state.refuse < reached) --reached;
    if (state.fail >= 0 && state.fail < reached) --reached;
    EXPECT_EQ(reached, each.direct_writes);
    const std::string expected = old.substr(0, each.before) + text + old.substr(each.before + each.size);
    EXPECT_EQ(state.file.size(), expected.size());
    EXPECT_TRUE(state.file == expected);
    EXPECT_EQ(state.offset, static_cast<std::int64_t>(each.before + each.size));
  }
}

// Another process writes through the same descriptor while the listing is written: once between
// two looks at the offset, to take the next chunk off the disk's unit, and once more at any later
// look. As with plain writes, its bytes must stay where the offset stood when it wrote them, in
// the listing's bytes, and neither may write over the other.
TEST(DirectOutput, KeepsAnotherWritersBytesWhereItWroteThem) {
  const std::string text = numbered_text(6 * kChunk + 77);
  for (int first = 1; first <= 12; ++first) {
    for (int second = first + 1; second <= 14; ++second) {
      SCOPED_TRACE("another writer after look " + std::to_string(first) + " and " + std::to_string(second));
      disk_state state;
      state.foreign = {{first, std::string(100, 'F')}, {second, std::string(50, 'G')}};
      const fed result = feed(state, text, milliseconds(4));
      EXPECT_TRUE(result.ok);
      EXPECT_EQ(state.faults, std::vector<std::string>{});
      // Plain writes of the listing, with the other writer's bytes where the offset stood.
      std::string expected;
      std::size_t listed = 0;
      for (const auto& [at, bytes] : state.foreign_written) {
        const auto before = static_cast<std::size_t>(at) - expected.size();
        expected += text.substr(listed, before) + bytes;
        listed += before;
      }
      expected += text.substr(listed);
      EXPECT_EQ(state.file.size(), expected.size());
      EXPECT_TRUE(state.file == expected);
      EXPECT_EQ(state.offset, static_cast<std::int64_t>(expected.size()));
    }
  }
}

// A failed write fails the listing: nothing is written past what was written before it, and the
// descriptor's offset is left after that.
TEST(DirectOutput, StopsAtAFailedWrite) {
  struct failure_case {
    const char* name;
    void (*setup)(disk_state&);
    std::size_t kept;  // bytes of the listing in the file at the end
  };
  const failure_case cases[] = {
      {"the disk fills in a direct write", [](disk_state& s) { s.full_at = 3 * kChunk + 10; },
       3 * kChunk + 10},
      {"the disk fills before the first whole unit", [](disk_state& s) { s.full_at = 300; }, 300},
      {"the disk fills in the rest", [](disk_state& s) { s.full_at = 100 + 412 + 5 * kChunk + 1; },
       100 + 412 + 5 * kChunk + 1},
  };
  for (const failure_case& each : cases) {
    SCOPED_TRACE(each.name);
    disk_state state;
    each.setup(state);
    state.file = std::string(100, 'x');
    state.offset = 100;
    const std::string text = numbered_text(6 * kChunk);
    const fed result = feed(state, text, milliseconds(4));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(state.faults, std::vector<std::string>{});
    const std::string expected = (std::string(100, 'x') + text).substr(0, each.kept);
    EXPECT_EQ(state.file.size(), expected.size());
    EXPECT_TRUE(state.file == expected);
    EXPECT_EQ(state.offset, static_cast<std::int64_t>(each.kept));
  }
}

// --- through the kernel, to a file in the build tree -------------------------------------------

// Whether listings to `name` can be written directly here (a file system with direct writes, a
// kernel that lets the process use io_uring).
bool direct_here(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool direct = fd >= 0 && direct_output::open(fd) != nullptr;
  if (fd >= 0) ::close(fd);
  return direct;
}

// Writes `text` through a listing writer for `fd` in pieces; tells whether it still wrote
// directly when the last piece was in, and returns finish()'s result.
bool write_listing(int fd, const std::string& text, bool& direct) {
  listing_writer out(fd);
  for (std::size_t at = 0; at < text.size(); at += 1000) out.put_text(std::string_view(text).substr(at, 1000));
  direct = out.writes_directly();
  return out.finish();
}

struct file_case {
  const char* name;
  std::string before;      // the file's bytes before the listing
  std::int64_t start;      // where the descriptor stands (-1: at the end)
  int flags;               // of the listing's descriptor
  std::size_t size;        // of the listing
  bool direct;             // where the file system allows it
};

TEST(DirectOutput, WritesFilesAsPlainWritesWould) {
  const std::string name = "direct_output_test.out";
  const bool here = direct_here(name);
  const std::string old(11 << 20, 'y');
  const file_case cases[] = {
      {"a new file", "", 0, O_WRONLY | O_TRUNC, 9 << 20, true},
      // The buffers given to the disk, too, must start on its unit.
      {"after bytes off the unit", "hello\n", -1, O_WRONLY, (9 << 20) + 77, true},
      {"over a longer file", old, 3, O_RDWR, (7 << 20) + 1, true},
      {"a listing too small to be written directly", "", 0, O_WRONLY | O_TRUNC, 100000, false},
      {"an appending descriptor", "hello\n", 0, O_WRONLY | O_APPEND, (9 << 20) + 77, false},
  };
  // Writes the case's listing and checks the file and the offset; returns whether the listing
  // was still written directly at its end.
  auto write_case = [&](const file_case& each) {
    {
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, each.before.data(), each.before.size()), static_cast<ssize_t>(each.before.size()));
      ::close(fd);
    }
    const int fd = ::open(name.c_str(), each.flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::int64_t start = each.start < 0 ? static_cast<std::int64_t>(each.before.size()) : each.start;
    ::lseek(fd, start, SEEK_SET);
    const std::string text = numbered_text(each.size);
    bool direct = false;
    EXPECT_TRUE(write_listing(fd, text, direct));
    // The descriptor ends after the listing, as plain writes leave it.
    const std::int64_t at = (each.flags & O_APPEND) != 0 ? static_cast<std::int64_t>(each.before.size()) : start;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), at + static_cast<std::int64_t>(text.size()));
    ::close(fd);
    std::string expected = each.before.substr(0, static_cast<std::size_t>(at)) + text;
    if (expected.size() < each.before.size()) expected += each.before.substr(expected.size());
    const std::string written = read_file(name);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    return direct;
  };
  for (const file_case& each : cases) {
    SCOPED_TRACE(each.name);
    // A disk that keeps a listing waiting hands it back to plain writes (see kSlowWaits), as a
    // busy machine's disk now and then does for a few milliseconds: a case that should stay
    // direct is written again, up to three times in all, before that counts as a fault.
    bool direct = write_case(each);
    for (int again = 0; again < 2 && direct != (here && each.direct); ++again) direct = write_case(each);
    EXPECT_EQ(direct, here && each.direct);
  }
  ::unlink(name.c_str());
  if (!here) GTEST_SKIP() << "the build tree's file system has no direct writes here";
}

// Descriptors that are never written directly: one open for reading only (the listing fails,
// and the file stays empty), one that writes directly already (whose plain writes fail where
// they would, off the disk's unit).
TEST(DirectOutput, LeavesSomeDescriptorsToPlainWrites) {
  const std::string name = "direct_output_test.plain";
  for (const int flags : {O_RDONLY, O_WRONLY | O_DIRECT}) {
    SCOPED_TRACE(flags);
    direct_here(name);  // an empty file
    const int fd = ::open(name.c_str(), flags | O_CLOEXEC);
    if (fd < 0 && (flags & O_DIRECT) != 0) continue;  // no direct writes here at all
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(direct_output::open(fd) == nullptr);
    if (flags == O_RDONLY) {
      bool direct = true;
      EXPECT_FALSE(write_listing(fd, numbered_text(9 << 20), direct));
      EXPECT_FALSE(direct);
      EXPECT_EQ(read_file(name), "");
    }
    ::close(fd);
  }
  ::unlink(name.c_str());
}

// A file size limit stops the listing where plain writes would stop: the file holds the listing
// up to the limit, and the descriptor's offset stands there, so that what the shell writes next
// follows it. With SIGXFSZ ignored the listing fails; by default the signal ends the program.
// Run in a child, which takes the limit.
TEST(DirectOutput, StopsAtTheFileSizeLimit) {
  const std::string name = "direct_output_test.limit";
  const bool here = direct_here(name);
  const std::string text = numbered_text(12 << 20);
  for (const bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ by default");
    // Off every unit when the listing fails; at a chunk's end where a direct write would meet it.
    const rlim_t limit = ignored ? (6 << 20) + 100 : 8 << 20;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0}, size_limit{limit, limit};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (ignored) ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) ::_exit(3);
      bool direct = false;
      const bool ok = write_listing(fd, text, direct);
      ::_exit(ok ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // the listing failed
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(limit));
    ::close(fd);
    const std::string written = read_file(name);
    EXPECT_EQ(written.size(), limit);
    EXPECT_TRUE(written == text.substr(0, limit));
  }
  ::unlink(name.c_str());
  if (!here) GTEST_SKIP() << "the build tree's file system has no direct writes here";
}

// A signal that ends the program while a chunk is on its way to the disk (Ctrl-C, a timeout's
// SIGTERM) must not cost that chunk: a write still queued when the program ends is dropped, and
// its place, already taken from the offset, would stay a hole before what the shell writes next.
// Here the child raises SIGTERM with its second chunk on its way; it must end of that signal,
// and the file must hold the listing without a gap up to the shared offset.
TEST(DirectOutput, EndsOfASignalOnlyOnceTheChunkOnItsWayIsWritten) {
  const std::string name = "direct_output_test.signal";
  if (!direct_here(name)) {
    ::unlink(name.c_str());
    GTEST_SKIP() << "the build tree's file system has no direct writes here";
  }
  const std::string text = numbered_text(3 * direct_output::kChunk + 4096);
  // A disk that keeps the first chunk waiting hands the listing back to plain writes before the
  // second is sent (see kSlowWaits); such an attempt does not count.
  constexpr int kHandedBack = 4;
  int reached = 0;
  for (int attempt = 0; attempt < 10 && reached < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::unique_ptr<direct_output> out = direct_output::open(fd);
      if (out == nullptr) ::_exit(3);
      std::size_t given = 0, held = 0;
      for (int chunk = 0; chunk < 2; ++chunk) {
        const std::size_t piece = out->capacity() - held;
        std::memcpy(out->buffer() + held, text.data() + given, piece);
        given += piece;
        held += piece;
        if (out->write(held) != direct_output::outcome::direct) ::_exit(kHandedBack);
      }
      // Held while the chunk is on its way: what would end the child, not what would stop it.
      sigset_t held_now;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &held_now);
      if (sigismember(&held_now, SIGTERM) != 1 || sigismember(&held_now, SIGINT) != 1 ||
          sigismember(&held_now, SIGTSTP) != 0 || sigismember(&held_now, SIGTTOU) != 0) {
        ::_exit(6);
      }
      ::raise(SIGTERM);
      out->finish(held);
      ::_exit(5);  // not reached: the signal ends the child once the chunk is written
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kHandedBack) continue;
    ++reached;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const std::string written = read_file(name);
    EXPECT_GE(offset, static_cast<off_t>(2 * direct_output::kChunk));
    EXPECT_EQ(written.size(), static_cast<std::size_t>(offset));
    EXPECT_TRUE(written == text.substr(0, written.size()));
  }
  EXPECT_GT(reached, 0);
  ::unlink(name.c_str());
}

// Two listings written at once through one descriptor (make -j, xargs -P with one output file)
// both end up in the file, as with plain writes: neither writes over the other.
TEST(DirectOutput, TwoWritersOfOneDescriptorKeepBothListings) {
  const std::string name = "direct_output_test.shared";
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::size_t size = 10 << 20;
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      const std::string text = numbered_text(size, i == 0 ? 'a' : 'n', 13);
      listing_writer out(fd);
      // Past the first buffer: the listing has chosen how to write, and neither has written yet.
      out.put_text(std::string_view(text).substr(0, 1 << 20));
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
      for (std::size_t at = 1 << 20; at < text.size(); at += 1000) out.put_text(std::string_view(text).substr(at, 1000));
      ::_exit(out.finish() ? 0 : 1);
    }
  }
  char bytes[2];
  for (int got = 0; got < 2;) {
    const ssize_t n = ::read(ready[0], bytes, sizeof bytes);
    ASSERT_GT(n, 0);
    got += static_cast<int>(n);
  }
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(fd);
  const std::string written = read_file(name);
  EXPECT_EQ(written.size(), 2 * size);
  std::size_t first = 0, second = 0;
  for (char c : written) {
    if (c >= 'a' && c < 'n') ++first;
    if (c >= 'n' && c <= 'z') ++second;
  }
  EXPECT_EQ(first, size);
  EXPECT_EQ(second, size);
  ::unlink(name.c_str());
}

}  // namespace
}  // namespace cxr
