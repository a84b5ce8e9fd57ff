/*
 * Writes content under names below one root folder on Windows and refuses links it finds on the
 * way. open() makes the root and keeps its path; write() extends that path part by part, making
 * missing folders, then hands the last part to create_with(). When replacing, the content goes to
 * a temporary file beside the target, which is then renamed over it. write() returns text on
 * refusal or failure and an empty optional on success.
 */
#include <windows.h>

#include <atomic>
#include <memory>

#include "cli/os.h"
#include "cli/pieces.h"
#include "cli/target_dir.h"
#include "cli/text.h"

namespace cli {

struct target_dir::state {
  std::u16string root;  // ends in a backslash
};

namespace {

const wchar_t* wide(const std::u16string& path) { return reinterpret_cast<const wchar_t*>(path.c_str()); }

// upto is inclusive and must be below parts.size(): with parts a, b, c and upto 1 the result names
// a\b.
std::string shown(const std::vector<std::u16string_view>& parts, std::size_t upto) {
  std::u16string path;
  for (std::size_t i = 0; i <= upto; ++i) {
    if (i) path += u'\\';
    path += parts[i];
  }
  return "'" + display(path) + "'";
}

bool write_all(HANDLE file, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile counts in a 32-bit DWORD, so larger data goes out in steps of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    // Success with nothing written counts as failure, or the loop would never end.
    if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// Creates `path` as a new file (never opening through a link) and writes what `from` gives to
// it, through a borrowed piece buffer. The file is removed when that fails or `from` throws.
std::optional<std::string> create_with(const std::u16string& path, target_dir::content& from, const std::string& where) {
  // CREATE_NEW tests for the file and creates it in one step, so a file that appears after write()
  // looked is reported and not overwritten. Share mode 0 keeps others from opening it until the
  // handle is closed.
  const HANDLE file = ::CreateFileW(wide(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      return where + " exists already (--force replaces it, --skip-existing keeps it)";
    return "cannot create " + where + ": " + os::error_text(code);
  }
  const auto piece = borrow_piece();
  unsigned char* const buffer = piece->bytes.get();
  bool ok = true;
  DWORD code = 0;
  // On both failure paths the handle is closed before the delete: it does not share delete access,
  // so DeleteFileW would fail while it is open.
  try {
    while (ok)
      if (const std::size_t n = from.read(buffer, piece_size))
        ok = write_all(file, buffer, n), code = ::GetLastError();
      else
        break;
  } catch (...) {
    ::CloseHandle(file);
    ::DeleteFileW(wide(path));
    throw;
  }
  if (!::CloseHandle(file)) ok = false;
  if (!ok) {
    ::DeleteFileW(wide(path));
    return "cannot write " + where + ": " + os::error_text(code);
  }
  return std::nullopt;
}

}  // namespace

// Windows offers no descriptor-relative calls to keep folders open for; every write walks.
struct target_dir::trail::held {};
target_dir::trail::trail(std::size_t) {}
target_dir::trail::~trail() = default;
target_dir::trail::trail(trail&&) noexcept = default;
target_dir::trail& target_dir::trail::operator=(trail&&) noexcept = default;

target_dir::target_dir(std::unique_ptr<state> s) : state_(std::move(s)) {}
target_dir::~target_dir() = default;

std::unique_ptr<target_dir> target_dir::open(const std::u16string& path, std::string& error) {
  if (auto why = os::make_folders(path)) {
    error = *why;
    return nullptr;
  }
  if (os::kind_of(path) != os::kind::folder) {
    error = "it is not a folder";
    return nullptr;
  }
  auto s = std::make_unique<state>();
  s->root = path;
  // write() appends the first part directly to root, so a separator is added unless the path
  // brings one.
  if (s->root.back() != u'\\' && s->root.back() != u'/') s->root += u'\\';
  return std::unique_ptr<target_dir>(new target_dir(std::move(s)));
}

std::optional<std::string> target_dir::write(trail&, const std::vector<std::u16string_view>& parts, content& from,
                                             existing policy, bool& kept) {
  kept = false;
  const bool replace = policy == existing::replace;
  if (parts.empty()) return "the name is empty";
  // Windows offers no descriptor-relative calls here; each folder is checked for a reparse
  // point (a link or a junction) right after it is found or made, before anything enters it.
  std::u16string path = state_->root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path += parts[i];
    DWORD attributes = ::GetFileAttributesW(wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // Another writer may make the same folder in between, so ERROR_ALREADY_EXISTS is accepted
      // and the attributes are read again to judge what stands there now.
      if (!::CreateDirectoryW(wide(path), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return "cannot create the folder " + shown(parts, i) + ": " + os::error_text(::GetLastError());
      attributes = ::GetFileAttributesW(wide(path));
    }
    // The attributes are those of the link itself. This test comes before the next because a
    // junction also carries the directory attribute and would pass as a folder.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return shown(parts, i) + " in the target folder is a link; nothing is written through links";
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return shown(parts, i) + " is a file in the target folder, not a folder";
    path += u'\\';
  }

  const std::string where = shown(parts, parts.size() - 1);
  const std::u16string folder = path;
  path += parts.back();
  const DWORD attributes = ::GetFileAttributesW(wide(path));
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Links and folders are refused under every policy, so keep and replace apply to existing
    // files alone.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return where + " in the target folder is a link; it is not replaced";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return where + " is a folder in the target folder";
    if (policy == existing::keep) {
      kept = true;
      return std::nullopt;
    }
    if (!replace) return where + " exists already (--force replaces it, --skip-existing keeps it)";
  }
  if (!replace) return create_with(path, from, where);

  // Shared by all target_dir objects and atomic, so concurrent writes in one process get different
  // temporary names; the process id in the name separates processes.
  static std::atomic<unsigned> counter{0};
  // Staying in the target's folder keeps the rename on one volume, and the old file remains until
  // the new content is complete.
  std::u16string temp = folder;
  for (char c : ".kvpak-" + std::to_string(os::process_id()) + "-" + std::to_string(counter++) + ".tmp") temp += char16_t(c);
  if (auto why = create_with(temp, from, where)) return why;
  if (!::MoveFileExW(wide(temp), wide(path), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(wide(temp));
    return "cannot replace " + where + ": " + os::error_text(code);
  }
  return std::nullopt;
}

}  // namespace cli
