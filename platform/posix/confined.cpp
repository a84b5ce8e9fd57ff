// Confined reading on POSIX: the root is held open, and every component below it is opened
// relative to the folder before it with O_NOFOLLOW, so neither `..` nor a link (even one
// created a moment ago), nor a new folder at the root's old path, leads elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool confined_folder::walk(const std::function<void(const std::string& path, const confined_item& item)>& visit) const {
  // One level of the walk: a folder being listed, held open while folders in it are still to
  // be entered from it. Each is entered from its own descriptor, never by a path from the root,
  // so a walk costs a few calls per folder however deep it goes.
  struct level {
    DIR* dir;  // null once closed; reopened from the nearest level above when needed
    std::vector<confined_item> items;
    std::size_t next = 0;  // the next item to visit
    std::size_t last_folder = 0;  // one past the last folder among the items
    std::size_t path_length = 0;  // of the folder's path
  };
  // Descriptors held at once, beyond which the levels nearest the root let theirs go.
  constexpr std::size_t most_held = 64;
  std::vector<level> stack;
  std::size_t held = 0;
  std::string path;

  // Lists the folder open as `fd`, which it takes: false when it cannot be listed.
  const auto enter = [&](int fd) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      posix::set_last_error(posix::error_from_errno(errno));
      ::close(fd);
      return false;
    }
    level l{dir, {}, 0, 0, path.size()};
    while (const dirent* d = ::readdir(dir)) {
      if (!plain_component(d->d_name)) continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR || type == DT_REG) l.items.push_back({d->d_name, type == DT_DIR});
    }
    std::sort(l.items.begin(), l.items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (std::size_t i = 0; i < l.items.size(); ++i)
      if (l.items[i].folder) l.last_folder = i + 1;
    stack.push_back(std::move(l));
    ++held;
    return true;
  };
  const auto let_go = [&](level& l) {
    if (!l.dir) return;
    ::closedir(l.dir);
    l.dir = nullptr;
    --held;
  };
  // The descriptor of the folder the top level lists, opened again from the nearest level
  // above that holds one when it was let go; -1 when that fails.
  const auto folder_of_top = [&]() -> int {
    std::size_t above = stack.size() - 1;
    while (!stack[above].dir) --above;  // the root is never let go
    const int from = ::dirfd(stack[above].dir);
    if (above == stack.size() - 1) return from;
    const std::size_t begin = stack[above].path_length == 0 ? 0 : stack[above].path_length + 1;
    const int fd = open_folder(from, std::string_view(path).substr(begin, stack.back().path_length - begin));
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    stack.back().dir = dir;
    ++held;
    return fd;
  };

  const int root = is_open() ? ::fcntl(posix::fd_from_handle(handle_), F_DUPFD_CLOEXEC, 0) : -1;
  if (root < 0) {
    posix::set_last_error(is_open() ? posix::error_from_errno(errno) : ERROR_INVALID_HANDLE);
    return false;
  }
  if (!enter(root)) return false;
  while (!stack.empty()) {
    level& top = stack.back();
    if (top.next == top.items.size()) {
      let_go(top);
      stack.pop_back();
      continue;
    }
    const std::size_t at = top.next++;
    path.resize(top.path_length);
    if (!path.empty()) path += '/';
    path += top.items[at].name;
    visit(path, top.items[at]);
    if (!top.items[at].folder) continue;
    const int from = folder_of_top();
    if (from < 0) continue;
    const int fd = ::openat(from, top.items[at].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // No folder left to enter from here: its descriptor is of no more use (the root's always is).
    if (top.next >= top.last_folder && stack.size() > 1) let_go(top);
    if (fd < 0) continue;
    if (held >= most_held)
      for (std::size_t i = 1; i < stack.size(); ++i)
        if (stack[i].dir) {
          let_go(stack[i]);
          break;
        }
    enter(fd);
  }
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
