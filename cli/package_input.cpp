/*
 * Turns a command's argument into a path that can be opened, whether it names a file or "-".
 * Standard input that has a path of its own is used in place; otherwise it is copied to a
 * temporary file, which the package_input owns and deletes when destroyed. Failures are reported
 * here, and the caller gets a null pointer.
 */
#include "cli/package_input.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/os.h"
#include "cli/report.h"
#include "cli/text.h"

namespace cli {
namespace {

constexpr const char* standard_input = "standard input";

// Copies standard input to a new temporary file; its path, or nothing after reporting why not.
std::optional<std::u16string> spool_standard_input() {
  // Together with the process id this keeps names apart, also between threads that spool at once.
  static std::atomic<unsigned> counter{0};
  std::u16string folder = os::temporary_folder();
  if (!folder.empty() && folder.back() != u'/' && folder.back() != u'\\') folder += u'/';
  std::u16string path;
  os::file file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    path = folder + u16_from_arg("kvpak-stdin-" + std::to_string(os::process_id()) + "-" +
                                 std::to_string(counter++) + ".dat");
    file = os::file(platform::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD code = platform::GetLastError();
    // CREATE_NEW refuses a name that exists, so that case alone moves on to the next number, up to
    // 100 tries; another error would only repeat.
    if (!file && code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
  }
  if (!file) {
    error(standard_input, "cannot be copied to a temporary file in " + display(folder) + ": " + os::last_error_text());
    return std::nullopt;
  }
  os::remove_on_interrupt(path);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), stdin);
    DWORD written = 0;
    if (n > 0 && (!platform::WriteFile(file.handle(), buffer.data(), static_cast<DWORD>(n), &written, nullptr) ||
                  written != n)) {
      error(standard_input, "cannot be copied to a temporary file (" + display(path) + "): " + os::last_error_text());
      break;
    }
    // A full buffer may have more behind it, while fread comes up short only at the end or on an
    // error. An input of 2.5 MiB takes two full rounds and a half one; one of exactly 1 MiB takes
    // a second round that reads 0 and writes nothing.
    if (n == buffer.size()) continue;
    if (std::ferror(stdin)) {
      error(standard_input, std::string("cannot be read: ") + std::strerror(errno));
      break;
    }
    return path;
  }
  // Only the failures that break out of the loop get here. The handle is closed before the partial
  // copy is deleted.
  file.close();
  platform::DeleteFileW(path.c_str());
  os::remove_on_interrupt(u"");
  return std::nullopt;
}

}  // namespace

package_input::package_input(std::u16string path, std::string shown, bool temporary)
    : path_(std::move(path)), shown_(std::move(shown)), temporary_(temporary) {}

package_input::~package_input() {
  if (!temporary_) return;
  platform::DeleteFileW(path_.c_str());
  os::remove_on_interrupt(u"");
}

std::shared_ptr<package_input> package_input::open(std::string_view arg) {
  if (arg != "-") {
    std::u16string path = u16_from_arg(arg);
    // Said here, once for every command, before any of them tries to read it.
    if (os::kind_of(path) == os::kind::folder) {
      error(display_arg(arg), "is a folder, not a package");
      return nullptr;
    }
    return std::shared_ptr<package_input>(new package_input(std::move(path), display_arg(arg), false));
  }
  if (os::is_terminal(stdin)) {
    error(standard_input, "is a terminal; pipe a package in or name its file");
    return nullptr;
  }
  // Not marked temporary, so the destructor leaves the user's own file alone.
  if (auto path = os::standard_input_path())
    return std::shared_ptr<package_input>(new package_input(*path, standard_input, false));
  auto path = spool_standard_input();
  if (!path) return nullptr;
  return std::shared_ptr<package_input>(new package_input(*path, standard_input, true));
}

}  // namespace cli
