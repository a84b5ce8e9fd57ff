/*
 * Serves the loose files of a folder on disk as a mount. The constructor walks the folder once and
 * collects the file paths; from then on a file is known by its position in that list, which the
 * merged index hands back to size(), read() and open(). Each of these opens the file afresh under
 * the held root, so content is current while the set of names stays as it was at mounting.
 */
#include "fs/folder_mount.h"

#include <algorithm>
#include <kvpak/error.h>

#include "platform/confined.h"
#include "platform/win32.h"

namespace kvpak::fs {
namespace {

[[noreturn]] void fail(errc code, const std::string& what) { throw error(make_error_code(code), what); }

// An open loose file, read from its own handle.
class loose_file {
 public:
  loose_file(const platform::confined_folder& root, const std::string& name)
      : handle_(root.open(name)), name_(name) {
    // Throwing from the constructor means the destructor does not run, so an invalid handle is
    // never closed. Whatever the cause, a failed open is reported as not_found.
    if (handle_ == INVALID_HANDLE_VALUE) fail(errc::not_found, name);
  }
  loose_file(const loose_file&) = delete;
  loose_file& operator=(const loose_file&) = delete;
  ~loose_file() { platform::CloseHandle(handle_); }

  std::uint64_t size() const {
    LARGE_INTEGER size;
    if (!platform::GetFileSizeEx(handle_, &size)) fail(errc::io_error, name_);
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::size_t read(void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      // ReadFile takes a 32-bit count and may deliver less than asked, hence the cap and the loop:
      // 5 GiB takes at least five calls. A count of 0 is the end of the file and leaves the result
      // short.
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
      DWORD got = 0;
      if (!platform::ReadFile(handle_, out + done, want, &got, nullptr)) fail(errc::io_error, name_);
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  void seek(std::uint64_t position) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    if (!platform::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) fail(errc::io_error, name_);
  }

 private:
  HANDLE handle_;
  std::string name_;
};

class loose_reader final : public file_reader::body {
 public:
  loose_reader(const platform::confined_folder& root, const std::string& name) : file_(root, name) {}
  std::size_t read(void* buffer, std::size_t size) override {
    const std::size_t n = file_.read(buffer, size);
    position_ += n;
    return n;
  }
  std::optional<std::uint64_t> size() const override { return file_.size(); }
  bool seekable() const override { return true; }
  void seek(std::uint64_t position) override {
    file_.seek(position);
    // Set only after the file has moved, so tell() keeps the old position when the seek throws.
    position_ = position;
  }
  std::uint64_t tell() const override { return position_; }

 private:
  loose_file file_;
  std::uint64_t position_ = 0;
};

}  // namespace

folder_mount::folder_mount(std::string root) : root_(root) {
  // Items come in name order, so that of two names equal but for case the same one wins on
  // every run; a folder below that cannot be listed contributes nothing.
  const bool listed = root_.is_open() && root_.walk([this](const std::string& path, const platform::confined_item& item) {
    // Only files are kept; the merged index makes folders from the paths, so a folder with no
    // files below it does not appear in the tree.
    if (!item.folder) names_.push_back(path);
  });
  if (!listed) fail(errc::not_found, root);
}

// A file that has gone since mounting gives no size instead of an error, so one such file does not
// make a whole listing fail.
std::optional<std::uint64_t> folder_mount::size(std::size_t file) const {
  try {
    return loose_file(root_, names_[file]).size();
  } catch (const error&) {
    return std::nullopt;
  }
}

std::vector<std::byte> folder_mount::read(std::size_t file) const {
  loose_file f(root_, names_[file]);
  std::vector<std::byte> bytes(static_cast<std::size_t>(f.size()));
  // The file may have shrunk since its size was taken: with 100 bytes expected and 60 read, the
  // result is cut to 60. Bytes added in between are not read.
  bytes.resize(f.read(bytes.data(), bytes.size()));
  return bytes;
}

file_reader folder_mount::open(std::size_t file) const {
  return file_reader(std::make_unique<loose_reader>(root_, names_[file]));
}

}  // namespace kvpak::fs
