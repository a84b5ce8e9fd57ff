// Directory searches on POSIX.
//
// A search reads the whole directory when it starts and reports "." and ".." first, then the
// other names in a fixed order: by UTF-16 code units with 'a'..'z' folded to 'A'..'Z', ties
// broken by the unfolded units. Listings, and so packages, come out the same on every machine
// for the same tree. Attributes are taken when an entry is reported.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/fault_seam.h"
#include "platform/posix/posix_path.h"
#include "platform/utf16.h"
#include "platform/win32.h"

namespace platform {
namespace {

struct entry {
  std::string bytes;
  std::u16string name;
  bool directory_when_read;  // what the directory itself said of the entry (d_type)
};

struct search {
  int dir_fd = -1;
  std::vector<entry> entries;
  std::size_t next = 0;
  ~search() {
    if (dir_fd >= 0) ::close(dir_fd);
  }
};

char16_t fold(char16_t u) { return (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 0x20) : u; }

bool listing_order(const entry& a, const entry& b) {
  const auto dots = [](const std::u16string& n) { return n == u"." ? 0 : n == u".." ? 1 : 2; };
  if (dots(a.name) != dots(b.name)) return dots(a.name) < dots(b.name);
  const bool folded_less = std::lexicographical_compare(
      a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
      [](char16_t x, char16_t y) { return fold(x) < fold(y); });
  const bool folded_greater = std::lexicographical_compare(
      b.name.begin(), b.name.end(), a.name.begin(), a.name.end(),
      [](char16_t x, char16_t y) { return fold(x) < fold(y); });
  if (folded_less != folded_greater) return folded_less;
  return a.name < b.name;
}

void fill(const search& s, const entry& e, WIN32_FIND_DATAW* data) {
  *data = {};
  struct stat st = {};
  const bool found = ::fstatat(s.dir_fd, e.bytes.c_str(), &st, 0) == 0 ||
                     ::fstatat(s.dir_fd, e.bytes.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  DWORD attributes = 0;
  // An entry gone since the directory was read keeps what the directory said of it, as a
  // Windows listing would: a folder removed meanwhile is still no file.
  if (found ? S_ISDIR(st.st_mode) : e.directory_when_read) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (e.bytes.starts_with('.') && e.bytes != "." && e.bytes != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (found && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  data->dwFileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (found && !S_ISDIR(st.st_mode)) {
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(st.st_size);
  }
  const std::size_t units = std::min<std::size_t>(e.name.size(), MAX_PATH - 1);
  std::copy_n(e.name.data(), units, data->cFileName);
  data->cFileName[units] = 0;
}

}  // namespace

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  seam::note_call(seam::call::find_first);
  const auto path = posix::path_bytes(pattern);
  if (!path) {
    posix::set_last_error(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const auto slash = path->rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash);
  const std::string wildcard = slash == std::string::npos ? *path : path->substr(slash + 1);
  if (wildcard.empty()) {
    posix::set_last_error(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }

  auto s = std::make_unique<search>();
  if (const posix::long_path at(dir); at.ok()) s->dir_fd = ::openat(at.at(), at.rest(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = s->dir_fd < 0 ? nullptr : ::fdopendir(::dup(s->dir_fd));
  if (!listing) {
    posix::set_last_error(errno == ENOENT ? ERROR_PATH_NOT_FOUND : posix::error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  while (const dirent* d = ::readdir(listing)) {
    if (::fnmatch(wildcard.c_str(), d->d_name, FNM_NOESCAPE | FNM_CASEFOLD) == 0)
      s->entries.push_back({d->d_name, utf16_from_name(d->d_name), d->d_type == DT_DIR});
  }
  ::closedir(listing);
  if (s->entries.empty()) {
    posix::set_last_error(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::sort(s->entries.begin(), s->entries.end(), listing_order);
  if (seam::dots_come_last())
    std::stable_partition(s->entries.begin(), s->entries.end(),
                          [](const entry& e) { return e.name != u"." && e.name != u".."; });
  fill(*s, s->entries[s->next++], data);
  seam::note_handle(1);
  return s.release();
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  seam::note_call(seam::call::find_next);
  auto* s = static_cast<search*>(find);
  if (s->next == s->entries.size()) {
    posix::set_last_error(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  fill(*s, s->entries[s->next++], data);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  seam::note_call(seam::call::find_close);
  delete static_cast<search*>(find);
  seam::note_handle(-1);
  return TRUE;
}

}  // namespace platform
