#include <fcntl.h>
#include <io.h>

#include <mutex>

#include "cli/os.h"

namespace cli::os {
namespace {

const wchar_t* wide(const std::u16string& path) { return reinterpret_cast<const wchar_t*>(path.c_str()); }

std::mutex interrupt_lock;
std::u16string interrupt_path;

// Runs on a thread of its own. The file was opened with FILE_SHARE_DELETE, so deleting it
// while it is open succeeds and takes effect when the process ends a moment later.
BOOL WINAPI on_interrupt(DWORD) {
  const std::lock_guard guard(interrupt_lock);
  if (!interrupt_path.empty()) ::DeleteFileW(wide(interrupt_path));
  return FALSE;
}

}  // namespace

bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

std::size_t terminal_width(std::FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE h = ::GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (::GetConsoleScreenBufferInfo(h, &info) && info.srWindow.Right > info.srWindow.Left)
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  return 80;
}

void prepare_console() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

std::optional<std::uint64_t> bytes_read_by_process() {
  IO_COUNTERS counters;
  if (!::GetProcessIoCounters(::GetCurrentProcess(), &counters)) return std::nullopt;
  return counters.ReadTransferCount;
}

void remove_on_interrupt(const std::u16string& path) {
  static const bool installed = ::SetConsoleCtrlHandler(on_interrupt, TRUE) != 0;
  (void)installed;
  const std::lock_guard guard(interrupt_lock);
  interrupt_path = path;
}

}  // namespace cli::os
