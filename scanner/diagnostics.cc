#include "scanner/diagnostics.h"

#include <unistd.h>

#include <string>

#include "scanner/wait_ready.h"

namespace cxr {
namespace {

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) {  // 0: nothing taken, and writing again would not change that
      if (written < 0 && ready_to_retry(STDERR_FILENO, POLLOUT)) continue;
      return;  // nowhere left to say it
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void report(std::string_view format, std::string_view argument) {
  size_t hole = format.find("%s");
  if (hole == std::string_view::npos) {
    write_all(format);
    return;
  }
  std::string message;
  message.reserve(format.size() + argument.size());
  message.append(format.substr(0, hole));
  message.append(argument);
  message.append(format.substr(hole + 2));
  write_all(message);
}

}  // namespace cxr
