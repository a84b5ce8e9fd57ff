/*
 * Makes a folder under a name not yet taken, fills it on request and removes the whole tree when
 * the object goes; read_file gives a file back as one string. Setting up and reading throw on
 * failure, while the destructor gathers file system errors in an error_code and drops them.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/utf16.h"

namespace fs = std::filesystem;

namespace test {

std::u16string u16(const fs::path& path) {
#ifdef _WIN32
  return path.u16string();
#else
  return platform::utf16_from_bytes(path.native());
#endif
}

temp_dir::temp_dir() : temp_dir(fs::temp_directory_path()) {}

// The parent must exist already, since create_directory makes one level only.
temp_dir::temp_dir(const fs::path& parent) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    path_ = parent /
            ("kvpak-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    // False means that a folder of this name is there already, so the next counter value is tried.
    // Other errors throw and so end the loop.
    if (fs::create_directory(path_)) break;
  }
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give write access back so they can go.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are excluded to keep the change inside the tree. Access
    // is given before the iterator steps into the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void temp_dir::write(const fs::path& rel, std::string_view bytes) const {
  const fs::path full = path_ / rel;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + full.string());
}

void temp_dir::mkdir(const fs::path& rel) const { fs::create_directories(path_ / rel); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace test
