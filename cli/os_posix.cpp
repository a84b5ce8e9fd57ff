#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cli/os.h"
#include "platform/utf16.h"

namespace cli::os {
namespace {

// The same mapping the platform calls use: '\' and '/' both separate.
std::optional<std::string> native(const std::u16string& path) {
  std::u16string text = path;
  for (auto& u : text)
    if (u == u'\\') u = u'/';
  return platform::bytes_from_utf16(text);
}

// The path the signal handler removes. Written only while `armed` is 0.
char interrupt_path[4096];
volatile sig_atomic_t armed = 0;

extern "C" void on_interrupt(int signal_number) {
  if (armed) ::unlink(interrupt_path);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::size_t terminal_width(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void prepare_console() {}

std::optional<std::uint64_t> bytes_read_by_process() {
  // Linux counts every byte that read() returned, in "rchar". Elsewhere there is no such count.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

void remove_on_interrupt(const std::u16string& path) {
  armed = 0;
  if (path.empty()) return;
  const auto p = native(path);
  if (!p || p->size() >= sizeof interrupt_path) return;
  std::memcpy(interrupt_path, p->c_str(), p->size() + 1);
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
      // A signal the caller chose to ignore (nohup, a background job) stays ignored.
      struct sigaction old {};
      if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      ::sigaction(s, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
  armed = 1;
}

std::string why_unreadable(const std::u16string& path) {
  const auto p = native(path);
  if (!p) return "the name cannot be carried by this system";
  // Non-blocking, so that a FIFO with no writer does not hold us up.
  const int fd = ::open(p->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular ? "" : "it is not a regular file";
}

std::optional<std::u16string> standard_input_path() {
  struct stat st {};
  if (::fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return u"/dev/fd/0";
}

std::u16string temporary_folder() {
  const char* dir = std::getenv("TMPDIR");
  return platform::utf16_from_bytes(dir && *dir ? dir : "/tmp");
}

}  // namespace cli::os
