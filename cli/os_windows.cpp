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
  ::_setmode(::_fileno(stdin), _O_BINARY);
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

std::string why_unreadable(const std::u16string& path) {
  const HANDLE file = ::CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return error_text(::GetLastError());
  ::CloseHandle(file);
  return "";
}

// Windows gives an open handle no path that opens the same file anew; standard input is copied.
std::optional<std::u16string> standard_input_path() { return std::nullopt; }

std::u16string temporary_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return u".";
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
}

}  // namespace cli::os
