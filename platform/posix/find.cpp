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
  unsigned char type;  // what the directory itself said of the entry (d_type)
};

struct search {
  int dir_fd = -1;
  bool basic = false;  // FindExInfoBasic: the directory entry's word on its kind will do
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
  const bool hidden = e.bytes.starts_with('.') && e.bytes != "." && e.bytes != "..";
  if (s.basic && (e.type == DT_DIR || e.type == DT_REG)) {
    data->dwFileAttributes = (e.type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : 0) | (hidden ? FILE_ATTRIBUTE_HIDDEN : 0);
    if (!data->dwFileAttributes) data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    const std::size_t units = std::min<std::size_t>(e.name.size(), MAX_PATH - 1);
    std::copy_n(e.name.data(), units, data->cFileName);
    data->cFileName[units] = 0;
    return;
  }
  struct stat st = {};
  const bool found = ::fstatat(s.dir_fd, e.bytes.c_str(), &st, 0) == 0 ||
                     ::fstatat(s.dir_fd, e.bytes.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  DWORD attributes = 0;
  // An entry gone since the directory was read keeps what the directory said of it, as a
  // Windows listing would: a folder removed meanwhile is still no file.
  if (found ? S_ISDIR(st.st_mode) : e.type == DT_DIR) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (hidden) attributes |= FILE_ATTRIBUTE_HIDDEN;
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

// Reads every entry of the open folder `fd` whose name matches `wildcard`; false (errno set)
// when the folder cannot be read to its end. On Linux straight from getdents64, without a DIR:
// fdopendir would copy the descriptor and check it with calls of its own.
bool read_entries(int fd, const char* wildcard, std::vector<entry>& out) {
  auto take = [&](const char* name, unsigned char type) {
    if (::fnmatch(wildcard, name, FNM_NOESCAPE | FNM_CASEFOLD) == 0) out.push_back({name, utf16_from_name(name), type});
  };
#ifdef __linux__
  alignas(dirent64) char buffer[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
      take(d->d_name, d->d_type);
      at += d->d_reclen;
    }
  }
#else
  DIR* listing = ::fdopendir(::dup(fd));
  if (!listing) return false;
  errno = 0;
  while (const dirent* d = ::readdir(listing)) take(d->d_name, d->d_type);
  const int failure = errno;
  ::closedir(listing);
  errno = failure;
  return failure == 0;
#endif
}

}  // namespace

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  return FindFirstFileExW(pattern, FindExInfoStandard, data, FindExSearchNameMatch, nullptr, 0);
}

HANDLE FindFirstFileExW(const char16_t* pattern, FINDEX_INFO_LEVELS level, WIN32_FIND_DATAW* data, FINDEX_SEARCH_OPS,
                        LPVOID, DWORD) {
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
  s->basic = level == FindExInfoBasic;
  if (const posix::long_path at(dir); at.ok()) s->dir_fd = ::openat(at.at(), at.rest(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dir_fd < 0 || !read_entries(s->dir_fd, wildcard.c_str(), s->entries)) {
    posix::set_last_error(errno == ENOENT ? ERROR_PATH_NOT_FOUND : posix::error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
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
