// kvpak mount through FUSE 3: a read-only folder showing a kvpak::file_system.
//
// Reading many small files through the kernel costs round trips to this process more than
// anything else, so the mount spares what it can. Files and folders are never opened here (a
// read names its file by number, see read_cache.h for the reads). A listing hands over every
// file's attributes with its name. A read of a file from its start is answered at once, and
// then the files a reader going through the tree reads next (the rest of the folder, the
// folders below it that the kernel has listed, then on after the folder) are restored on
// helper threads and handed to the kernel, so that a program reading many files one after
// another mostly finds them in the kernel already. And the kernel keeps names, attributes,
// listings and contents, which never change while mounted.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "cli/mount.h"
#include "cli/mount_helpers.h"
#include "cli/read_cache.h"
#include "cli/report.h"
#include "cli/text.h"

namespace cli {
namespace {

// How long the kernel may keep names and attributes: for good, in effect, as nothing changes
// (loose files of a mounted folder aside, whose new sizes the kernel then learns a little late).
constexpr double keep_seconds = 60;

// The number of the folder above one, which a listing need not know.
constexpr fuse_ino_t unknown_number = 0xffffffff;

// What a read of a file from its start hands the kernel ahead: the small files a reader going
// through the tree meets next, up to a count and a total, looking at a bounded number of names.
constexpr std::size_t ahead_files = 512, ahead_looked = 4096;
constexpr std::uint64_t ahead_bytes = 32u << 20, ahead_file_bytes = 16u << 20;
// Files waiting for a helper at most: a reader gone elsewhere leaves no long queue behind.
constexpr std::size_t ahead_waiting = 4 * ahead_files;

// The numbers the kernel names files and folders by, 1 the top; given out as paths are met,
// and kept for the mount's life (a mount holds a bounded set of names).
class node_numbers {
 public:
  // Where a file's contents are: with nobody, queued to be handed to the kernel, or given
  // (handed, or read by the kernel itself). Each file is handed at most once.
  enum contents : std::uint8_t { untouched, queued, given };
  struct node {
    std::string path;
    std::atomic<fuse_ino_t> folder{0};  // the folder listed when the number was given with a listing
    std::atomic<std::size_t> place{0};  // and its place in that listing
    std::atomic<bool> listed{false};  // a folder the kernel has a listing of: it knows the items
    std::atomic<contents> state{untouched};
  };

  node_numbers() { number_of("/", 0, 0); }

  fuse_ino_t number_of(const std::string& path, fuse_ino_t folder, std::size_t place) {
    std::lock_guard lock(mutex_);
    auto it = numbers_.find(path);
    if (it == numbers_.end()) {
      nodes_.emplace_back();
      nodes_.back().path = path;
      it = numbers_.emplace(nodes_.back().path, nodes_.size()).first;
    }
    node& n = nodes_[it->second - 1];
    if (folder) {
      n.place = place;
      n.folder = folder;
    }
    return it->second;
  }
  // Null for a number never given.
  node* find(fuse_ino_t number) {
    std::lock_guard lock(mutex_);
    return number >= 1 && number <= nodes_.size() ? &nodes_[number - 1] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::deque<node> nodes_;  // a deque: nodes stay where they are as more are added
  std::unordered_map<std::string_view, fuse_ino_t> numbers_;  // by the paths the nodes hold
};

// A folder's listing, as the file system gave it.
struct listing {
  std::string path;
  std::vector<kvpak::folder_item> items;
};

// The folders listed last: a long listing is asked for in many pieces, and reading a folder's
// files hands the files after them ahead, both from the one listing.
class recent_listings {
 public:
  std::shared_ptr<const listing> of(fuse_ino_t folder, const std::string& path, const kvpak::file_system& fs) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->first == folder) {
          kept_.splice(kept_.begin(), kept_, it);
          return it->second;
        }
    }
    auto made = std::make_shared<const listing>(listing{path, fs.list(path)});
    std::lock_guard lock(mutex_);
    kept_.emplace_front(folder, made);
    if (kept_.size() > kept_most) kept_.pop_back();
    return made;
  }

 private:
  static constexpr std::size_t kept_most = 8;
  std::mutex mutex_;
  std::list<std::pair<fuse_ino_t, std::shared_ptr<const listing>>> kept_;
};

struct served {
  served(const kvpak::file_system& f, std::uint64_t cache) : fs(f), reads(f, cache) {}
  // Every compressed entry's size, learnt in one pass on every core: started when the mount
  // is up, and waited for by whatever needs a size meanwhile.
  void learn_sizes() {
    std::call_once(sizes_learnt, [this] { fs.learn_sizes(); });
  }
  const kvpak::file_system& fs;
  std::once_flag sizes_learnt;
  read_cache reads;
  node_numbers nodes;
  recent_listings listings;
  fuse_session* session = nullptr;
  std::optional<mount_helpers> helpers;  // started once in the background
  std::time_t mounted = std::time(nullptr);
  uid_t owner = ::getuid();  // asked once: a call to the system for every file listed adds up
  gid_t group = ::getgid();
};

served& state(fuse_req_t req) { return *static_cast<served*>(fuse_req_userdata(req)); }

// The error a request answers for a failed call of the library.
template <typename F>
int answer(F&& call) {
  try {
    return call();
  } catch (const kvpak::error& e) {
    return e.code() == kvpak::make_error_code(kvpak::errc::not_found) ? ENOENT : EIO;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// A path below `folder` ("/" for the top).
std::string child_path(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The attributes of a folder, or of a file of a known size.
void known_attributes(const served& s, struct stat* st, bool folder, std::uint64_t size) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = s.owner;
  st->st_gid = s.group;
  st->st_atime = st->st_mtime = st->st_ctime = s.mounted;
  if (folder) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return;
  }
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(size);
  st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
}

// A file's or folder's attributes: 0 or an error number. A compressed entry too damaged for
// its size to be learnt answers EIO already here: with a size unknown, the kernel would take
// it for an empty file and never ask to read it.
int attributes(served& s, const std::string& path, struct stat* st, std::optional<kvpak::file_status> status) {
  if (!status) return ENOENT;
  if (!status->folder && !status->size) {
    s.learn_sizes();
    status = s.fs.stat(path);
    if (!status) return ENOENT;
  }
  return answer([&] {
    // Unknown still: damaged, or too large for the pass; restoring it tells which.
    const std::uint64_t size = status->folder || status->size ? status->size.value_or(0) : s.reads.size(path);
    known_attributes(s, st, status->folder, size);
    return 0;
  });
}
int attributes(served& s, const std::string& path, struct stat* st) { return attributes(s, path, st, s.fs.stat(path)); }

// Every listing with the attributes, also the later pieces of a long one: the kernel would
// otherwise ask for the attributes of their entries one by one.
void do_init(void*, fuse_conn_info* conn) { conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO; }

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  served& s = state(req);
  const auto* folder = s.nodes.find(parent);
  if (!folder) return void(fuse_reply_err(req, ENOENT));
  fuse_entry_param e{};
  const std::string path = child_path(folder->path, name);
  if (const int error = attributes(s, path, &e.attr)) return void(fuse_reply_err(req, error));
  e.ino = e.attr.st_ino = s.nodes.number_of(path, 0, 0);
  e.attr_timeout = e.entry_timeout = keep_seconds;
  fuse_reply_entry(req, &e);
}

// Numbers are kept for the mount's life: nothing to forget.
void do_forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  served& s = state(req);
  const auto* n = s.nodes.find(ino);
  if (!n) return void(fuse_reply_err(req, ENOENT));
  struct stat st;
  if (const int error = attributes(s, n->path, &st)) return void(fuse_reply_err(req, error));
  st.st_ino = ino;
  fuse_reply_attr(req, &st, keep_seconds);
}

// Opening a file or a folder needs no word from this process: answering ENOSYS once tells the
// kernel so, which spares two round trips (open, release) for every one. The kernel then keeps
// what it read of a file, and a folder's listing once read whole, from one opening to the next.
// The mount being read-only, the kernel refuses writing itself.
void do_open(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, ENOSYS); }
void do_opendir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, ENOSYS); }

// Both listings: each entry is given with the offset of the next.
void list_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, bool plus) {
  served& s = state(req);
  auto* folder = s.nodes.find(ino);
  if (!folder) return void(fuse_reply_err(req, ENOENT));
  // A listing is mostly followed by a look at every file in it (ls -l, find, a file manager,
  // cat *): with every size known, each entry goes with all its attributes.
  if (plus) s.learn_sizes();
  std::shared_ptr<const listing> l;
  if (const int error = answer([&] {
        l = s.listings.of(ino, folder->path, s.fs);
        return 0;
      }))
    return void(fuse_reply_err(req, error));
  const std::string& folder_path = l->path;
  const auto& items = l->items;

  const auto buffer = std::make_unique_for_overwrite<char[]>(size);  // filled up to `used`
  std::size_t used = 0;
  for (auto i = static_cast<std::size_t>(std::max<off_t>(offset, 0)); i < items.size() + 2; ++i) {
    if (i >= 2 && !can_show(items[i - 2].name)) continue;
    // Always the type, so that find and ls tell files from folders without asking; all the
    // attributes when they are known without restoring anything more.
    // Every entry has its number (readdir() passes over entries numbered 0).
    fuse_entry_param e{};
    const char* name = i == 0 ? "." : i == 1 ? ".." : items[i - 2].name.c_str();
    const std::string path = i < 2 ? std::string() : child_path(folder_path, items[i - 2].name);
    const fuse_ino_t number = i == 0 ? ino : i == 1 ? unknown_number : s.nodes.number_of(path, ino, i - 2);
    e.attr.st_mode = i < 2 || items[i - 2].folder ? S_IFDIR : S_IFREG;
    if (plus && i >= 2) {
      const kvpak::folder_item& item = items[i - 2];
      bool known = item.folder || item.size;
      if (known) {
        known_attributes(s, &e.attr, item.folder, item.size.value_or(0));
      } else if (const auto status = s.fs.stat(path); status && status->size) {  // learnt since the listing
        known = attributes(s, path, &e.attr, status) == 0;
      }
      if (known) {
        e.ino = number;
        e.attr_timeout = e.entry_timeout = keep_seconds;
      }
    }
    e.attr.st_ino = number;
    const auto next = static_cast<off_t>(i + 1);
    const std::size_t n = plus ? fuse_add_direntry_plus(req, buffer.get() + used, size - used, name, &e, next)
                               : fuse_add_direntry(req, buffer.get() + used, size - used, name, &e.attr, next);
    if (n > size - used) break;  // the rest in the next request
    used += n;
  }
  fuse_reply_buf(req, buffer.get(), used);
  // The kernel now knows the items given (with all their attributes): files read from there on
  // may be handed to it ahead.
  if (plus && used > 0) folder->listed = true;
}

void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  list_folder(req, ino, size, offset, false);
}
void do_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  list_folder(req, ino, size, offset, true);
}

// The small files after `from` in the order a reader walking the tree meets them: the rest of
// its folder, folders met there that the kernel has listed (it only takes contents for files it
// knows), then on after the folder, and so on up. Each is queued to a helper, which restores
// it and hands it to the kernel, unless a read of the file came first. Restored within the
// cache's bound, not kept: the kernel keeps them now, which it is for them to be kept by.
void hand_ahead(served& s, const node_numbers::node& from) {
  struct file {
    std::string path;
    fuse_ino_t number;
    std::size_t size;
  };
  std::vector<file> files;
  std::uint64_t total = 0;
  fuse_ino_t folder = from.folder;
  std::size_t place = from.place + 1;
  for (std::size_t looked = 0; folder && looked < ahead_looked && files.size() < ahead_files && total < ahead_bytes;) {
    const auto* f = s.nodes.find(folder);
    if (!f) break;
    const auto l = s.listings.of(folder, f->path, s.fs);
    if (place >= l->items.size()) {  // on after the folder, in the folder above
      if (folder == FUSE_ROOT_ID) break;
      place = f->place + 1;
      folder = f->folder;
      continue;
    }
    const kvpak::folder_item& item = l->items[place];
    ++looked;
    if (!can_show(item.name)) {
      ++place;
      continue;
    }
    std::string path = child_path(f->path, item.name);
    const fuse_ino_t number = s.nodes.number_of(path, folder, place);
    auto* n = s.nodes.find(number);
    if (item.folder) {
      if (n->listed) {
        folder = number;
        place = 0;
      } else {
        ++place;
      }
      continue;
    }
    ++place;
    if (!item.size || *item.size == 0 || *item.size > ahead_file_bytes) continue;
    auto expected = node_numbers::untouched;
    if (!n->state.compare_exchange_strong(expected, node_numbers::queued)) continue;
    files.push_back({std::move(path), number, static_cast<std::size_t>(*item.size)});
    total += *item.size;
  }
  std::vector<std::function<void()>> tasks;
  tasks.reserve(files.size());
  for (const file& f : files)
    tasks.push_back([&s, f] {
      auto expected = node_numbers::queued;
      if (!s.nodes.find(f.number)->state.compare_exchange_strong(expected, node_numbers::given)) return;
      // A failure is for the read of the file itself to report.
      answer([&] {
        s.reads.lend(f.path, f.size, [&](std::span<const std::byte> bytes) {
          if (bytes.size() != f.size) return;
          fuse_bufvec buf = FUSE_BUFVEC_INIT(bytes.size());
          buf.buf[0].mem = const_cast<std::byte*>(bytes.data());
          fuse_lowlevel_notify_store(s.session, f.number, 0, &buf, fuse_buf_copy_flags{});
        });
        return 0;
      });
    });
  // What finds no room waits for a read of its own.
  for (std::size_t i = s.helpers->post(tasks); i < files.size(); ++i) s.nodes.find(files[i].number)->state = node_numbers::untouched;
}

void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  served& s = state(req);
  auto* n = s.nodes.find(ino);
  if (!n || offset < 0) return void(fuse_reply_err(req, n ? EINVAL : ENOENT));
  // The kernel has it now; a helper about to hand it over leaves it.
  if (offset == 0) n->state = node_numbers::given;
  const auto buffer = std::make_unique_for_overwrite<char[]>(size);  // filled by the read
  std::size_t got = 0;
  if (const int error = answer([&] {
        got = s.reads.read(n->path, buffer.get(), size, static_cast<std::uint64_t>(offset));
        return 0;
      }))
    return void(fuse_reply_err(req, error));
  fuse_reply_buf(req, buffer.get(), got);
  // After the answer: the reader never waits for files it has not asked for.
  if (offset == 0)
    answer([&] {
      hand_ahead(s, *n);
      return 0;
    });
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

  fuse_lowlevel_ops operations{};
  operations.init = do_init;
  operations.lookup = do_lookup;
  operations.forget = do_forget;
  operations.getattr = do_getattr;
  operations.open = do_open;
  operations.opendir = do_opendir;
  operations.read = do_read;
  operations.readdir = do_readdir;
  operations.readdirplus = do_readdirplus;

  std::vector<std::string> args{"kvpak", "-o", "ro,default_permissions,fsname=kvpak,subtype=kvpak"};
  if (o.debug) args.push_back("-d");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct free_args {  // FUSE copies the arguments it parses into memory of its own
    fuse_args& a;
    ~free_args() { fuse_opt_free_args(&a); }
  } free_fargs{fargs};
  served s(fs, o.cache);
  fuse_session* session = fuse_session_new(&fargs, &operations, sizeof operations, &s);
  if (!session) {
    error(display_arg(o.mountpoint), "cannot be mounted: FUSE refused to start");
    return exit_failed;
  }
  s.session = session;
  if (fuse_session_mount(session, o.mountpoint.c_str()) != 0) {
    fuse_session_destroy(session);
    error(display_arg(o.mountpoint), "cannot be mounted (is /dev/fuse there, and fusermount3 installed?)");
    return exit_failed;
  }
  // Ctrl-C and SIGTERM end the mount: FUSE only takes over signals left at their defaults, and a
  // program started in the background of a script inherits SIGINT ignored.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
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
    // After going to the background, which keeps no thread but the one that forks.
    std::jthread learning([&s] { s.learn_sizes(); });
    s.helpers.emplace(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8) - 1, ahead_waiting);
    fuse_loop_config* config = fuse_loop_cfg_create();
    result = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    s.helpers.reset();  // before the session goes: they hand the kernel contents through it
    fuse_remove_signal_handlers(session);
  }
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  // The loop ends with 0 on `fusermount3 -u`, with the signal's number on Ctrl-C or SIGTERM:
  // both are the way a mount is meant to end.
  return result >= 0 ? exit_ok : exit_failed;
}

}  // namespace cli
