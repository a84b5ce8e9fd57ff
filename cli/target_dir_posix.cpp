#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cli/os.h"
#include "cli/pieces.h"
#include "cli/target_dir.h"
#include "cli/text.h"
#include "platform/utf16.h"

namespace cli {

struct target_dir::state {
  int fd = -1;
};

namespace {

// A descriptor that closes itself, unless it is the target folder's own.
class dir_fd {
 public:
  dir_fd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  dir_fd(const dir_fd&) = delete;
  dir_fd& operator=(const dir_fd&) = delete;
  ~dir_fd() { reset(-1, false); }
  void reset(int fd, bool owned) {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = fd;
    owned_ = owned;
  }
  int get() const { return fd_; }
  void disown() { owned_ = false; }

 private:
  int fd_;
  bool owned_;
};

std::string shown(const std::vector<std::u16string_view>& parts, std::size_t upto) {
  std::u16string path;
  for (std::size_t i = 0; i <= upto; ++i) {
    if (i) path += u'\\';
    path += parts[i];
  }
  return "'" + display(path) + "'";
}

// Why the thing at `name` in `dir` is in the way of a folder or a new file.
std::string in_the_way(int dir, const char* name, const std::string& where) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return where + " in the target folder is a link; nothing is written through links";
    if (S_ISDIR(st.st_mode)) return where + " is a folder in the target folder";
    return where + " is a file in the target folder, not a folder";
  }
  return where + ": " + std::strerror(errno);
}

bool write_all(int fd, const unsigned char* data, std::size_t size, int& error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, std::size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes what `from` gives to `fd` through a borrowed piece buffer; closes `fd` and removes
// `name` in `dir` when that fails or `from` throws.
bool write_closed(int dir, const char* name, int fd, target_dir::content& from, int& error) {
  const auto piece = borrow_piece();
  unsigned char* const buffer = piece->bytes.get();
  bool ok = true;
  try {
    while (ok)
      if (const std::size_t n = from.read(buffer, piece_size))
        ok = write_all(fd, buffer, n, error);
      else
        break;
  } catch (...) {
    ::close(fd);
    ::unlinkat(dir, name, 0);
    throw;
  }
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (!ok) ::unlinkat(dir, name, 0);
  return ok;
}

}  // namespace

// The folders on the way to a thread's last file: level i is names[i], open as fds[i]. Deeper
// folders are entered afresh each time, so that a name of thousands of components cannot use
// up the process's descriptors.
struct target_dir::trail::held {
  explicit held(std::size_t levels) : most(levels) { fds.reserve(most); }

  std::size_t most;
  std::vector<std::string> names;
  std::vector<int> fds;

  ~held() { keep(0); }
  void keep(std::size_t levels) {
    while (fds.size() > levels) {
      ::close(fds.back());
      fds.pop_back();
      names.pop_back();
    }
  }
};

target_dir::trail::trail(std::size_t levels) : held_(std::make_unique<held>(levels)) {}
target_dir::trail::~trail() = default;
target_dir::trail::trail(trail&&) noexcept = default;
target_dir::trail& target_dir::trail::operator=(trail&&) noexcept = default;

target_dir::target_dir(std::unique_ptr<state> s) : state_(std::move(s)) {}

target_dir::~target_dir() {
  if (state_ && state_->fd >= 0) ::close(state_->fd);
}

std::unique_ptr<target_dir> target_dir::open(const std::u16string& path, std::string& error) {
  if (auto why = os::make_folders(path)) {
    error = *why;
    return nullptr;
  }
  std::u16string text = path;
  for (auto& u : text)
    if (u == u'\\') u = u'/';
  const auto bytes = platform::bytes_from_utf16(text);
  if (!bytes) {
    error = "the name cannot be carried by this system";
    return nullptr;
  }
  auto s = std::make_unique<state>();
  s->fd = ::open(bytes->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<target_dir>(new target_dir(std::move(s)));
}

std::optional<std::string> target_dir::write(trail& t, const std::vector<std::u16string_view>& parts, content& from,
                                             existing policy, bool& kept) {
  if (parts.empty()) return "the name is empty";
  std::vector<std::string> names;
  for (auto part : parts) {
    auto bytes = platform::bytes_from_utf16(part);
    if (!bytes || bytes->empty() || bytes->find('/') != std::string::npos) return "the name cannot be carried by this system";
    names.push_back(std::move(*bytes));
  }

  // Folders the last write held open are entered as they are: they were entered without
  // following links, and a descriptor keeps naming the folder it was opened on.
  if (!t.held_) t.held_ = std::make_unique<trail::held>(0);
  trail::held& h = *t.held_;
  std::size_t same = 0;
  while (same < h.fds.size() && same + 1 < names.size() && h.names[same] == names[same]) ++same;
  h.keep(same);
  dir_fd dir(same == 0 ? state_->fd : h.fds[same - 1], false);
  for (std::size_t i = same; i + 1 < names.size(); ++i) {
    const char* name = names[i].c_str();
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir.get(), name, flags);
    if (next < 0 && errno == ENOENT) {
      // Another thread may make the same folder in between: then it is there, and is used.
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST)
        return "cannot create the folder " + shown(parts, i) + ": " + std::strerror(errno);
      next = ::openat(dir.get(), name, flags);
    }
    if (next < 0) return in_the_way(dir.get(), name, shown(parts, i));
    dir.reset(next, true);
    if (i < h.most) {
      h.names.push_back(names[i]);
      h.fds.push_back(next);  // room reserved: cannot throw
      dir.disown();
    }
  }

  const char* name = names.back().c_str();
  const std::string where = shown(parts, parts.size() - 1);
  constexpr int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int error = 0;
  kept = false;
  if (policy != existing::replace) {
    // O_EXCL refuses whatever stands at the name, a dangling link included.
    const int fd = ::openat(dir.get(), name, create, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return "cannot create " + where + ": " + std::strerror(errno);
      struct stat st {};
      if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return where + " in the target folder is a link; it is not replaced";
      if (S_ISDIR(st.st_mode)) return where + " is a folder in the target folder";
      if (policy == existing::keep) {
        kept = true;
        return std::nullopt;
      }
      return where + " exists already (--force replaces it, --skip-existing keeps it)";
    }
    if (!write_closed(dir.get(), name, fd, from, error)) return "cannot write " + where + ": " + std::strerror(error);
    return std::nullopt;
  }

  struct stat st {};
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return where + " in the target folder is a link; it is not replaced";
    if (S_ISDIR(st.st_mode)) return where + " is a folder in the target folder";
  }
  // The new content goes to a file of its own first, and renaming it over the old one
  // replaces the name itself: it cannot reach through a link put there meanwhile.
  static std::atomic<unsigned> counter{0};
  const std::string temp = ".kvpak-" + std::to_string(os::process_id()) + "-" + std::to_string(counter++) + ".tmp";
  const int fd = ::openat(dir.get(), temp.c_str(), create, 0666);
  if (fd < 0) return "cannot create a temporary file beside " + where + ": " + std::strerror(errno);
  if (!write_closed(dir.get(), temp.c_str(), fd, from, error)) return "cannot write " + where + ": " + std::strerror(error);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name) != 0) {
    error = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return "cannot write " + where + ": " + std::strerror(error);
  }
  return std::nullopt;
}

}  // namespace cli
