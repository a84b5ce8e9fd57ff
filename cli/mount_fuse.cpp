// kvpak mount through FUSE 3: a read-only folder showing a kvpak::file_system.
//
// Loose files and stored entries are read at any offset straight from their reader. A
// compressed entry can only be restored from its start, so it is restored once, whole, into a
// cache of bounded size that the reads of every open file share; its size, which the package
// does not record, is learnt the same way the first time someone asks for it.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "cli/mount.h"
#include "cli/report.h"
#include "cli/text.h"

namespace cli {
namespace {

using content = std::shared_ptr<const std::vector<std::byte>>;

// Restored entries, the least recently used dropped first once they pass the limit. An entry
// larger than the whole cache is still restored for the file that opened it, just not kept.
class content_cache {
 public:
  explicit content_cache(std::uint64_t limit) : limit_(limit) {}

  // The entry's bytes when they are held; null when not.
  content find(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto it = where_.find(path);
    if (it == where_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  content get(const kvpak::file_system& fs, const std::string& path) {
    if (auto held = find(path)) return held;
    auto restored = std::make_shared<const std::vector<std::byte>>(fs.read(path));
    std::lock_guard lock(mutex_);
    if (restored->size() > limit_ || where_.count(path)) return restored;
    order_.emplace_front(path, restored);
    where_[path] = order_.begin();
    held_ += restored->size();
    while (held_ > limit_) {
      held_ -= order_.back().second->size();
      where_.erase(order_.back().first);
      order_.pop_back();
    }
    return restored;
  }

 private:
  std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  std::list<std::pair<std::string, content>> order_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, content>>::iterator> where_;
};

struct served {
  const kvpak::file_system& fs;
  content_cache cache;
  std::time_t mounted = std::time(nullptr);
};

// One open file: its seekable reader, or its restored bytes.
struct open_file {
  std::mutex mutex;  // FUSE may read one open file on several threads
  std::optional<kvpak::file_reader> reader;
  content bytes;
};

served& state() { return *static_cast<served*>(fuse_get_context()->private_data); }

int error_number(const kvpak::error& e) {
  return e.code() == kvpak::make_error_code(kvpak::errc::not_found) ? -ENOENT : -EIO;
}

int do_getattr(const char* path, struct stat* st, fuse_file_info*) {
  served& s = state();
  const auto status = s.fs.stat(path);
  if (!status) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  st->st_atime = st->st_mtime = st->st_ctime = s.mounted;
  if (status->folder) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  std::optional<std::uint64_t> size = status->size;
  if (!size) {
    try {
      size = s.cache.get(s.fs, path)->size();
    } catch (const kvpak::error&) {
      size = 0;  // damaged: listed, and reading it tells the error
    }
  }
  st->st_size = static_cast<off_t>(*size);
  st->st_blocks = static_cast<blkcnt_t>((*size + 511) / 512);
  return 0;
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  const auto status = state().fs.stat(path);
  if (!status) return -ENOENT;
  if (!status->folder) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const auto& item : state().fs.list(path))
    if (fill(buffer, item.name.c_str(), nullptr, 0, fuse_fill_dir_flags{})) break;
  return 0;
}

int do_open(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  served& s = state();
  const auto status = s.fs.stat(path);
  if (!status) return -ENOENT;
  if (status->folder) return -EISDIR;
  try {
    auto file = std::make_unique<open_file>();
    if (auto held = s.cache.find(path)) {
      file->bytes = std::move(held);
    } else {
      kvpak::file_reader reader = s.fs.open(path);
      if (reader.seekable())
        file->reader.emplace(std::move(reader));
      else
        file->bytes = s.cache.get(s.fs, path);
    }
    fi->fh = reinterpret_cast<std::uint64_t>(file.release());
    fi->keep_cache = 1;  // the bytes of an opened file never change under a read-only mount
    return 0;
  } catch (const kvpak::error& e) {
    return error_number(e);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  auto* file = reinterpret_cast<open_file*>(fi->fh);
  if (offset < 0) return -EINVAL;
  const auto at = static_cast<std::uint64_t>(offset);
  if (file->bytes) {
    if (at >= file->bytes->size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(size, file->bytes->size() - at);
    std::memcpy(buffer, file->bytes->data() + at, n);
    return static_cast<int>(n);
  }
  std::lock_guard lock(file->mutex);
  try {
    file->reader->seek(at);
    std::size_t done = 0;
    while (done < size) {
      const std::size_t n = file->reader->read(buffer + done, size - done);
      if (n == 0) break;
      done += n;
    }
    return static_cast<int>(done);
  } catch (const kvpak::error&) {
    return -EIO;
  }
}

int do_release(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<open_file*>(fi->fh);
  return 0;
}

void* do_init(fuse_conn_info*, fuse_config* config) {
  // Nothing in a mount changes while it is mounted (loose files aside, whose sizes the kernel
  // then learns a little later): the kernel may keep names, attributes and contents.
  config->kernel_cache = 1;
  config->entry_timeout = config->attr_timeout = config->negative_timeout = 60;
  return fuse_get_context()->private_data;
}

// Whether the folder holds anything but "." and "..".
bool holds_something(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* d = ::readdir(dir))
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) found = true;
  ::closedir(dir);
  return found;
}

}  // namespace

const char* mount_unavailable() { return nullptr; }

int serve_mount(const kvpak::file_system& fs, const mount_options& o) {
  struct stat st;
  if (::stat(o.mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error(display_arg(o.mountpoint), "is not a folder; create the folder to mount at first");
    return exit_failed;
  }
  if (!o.nonempty && holds_something(o.mountpoint)) {
    error(display_arg(o.mountpoint), "is not empty; mount over its files with --nonempty, or pick an empty folder");
    return exit_failed;
  }

  fuse_operations operations{};
  operations.getattr = do_getattr;
  operations.readdir = do_readdir;
  operations.open = do_open;
  operations.read = do_read;
  operations.release = do_release;
  operations.init = do_init;

  std::vector<std::string> args{"kvpak", "-o", "ro,default_permissions,fsname=kvpak,subtype=kvpak"};
  if (o.debug) args.push_back("-d");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct free_args {  // FUSE copies the arguments it parses into memory of its own
    fuse_args& a;
    ~free_args() { fuse_opt_free_args(&a); }
  } free_fargs{fargs};
  served s{fs, content_cache(o.cache)};
  fuse* f = fuse_new(&fargs, &operations, sizeof operations, &s);
  if (!f) {
    error(display_arg(o.mountpoint), "cannot be mounted: FUSE refused to start");
    return exit_failed;
  }
  if (fuse_mount(f, o.mountpoint.c_str()) != 0) {
    fuse_destroy(f);
    error(display_arg(o.mountpoint), "cannot be mounted (is /dev/fuse there, and fusermount3 installed?)");
    return exit_failed;
  }
  // Ctrl-C and SIGTERM end the mount: FUSE only takes over signals left at their defaults, and a
  // program started in the background of a script inherits SIGINT ignored.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  fuse_session* session = fuse_get_session(f);
  int result = fuse_set_signal_handlers(session);
  // Mounted before going to the background, so that a failure still reaches the terminal and
  // the command returns once the folder shows the packages.
  if (result == 0 && !o.foreground && !o.debug) result = fuse_daemonize(0);
  if (result == 0) {
    fuse_loop_config* config = fuse_loop_cfg_create();
    result = fuse_loop_mt(f, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(session);
  }
  fuse_unmount(f);
  fuse_destroy(f);
  // The loop ends with 0 on `fusermount3 -u`, with the signal's number on Ctrl-C or SIGTERM:
  // both are the way a mount is meant to end.
  return result >= 0 ? exit_ok : exit_failed;
}

}  // namespace cli
