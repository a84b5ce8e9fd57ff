// Confined reading on POSIX: the root is held open, and every component below it is opened
// relative to the folder before it with O_NOFOLLOW, so neither `..` nor a link (even one
// created a moment ago), nor a new folder at the root's old path, leads elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/confined.h"
#include "platform/fault_seam.h"
#include "platform/posix/posix_path.h"

namespace platform {
namespace {

bool plain_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// A new descriptor of the folder `relative` below the folder `root`, or -1.
int open_folder(int root, std::string_view relative) {
  int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  while (fd >= 0 && !relative.empty()) {
    const auto slash = relative.find('/');
    const std::string component(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    int next = -1;
    if (plain_component(component))
      next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    else
      errno = ENOENT;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fd = next;
  }
  return fd;
}

}  // namespace

confined_folder::confined_folder(const std::string& root) {
  const posix::long_path at(root);
  const int fd = at.ok() ? ::openat(at.at(), at.rest(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) {
    posix::set_last_error(posix::error_from_errno(errno));
    return;
  }
  handle_ = posix::handle_from_fd(fd);
}

confined_folder::~confined_folder() {
  if (is_open()) ::close(posix::fd_from_handle(handle_));
}

bool confined_folder::list(const std::string& relative, std::vector<confined_item>& items) const {
  const int fd = is_open() ? open_folder(posix::fd_from_handle(handle_), relative) : -1;
  if (fd < 0) {
    posix::set_last_error(is_open() ? posix::error_from_errno(errno) : ERROR_INVALID_HANDLE);
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    posix::set_last_error(posix::error_from_errno(errno));
    ::close(fd);
    return false;
  }
  while (const dirent* d = ::readdir(dir)) {
    if (!plain_component(d->d_name)) continue;
    struct stat st;
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      items.push_back({d->d_name, true, 0});
    else if (S_ISREG(st.st_mode))
      items.push_back({d->d_name, false, static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  return true;
}

HANDLE confined_folder::open(const std::string& relative) const {
  const auto slash = relative.rfind('/');
  const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
  const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  int fd = -1;
  if (plain_component(leaf) && is_open()) {
    if (const int dir = open_folder(posix::fd_from_handle(handle_), folder); dir >= 0) {
      // Non-blocking, so that a FIFO put there cannot hang the open; it is refused below.
      fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      const int saved = errno;
      ::close(dir);
      errno = saved;
    }
  } else {
    errno = ENOENT;
  }
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0)) {
    ::close(fd);
    fd = -1;
    errno = EACCES;
  }
  if (fd < 0) {
    posix::set_last_error(errno == ELOOP ? ERROR_ACCESS_DENIED : posix::error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  seam::note_handle(1);
  return posix::handle_from_fd(fd);
}

}  // namespace platform
