/*
 * Error and warning messages share one builder, differing only in prefix, and each goes to the
 * terminal code as one finished line.
 */
#include "cli/report.h"

#include <cstdio>
#include <string>

#include "cli/os.h"
#include "cli/terminal.h"

namespace cli {
namespace {

void put(std::string_view prefix, std::string_view subject, std::string_view cause) {
  std::string line = "kvpak: ";
  line += prefix;
  // An empty subject loses its colon too: a warning with cause "disk full" reads "kvpak: warning:
  // disk full".
  if (!subject.empty()) {
    line += subject;
    line += ": ";
  }
  line += cause;
  line += '\n';
  terminal::message(line);
}

}  // namespace

void error(std::string_view subject, std::string_view cause) { put("", subject, cause); }
void warning(std::string_view subject, std::string_view cause) { put("warning: ", subject, cause); }

bool stdout_is_terminal() { return os::is_terminal(stdout); }
bool stderr_is_terminal() { return os::is_terminal(stderr); }

}  // namespace cli
