#include "package/file_list.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "package/file_finder.h"
#include "platform/processors.h"
#include "stg/bin_file.h"

namespace {

// What identifies a folder however it is reached: through a link, a junction or its own path.
struct folder_id {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
  bool operator==(const folder_id&) const = default;
};

bool identify(const std::u16string& folder, folder_id& id) {
  tzn::stg::bin_file dir(platform::CreateFileW(folder.c_str(), 0,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                               nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!dir || !platform::GetFileInformationByHandle(dir.handle(), &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

bool is_dot_or_dot_dot(const char16_t* name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// One folder of the walk, as listed: its files under their names in the list, and its folders,
// each kept at the place among the files where the file system reported it, so that the names
// can be gathered depth first in the order a walk on one thread finds them.
struct folder_node {
  struct subfolder {
    std::size_t files_before;
    std::unique_ptr<folder_node> node;
  };

  folder_node(const folder_node* up, std::u16string full_path, std::u16string name_prefix)
      : parent(up), path(std::move(full_path)), prefix(std::move(name_prefix)) {}

  const folder_node* parent;  // null for the folder the walk starts at
  std::u16string path;        // ends in a separator
  std::u16string prefix;      // what the names of the files below begin with
  bool known = false;         // whether `id` could be read
  folder_id id{};
  std::vector<std::u16string> files;
  std::vector<subfolder> folders;
  std::uint32_t unlisted = 0;  // why the folder could not be listed; 0 when it was
};

// Lists one folder into its node. A folder already on the walk from the start down to it is a
// link back up the tree: it is not entered, as entering it again would never end. The parent
// nodes are complete before their folders are listed, so the rule reads them without a lock.
void list_folder(folder_node& node, hidden_names hidden) {
  folder_id id;
  node.known = identify(node.path, id);
  if (node.known) {
    for (const folder_node* up = node.parent; up; up = up->parent)
      if (up->known && up->id == id) return;
    node.id = id;
  }
  kvpak::detail::file_finder finder;
  const bool as_kvpack = hidden == hidden_names::as_kvpack;
  finder.first((node.path + u'*').c_str(), as_kvpack);
  node.unlisted = finder.failure();
  for (; finder.is_open(); finder.next()) {
    const char16_t* name = finder.name();
    if (is_dot_or_dot_dot(name)) continue;
    const bool is_hidden = (finder.attributes() & FILE_ATTRIBUTE_HIDDEN) || name[0] == u'.';
    if (is_hidden && hidden == hidden_names::skip) continue;
    if (finder.attributes() & FILE_ATTRIBUTE_DIRECTORY) {
      node.folders.push_back({node.files.size(), std::make_unique<folder_node>(&node, node.path + name + u'\\',
                                                                               node.prefix + name + u'\\')});
    } else if (!(as_kvpack && (finder.attributes() & FILE_ATTRIBUTE_HIDDEN))) {
      node.files.push_back(node.prefix + name);
    }
  }
}

// Lists the folders of a tree on up to `threads` threads, one folder per task: the calling
// thread, and more threads started only while tasks wait that no thread is free to take, so a
// tree of one folder costs no thread. The first exception met stops the walk and is rethrown.
class tree_walk {
 public:
  tree_walk(hidden_names hidden, unsigned threads) : hidden_(hidden), threads_(threads ? threads : 1) {}

  void run(folder_node& start) {
    add(start);
    work();
    pool_.clear();  // every task is done: the others are leaving their loops
    if (failure_) std::rethrow_exception(failure_);
  }

  std::size_t files() const { return files_; }

 private:
  void add(folder_node& node) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(&node);
      ++unfinished_;
      if (tasks_.size() > idle_ && pool_.size() + 1 < threads_) {
        try {
          pool_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          threads_ = static_cast<unsigned>(pool_.size() + 1);  // the threads there do the work
        }
      }
    }
    more_.notify_one();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      more_.wait(lock, [&] { return !tasks_.empty() || unfinished_ == 0; });
      --idle_;
      if (tasks_.empty()) break;
      folder_node& node = *tasks_.back();
      tasks_.pop_back();
      const bool stopped = failure_ != nullptr;
      lock.unlock();
      if (!stopped) {
        try {
          list_folder(node, hidden_);
          for (auto& sub : node.folders) add(*sub.node);
        } catch (...) {
          lock.lock();
          if (!failure_) failure_ = std::current_exception();
          lock.unlock();
        }
      }
      lock.lock();
      files_ += node.files.size();
      if (--unfinished_ == 0) more_.notify_all();
    }
  }

  const hidden_names hidden_;
  unsigned threads_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<folder_node*> tasks_;  // taken from the back: the walk goes deep first
  std::size_t unfinished_ = 0;       // added and not yet done
  std::size_t idle_ = 0;             // threads waiting for a task
  std::size_t files_ = 0;
  std::exception_ptr failure_;
  std::vector<std::jthread> pool_;
};

// Moves the names below `node` to `names`, depth first in the order the file system reported
// them, and frees each folder's node once its names are taken; names the folders in `folders`.
void gather(folder_node& node, file_list& list, std::vector<std::u16string>* folders) {
  auto& names = list.names;
  if (folders) folders->push_back(node.prefix);
  // The folder the walk starts at is left to the caller: a missing source is an empty list.
  if (node.unlisted && node.parent) {
    std::u16string name = node.prefix;
    if (!name.empty()) name.pop_back();  // the separator after the folder's name
    list.unlisted.push_back({std::move(name), node.unlisted});
  }
  std::size_t next = 0;
  for (auto& sub : node.folders) {
    for (; next < sub.files_before; ++next) names.push_back(std::move(node.files[next]));
    gather(*sub.node, list, folders);
    sub.node.reset();
  }
  for (; next < node.files.size(); ++next) names.push_back(std::move(node.files[next]));
}

}  // namespace

file_list::file_list(std::u16string root_path, hidden_names hidden, unsigned threads) : root(std::move(root_path)) {
  // An empty root names no folder; with a separator appended it would name the file system's root.
  if (root.empty()) return;
  if (root.back() != u'\\' && root.back() != u'/') root += u'\\';
  kvpak::detail::scan_folder(*this, root, u"", hidden, threads);
}

namespace kvpak::detail {

void scan_folder(file_list& list, const std::u16string& folder, const std::u16string& prefix, hidden_names hidden,
                 unsigned threads, std::vector<std::u16string>* folders) {
  folder_node start(nullptr, folder, prefix);
  tree_walk walk(hidden, threads ? threads : platform::usable_processors());
  walk.run(start);
  list.names.reserve(list.names.size() + walk.files());
  gather(start, list, folders);
}

}  // namespace kvpak::detail
