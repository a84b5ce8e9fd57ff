// kvpak mount through FUSE 3: a read-only folder showing a kvpak::file_system.
//
// Reading many small files through the kernel costs round trips to this process more than
// anything else, so the mount spares what it can: files are never opened here (a read names its
// file by path, see read_cache.h), a listing hands over every file's attributes with the names,
// and the kernel keeps names, attributes and contents, which never change while mounted.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/in_order.h"
#include "cli/mount.h"
#include "cli/read_cache.h"
#include "cli/report.h"
#include "cli/text.h"

namespace cli {
namespace {

struct served {
  const kvpak::file_system& fs;
  read_cache reads;
  std::time_t mounted = std::time(nullptr);
};

served& state() { return *static_cast<served*>(fuse_get_context()->private_data); }

// The error a request answers for a failed call of the library.
template <typename F>
int answer(F&& call) {
  try {
    return call();
  } catch (const kvpak::error& e) {
    return e.code() == kvpak::make_error_code(kvpak::errc::not_found) ? -ENOENT : -EIO;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

// A path below `folder` ("/" for the top).
std::string child_path(const char* folder, const std::string& name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

// A file's or folder's attributes. A compressed entry that is too damaged for its size to be
// learnt answers EIO already here: with a size unknown, the kernel would take it for an empty
// file and never ask to read it.
int attributes(served& s, const std::string& path, struct stat* st) {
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
  return answer([&] {
    const std::uint64_t size = status->size ? *status->size : s.reads.size(path);
    st->st_size = static_cast<off_t>(size);
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    return 0;
  });
}

int do_getattr(const char* path, struct stat* st, fuse_file_info*) { return attributes(state(), path, st); }

// A listing is mostly followed by a look at every file in it (ls -l, find, a file manager,
// cat *), and a compressed entry's size is only known once it has been restored. So a listing
// the kernel wants with attributes first restores the folder's compressed entries on every
// core, into the cache, but no more of them than the cache holds: past that it would only push
// out what it just restored. The kernel asks for the attributes of the rest one by one.
void restore_ahead(served& s, const std::vector<std::string>& paths) {
  std::vector<const std::string*> unknown;
  for (const auto& path : paths) {
    const auto status = s.fs.stat(path);
    if (status && !status->folder && !status->size) unknown.push_back(&path);
  }
  if (unknown.empty()) return;
  std::atomic<std::uint64_t> restored{0};
  in_order_work w;
  w.count = unknown.size();
  w.work = [&](unsigned, std::size_t i) {
    if (restored.load(std::memory_order_relaxed) >= s.reads.limit()) return;
    answer([&] {  // a damaged entry: its own lookup tells
      restored += s.reads.size(*unknown[i]);
      return 0;
    });
  };
  w.publish = [](std::size_t) {};
  run_in_order(w, default_jobs());
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info*,
               fuse_readdir_flags flags) {
  served& s = state();
  const auto status = s.fs.stat(path);
  if (!status) return -ENOENT;
  if (!status->folder) return -ENOTDIR;
  const auto items = s.fs.list(path);
  const bool plus = flags & FUSE_READDIR_PLUS;
  // Every entry is filled with the offset of the next, so that FUSE hands the kernel each
  // entry's attributes (it drops them for a listing made in one go without offsets).
  std::vector<std::string> paths;
  for (const auto& item : items) paths.push_back(child_path(path, item.name));
  if (plus && offset == 0) restore_ahead(s, paths);
  const auto start = static_cast<std::size_t>(std::max<off_t>(offset, 0));
  const char* const dots[] = {".", ".."};
  for (std::size_t i = start; i < items.size() + 2; ++i) {
    // Always the type, so that find and ls tell files from folders without asking; all the
    // attributes when they are known without restoring anything more.
    struct stat st {};
    auto with = fuse_fill_dir_flags{};
    const std::size_t item = i - 2;
    if (i < 2) {
      st.st_mode = S_IFDIR;
    } else {
      const auto known = s.fs.stat(paths[item]);
      if (plus && known && (known->folder || known->size) && attributes(s, paths[item], &st) == 0)
        with = FUSE_FILL_DIR_PLUS;
      else
        st.st_mode = items[item].folder ? S_IFDIR : S_IFREG;
    }
    if (fill(buffer, i < 2 ? dots[i] : items[item].name.c_str(), &st, static_cast<off_t>(i + 1), with)) break;
  }
  return 0;
}

// Opening needs no word from this process: answering ENOSYS once tells the kernel so, which
// spares two round trips (open, release) for every file. The mount being read-only, the
// kernel refuses writing itself.
int do_open(const char*, fuse_file_info*) { return -ENOSYS; }

int do_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (offset < 0) return -EINVAL;
  return answer([&] { return static_cast<int>(state().reads.read(path, buffer, size, static_cast<std::uint64_t>(offset))); });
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
  served s{fs, read_cache(fs, o.cache)};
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
  const bool foreground = o.foreground || o.debug;
  if (o.level == verbosity::verbose || (o.level == verbosity::normal && foreground)) {
    const std::string shown = display_arg(o.mountpoint);
    const std::string how = foreground ? "Ctrl-C" : "'fusermount3 -u " + shown + "'";
    std::printf("mounted at %s; %s unmounts\n", shown.c_str(), how.c_str());
    std::fflush(stdout);  // before going to the background, which leaves the buffer behind
  }
  // Mounted before going to the background, so that a failure still reaches the terminal and
  // the command returns once the folder shows the packages.
  if (result == 0 && !foreground) result = fuse_daemonize(0);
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
