// File, attribute and directory calls on POSIX, and the process's number.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "platform/fault_seam.h"
#include "platform/open_to_read.h"
#include "platform/posix/posix_path.h"
#include "platform/utf16.h"
#include "platform/win32.h"

namespace platform {
namespace posix {
namespace {
thread_local DWORD last_error = 0;
// A single read() or write() moves at most about 2 GiB on Linux; stay below that.
constexpr std::size_t max_chunk = 1u << 30;
}  // namespace

std::optional<std::string> path_bytes(const char16_t* path) {
  std::u16string text(path);
  for (auto& u : text)
    if (u == u'\\') u = u'/';
  return bytes_from_utf16(text);
}

DWORD error_from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC: case EFBIG: case EDQUOT: return ERROR_DISK_FULL;
    default: return ERROR_INVALID_PARAMETER;
  }
}

void set_last_error(DWORD code) { last_error = code; }

long_path::long_path(const std::string& path) : at_(AT_FDCWD), rest_(path.c_str()) {
#ifdef O_PATH
  constexpr int search_only = O_PATH;  // needs no right to read the folder, only to pass it
#else
  constexpr int search_only = O_RDONLY;
#endif
  constexpr std::size_t most = PATH_MAX - 1;  // the bytes of a path one call takes
  std::string_view rest(path);
  while (rest.size() > most) {
    // The longest leading piece that fits and ends before a separator; a single name longer
    // than that is too long for any call.
    const auto cut = rest.substr(0, most).rfind('/');
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      ok_ = false;
      return;
    }
    const std::string piece(rest.substr(0, cut));
    const int next = ::openat(at_, piece.c_str(), O_DIRECTORY | O_CLOEXEC | search_only);
    const int saved = errno;
    if (held_ >= 0) ::close(held_);
    errno = saved;
    held_ = next;
    if (next < 0) {
      at_ = AT_FDCWD;
      ok_ = false;
      return;
    }
    at_ = next;
    rest.remove_prefix(cut + 1);
  }
  rest_ = rest.data();  // a suffix of `path`, so it still ends in NUL
}

long_path::~long_path() {
  if (held_ >= 0) ::close(held_);
}

}  // namespace posix

using namespace posix;

DWORD GetLastError() { return last_error; }

namespace {

// CreateFileW, telling what fstat saw of the file it opened; the test seam has had its say.
HANDLE open_file(const char16_t* name, DWORD access, DWORD disposition, DWORD flags, struct stat& st) {
  const auto path = path_bytes(name);
  if (!path) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool want_directory = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must never block the open
  const bool reads = access & GENERIC_READ, writes = access & GENERIC_WRITE;
  oflags |= (reads && writes) ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT; break;  // truncated below, once known to be a file
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: case OPEN_EXISTING: break;
    default: set_last_error(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  const long_path at(*path);
  const int fd = at.ok() ? ::openat(at.at(), at.rest(), oflags, 0666) : -1;
  if (fd < 0) {
    set_last_error(error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  st = {};
  // O_NONBLOCK means nothing for a regular file or a folder; nothing else is kept open. An empty
  // file, such as one just created, is not truncated: on some file systems that makes the
  // close start writing the whole file back.
  const bool ok = ::fstat(fd, &st) == 0 &&
                  (S_ISREG(st.st_mode) || (want_directory && S_ISDIR(st.st_mode))) &&
                  (!S_ISREG(st.st_mode) || st.st_size == 0 ||
                   !(disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) ||
                   ::ftruncate(fd, 0) == 0);
  if (!ok) {
    // A file of a kind that is not opened (a folder, a FIFO, a device) sets no errno: the
    // value there is left from an earlier call. Windows says "access denied" for a folder.
    const bool wrong_kind = st.st_mode != 0 && !S_ISREG(st.st_mode);
    set_last_error(wrong_kind ? ERROR_ACCESS_DENIED : error_from_errno(errno));
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }
  seam::note_handle(1);
  return handle_from_fd(fd);
}

HANDLE create_file(const char16_t* name, DWORD access, DWORD disposition, DWORD flags, struct stat& st) {
  seam::note_call(seam::call::create_file);
  if (seam::open_fails(name)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return open_file(name, access, disposition, flags, st);
}

}  // namespace

HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD /*share: not enforced*/,
                   LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags, HANDLE) {
  struct stat st;
  return create_file(name, access, disposition, flags, st);
}

HANDLE open_to_read(const char16_t* path, std::uint64_t& size) {
  struct stat st;
  const HANDLE file = create_file(path, GENERIC_READ, OPEN_EXISTING, 0, st);
  size = file == INVALID_HANDLE_VALUE ? 0 : static_cast<std::uint64_t>(st.st_size);
  return file;
}

bool probe_to_read(const char16_t* path, std::uint64_t& size) {
  size = 0;
  // Counted and failed as the open it stands for.
  seam::note_call(seam::call::create_file);
  if (seam::open_fails(path)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  struct stat st;
  if (const auto bytes = path_bytes(path)) {
    const long_path at(*bytes);
    if (at.ok() && ::fstatat(at.at(), at.rest(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      // Group and other bits decide for anyone but the owner, and the owner's alone for them.
      static const uid_t me = ::geteuid();
      const bool readable = me == 0 || (st.st_uid == me ? (st.st_mode & S_IRUSR) != 0
                                                        : (st.st_mode & S_IRGRP) && (st.st_mode & S_IROTH));
      if (readable) {
        size = static_cast<std::uint64_t>(st.st_size);
        return true;
      }
    }
  }
  // Not there, not a regular file, or perhaps not readable: the open says which, in its words.
  const HANDLE file = open_file(path, GENERIC_READ, OPEN_EXISTING, 0, st);
  if (file == INVALID_HANDLE_VALUE) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  CloseHandle(file);
  return true;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
  seam::note_call(seam::call::read_file);
  seam::note_read(to_read);
  if (read) *read = 0;
  std::size_t want = to_read;
  if (seam::read_fails()) want /= 2;
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  // With an OVERLAPPED the read is positioned, as Windows does it for a handle opened without
  // FILE_FLAG_OVERLAPPED: pread, which leaves the file offset alone and so serves many threads.
  const off_t at = overlapped ? static_cast<off_t>(std::uint64_t{overlapped->OffsetHigh} << 32 | overlapped->Offset) : 0;
  while (done < want) {
    const std::size_t chunk = std::min(want - done, max_chunk);
    const ssize_t n = overlapped ? ::pread(fd_from_handle(file), out + done, chunk, at + static_cast<off_t>(done))
                                 : ::read(fd_from_handle(file), out + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_last_error(error_from_errno(errno));
      if (read) *read = static_cast<DWORD>(done);
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (read) *read = static_cast<DWORD>(done);
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED) {
  seam::note_call(seam::call::write_file);
  if (written) *written = 0;
  std::size_t want = to_write;
  const bool fault = seam::write_fails();
  if (fault) want /= 2;
  const auto* in = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::write(fd_from_handle(file), in + done, std::min(want - done, max_chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      set_last_error(n < 0 ? error_from_errno(errno) : ERROR_DISK_FULL);
      if (written) *written = static_cast<DWORD>(done);
      return FALSE;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written) *written = static_cast<DWORD>(done);
  if (fault) {
    set_last_error(ERROR_DISK_FULL);
    return FALSE;
  }
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method) {
  seam::note_call(seam::call::set_file_pointer);
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(fd_from_handle(file), distance.QuadPart, whence);
  if (at < 0) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  if (new_position) new_position->QuadPart = at;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  seam::note_call(seam::call::get_file_size);
  struct stat st;
  if (::fstat(fd_from_handle(file), &st) != 0) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  const int fd = fd_from_handle(file);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ::ftruncate(fd, at) != 0) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  struct stat st;
  if (::fstat(fd_from_handle(file), &st) != 0) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  *info = {};
  info->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  info->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
  info->nFileSizeLow = static_cast<DWORD>(st.st_size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  seam::note_call(seam::call::close_handle);
  if (::close(fd_from_handle(object)) != 0) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  seam::note_handle(-1);
  return TRUE;
}

DWORD GetFileAttributesW(const char16_t* name) {
  seam::note_call(seam::call::get_attributes);
  const auto path = path_bytes(name);
  if (!path) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  const long_path at(*path);
  struct stat st;
  if (!at.ok() ||
      (::fstatat(at.at(), at.rest(), &st, 0) != 0 && ::fstatat(at.at(), at.rest(), &st, AT_SYMLINK_NOFOLLOW) != 0)) {
    set_last_error(error_from_errno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  std::string_view base(*path);
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (const auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base.starts_with('.') && base != "." && base != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryW(const char16_t* name, LPSECURITY_ATTRIBUTES) {
  seam::note_call(seam::call::create_directory);
  const auto path = path_bytes(name);
  if (!path) {
    set_last_error(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const long_path at(*path);
  if (!at.ok() || ::mkdirat(at.at(), at.rest(), 0777) != 0) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileExW(const char16_t* existing, const char16_t* new_name, DWORD flags) {
  seam::note_call(seam::call::move_file);
  // rename() always replaces what stands at the new name; a move that must not replace has no
  // single POSIX call, and nothing here asks for one.
  if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto from = path_bytes(existing), to = path_bytes(new_name);
  if (!from || !to) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Windows does not replace a read-only file; neither do we. A link there is replaced itself,
  // whatever it points to.
  const long_path old_at(*from), new_at(*to);
  struct stat st;
  if (new_at.ok() && ::fstatat(new_at.at(), new_at.rest(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      !(st.st_mode & S_IWUSR)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!old_at.ok() || !new_at.ok() || ::renameat(old_at.at(), old_at.rest(), new_at.at(), new_at.rest()) != 0) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // The new name is durable once the folder that holds it is. The move has happened either
    // way, so a folder that cannot be synced (some file systems refuse) does not fail it.
    const auto slash = to->rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to->substr(0, slash);
    const long_path folder_at(folder);
    if (const int fd = folder_at.ok() ? ::openat(folder_at.at(), folder_at.rest(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return TRUE;
}

BOOL DeleteFileW(const char16_t* name) {
  seam::note_call(seam::call::delete_file);
  const auto path = path_bytes(name);
  if (!path) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const long_path at(*path);
  if (!at.ok() || ::unlinkat(at.at(), at.rest(), 0) != 0) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  seam::note_call(seam::call::flush_file);
  if (::fsync(fd_from_handle(file)) != 0) {
    set_last_error(error_from_errno(errno));
    return FALSE;
  }
  return TRUE;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

}  // namespace platform
