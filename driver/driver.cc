#include "driver/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "driver/keywords.h"
#include "scanner/diagnostics.h"
#include "scanner/directive.h"
#include "scanner/scanner.h"

namespace cxr {
namespace {

// Hands the names that directive lines carry to the table.
class table_sink final : public reference_sink {
 public:
  explicit table_sink(xref_table& table) : table_(table) {}
  void record(std::string_view name, std::int32_t line) override {
    table_.add_reference(name, line);
  }

 private:
  xref_table& table_;
};

}  // namespace

read_status scan_file(int fd, std::string_view label, xref_table& table) {
  line_buffer.open_descriptor(fd);
  return scan_input(label, table);
}

read_status scan_text(std::string_view text, std::string_view label, xref_table& table) {
  line_buffer.open_text(text, text.size());
  return scan_input(label, table);
}

read_status scan_input(std::string_view label, xref_table& table) {
  line_number = 0;
  table.begin_input(label);
  table_sink sink(table);
  while (const char* cursor = next_line()) {
    // Blanks and comments before a "#" are passed over, as everywhere.
    skip_to_token(cursor);
    if (cursor != nullptr && cursor != line_buffer.line_end() && *cursor == '#') {
      handle_directive(++cursor, sink);
      continue;
    }
    // Every name stands in the reader's buffer, which keeps readable bytes past it: a name of up
    // to eight bytes is read as one word, which tells a keyword and is then hashed. No keyword
    // is longer.
    for_each_identifier(cursor, [&](std::string_view name) {
      if (name.size() <= 8) {
        if (is_keyword_in_line(name.data(), name.size())) return;
        table.add_short_reference(name, padded_word(name.data(), name.size()), line_number);
      } else {
        table.add_reference(name, line_number);
      }
    });
  }
  table.end_input();
  if (!line_buffer.failed()) return read_status::ok;
  return line_buffer.error() == EISDIR ? read_status::directory : read_status::error;
}

int run(int argc, char** argv) { return run(argc, argv, read_ahead::advise_reading); }

int run(int argc, char** argv, const read_ahead::advise_function& advise) {
  try {
    // Never freed: the table lives until the process ends, and tearing down millions of
    // entries would only cost time. The static pointer keeps it reachable to the end.
    static xref_table* const table = new xref_table;
    bool input_failed = false;
    auto failed = [&](std::string_view message, std::string_view label) {
      report(message, label);
      input_failed = true;
    };
    if (argc < 2 && scan_file(STDIN_FILENO, kStdinLabel, *table) != read_status::ok) {
      failed(kCantRead, kStdinLabel);
    }
    read_ahead ahead({argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))}, advise);
    for (int i = 1; i < argc; ++i) {
      ahead.before(static_cast<std::size_t>(i - 1));
      // A directory, which Linux opens as any file, holds no text: it is an input that cannot
      // be opened, as its first read tells (which saves asking every input what it is).
      // An input asked for ahead may have its descriptor already. Those kept are given back when
      // the process has run out of descriptors, rather than fail an input that could be opened.
      int fd = ahead.take(static_cast<std::size_t>(i - 1));
      if (fd < 0) fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE) && ahead.release()) {
        fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
      }
      if (fd < 0) {
        failed(kCantOpen, argv[i]);
        continue;
      }
      const read_status status = scan_file(fd, argv[i], *table);
      ahead.after(line_buffer.waited());
      if (status != read_status::ok) {
        failed(status == read_status::directory ? kCantOpen : kCantRead, argv[i]);
      }
      ::close(fd);
    }

    bool recorded = !table->empty();
    listing_writer out(STDOUT_FILENO);
    table->write_listing(out);
    if (!out.finish() || (recorded && ::close(STDOUT_FILENO) != 0 && errno != EINTR)) {
      report(kCantWriteListing);
      return kStatusFailure;
    }
    if (recorded) return kStatusOk;
    return input_failed ? kStatusNoInput : kStatusOk;
  } catch (const std::bad_alloc&) {
    report(kOutOfMemory);
    return kStatusFailure;
  }
}

}  // namespace cxr
