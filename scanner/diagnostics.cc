#include "scanner/diagnostics.h"

#include <unistd.h>

#include <string>

#include "scanner/io_retry.h"

namespace cxr {
namespace {

// A message that cannot be written is dropped: there is nowhere left to say it.
void say(std::string_view text) { write_all(STDERR_FILENO, text.data(), text.size()); }

}  // namespace

void report(std::string_view format, std::string_view argument) {
  size_t hole = format.find("%s");
  if (hole == std::string_view::npos) {
    say(format);
    return;
  }
  std::string message;
  message.reserve(format.size() + argument.size());
  message.append(format.substr(0, hole));
  message.append(argument);
  message.append(format.substr(hole + 2));
  say(message);
}

}  // namespace cxr
