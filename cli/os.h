// The few services kvpak needs beyond the library's platform calls: terminals, removing a
// temporary file when interrupted, and how many bytes the process has read so far.
// os_posix.cpp and os_windows.cpp implement them; os.cpp holds what both share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace cli::os {

// The owner of one open file handle: closed when it goes.
class file {
 public:
  file() = default;
  explicit file(HANDLE handle) : handle_(handle) {}
  file(file&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  file& operator=(file&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~file() { close(); }

  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void close() {
    if (*this) platform::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

bool is_terminal(std::FILE* stream);
// The terminal's width in columns; 80 when it cannot be learnt.
std::size_t terminal_width(std::FILE* stream);

// Sets the console up for UTF-8 text and stdin and stdout for binary data (Windows); nothing
// elsewhere.
void prepare_console();

// Bytes the process has read from files since it started, when the system tells.
std::optional<std::uint64_t> bytes_read_by_process();

// While set, `path` is removed when the process is ended by Ctrl-C or a termination signal, so
// that an interrupted pack leaves no temporary file behind. An empty path clears it.
void remove_on_interrupt(const std::u16string& path);

// A number that differs between processes running at the same time.
unsigned process_id();

// The cause of the last failed platform call (platform::GetLastError), in words.
std::string last_error_text();
std::string error_text(DWORD code);

// Creates the folder `path` and any missing folders above it. Nothing on success, else why not.
std::optional<std::string> make_folders(const std::u16string& path);

// The whole content of the file at `path`; nothing (and the cause in last_error_text(), when
// the system gave one) when it cannot be read in full or is 4 GiB or larger.
std::optional<std::vector<unsigned char>> read_whole_file(const std::u16string& path);

// Why the file at `path` cannot be opened for reading, in the system's words ("No such file or
// directory"); empty when it can be opened after all.
std::string why_unreadable(const std::u16string& path);

// A path by which standard input can be opened again as a file, when it is one (a file
// redirected to it); nothing when it is a pipe, a terminal or a device, or the system has no
// such path.
std::optional<std::u16string> standard_input_path();
// The folder for temporary files.
std::u16string temporary_folder();

// Whether `path` names an existing folder, an existing file of any other kind, or nothing.
enum class kind { none, file, folder };
kind kind_of(const std::u16string& path);

// The path the library's calls take for a UTF-16 path, naming the same file the platform calls do.
std::filesystem::path path_of(const std::u16string& path);
// And back: the UTF-16 path of one the library gives.
std::u16string u16_of(const std::filesystem::path& path);

}  // namespace cli::os
