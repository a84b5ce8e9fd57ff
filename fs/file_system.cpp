// kvpak::file_system: mounts kept in an immutable merged index that each change replaces whole.
#include <kvpak/file_system.h>
#include <kvpak/package_set.h>

#include <algorithm>
#include <mutex>

#include "fs/folder_mount.h"
#include "fs/merged_index.h"
#include "fs/package_mount.h"
#include "platform/utf16.h"

namespace kvpak {

file_reader::file_reader(std::unique_ptr<body> b) : body_(std::move(b)) {}
// A moved-from reader has no body left, so it may only be assigned to or destroyed; all its other
// calls go through body_.
file_reader::file_reader(file_reader&&) noexcept = default;
file_reader& file_reader::operator=(file_reader&&) noexcept = default;
file_reader::~file_reader() = default;

std::size_t file_reader::read(void* buffer, std::size_t size) { return body_->read(buffer, size); }

// Only kvpak::error becomes a code; other exceptions, such as std::bad_alloc, still pass through.
// A result of 0 can be the end of the data or a failure, so the caller has to look at `ec`.
std::size_t file_reader::read(void* buffer, std::size_t size, std::error_code& ec) {
  try {
    ec.clear();
    return body_->read(buffer, size);
  } catch (const error& e) {
    ec = e.code();
    return 0;
  }
}

std::optional<std::uint64_t> file_reader::size() const { return body_->size(); }
bool file_reader::seekable() const { return body_->seekable(); }
void file_reader::seek(std::uint64_t position) {
  if (!body_->seekable()) throw error(make_error_code(errc::refused), "a compressed entry reads only forwards");
  body_->seek(position);
}
std::uint64_t file_reader::tell() const { return body_->tell(); }

namespace {

[[noreturn]] void fail(errc code, const std::string& what) { throw error(make_error_code(code), what); }

// A path as UTF-8 (on POSIX: its bytes), the form the confined platform calls and stat() use.
std::string utf8_path(const std::filesystem::path& path) {
#ifdef _WIN32
  return platform::bytes_from_utf16(path.u16string()).value_or(std::string());
#else
  return path.string();
#endif
}

// Copies the components into strings, because split_path returns views into the caller's text
// while the mount keeps its point. "data//maps/" gives "data" and "maps"; an empty point gives no
// components, which means the top of the tree.
std::vector<std::string> mount_point(std::string_view point) {
  const auto components = fs::split_path(point);
  if (!components) fail(errc::refused, "mount point '" + std::string(point) + "' holds '.' or '..'");
  return {components->begin(), components->end()};
}

}  // namespace

// Readers copy the pointer with snapshot() and then work without a lock: the index they hold stays
// alive and unchanged whatever is mounted meanwhile. Where both locks are needed, `change` is
// taken before `swap`.
struct file_system::state {
  std::mutex change;  // one mount or unmount at a time
  mutable std::mutex swap;  // held only to copy or replace `current`
  std::shared_ptr<const fs::merged_index> current = std::make_shared<const fs::merged_index>(std::vector<fs::mounted>{});
  mount_id last_id = 0;

  std::shared_ptr<const fs::merged_index> snapshot() const {
    std::lock_guard lock(swap);
    return current;
  }

  // The caller holds `change`; otherwise two changes could start from the same list and the later
  // one would drop the earlier. The index is built before `swap` is locked, so readers do not wait
  // for the merge.
  void replace(std::vector<fs::mounted> mounts) {
    auto next = std::make_shared<const fs::merged_index>(std::move(mounts));
    std::lock_guard lock(swap);
    current = std::move(next);
  }

  mount_id add(std::shared_ptr<const fs::mount> content, std::string_view point, std::string source) {
    fs::mounted m{0, std::move(content), mount_point(point), std::move(source)};
    std::lock_guard lock(change);
    // An id is spent even if the merge below throws, and unmounting gives none back: after ids 1
    // and 2, with 1 unmounted, the next is 3.
    m.id = ++last_id;
    auto mounts = snapshot()->mounts();
    // The last position is the strongest, since merged_index lets the latest mount claim its paths
    // first.
    mounts.push_back(std::move(m));
    replace(std::move(mounts));
    return last_id;
  }
};

file_system::file_system() : state_(std::make_unique<state>()) {}
file_system::~file_system() = default;

mount_id file_system::mount(const std::filesystem::path& path, std::string_view point) {
  std::error_code ec;
  const std::string source = utf8_path(path);
  // With `ec`, a path that cannot be examined counts as no directory instead of throwing, and goes
  // on to package::open below.
  if (std::filesystem::is_directory(path, ec)) {
    // Absolute, so that a later change of the working folder does not move the mount.
    const std::string root = utf8_path(std::filesystem::absolute(path, ec));
    return state_->add(std::make_shared<fs::folder_mount>(root), point, source);
  }
  return state_->add(std::make_shared<fs::package_mount>(std::vector<package>{package::open(path)}), point, source);
}

mount_id file_system::mount(const package& p, std::string_view point, std::string source) {
  return state_->add(std::make_shared<fs::package_mount>(std::vector<package>{p}), point, std::move(source));
}

mount_id file_system::mount_set(const std::filesystem::path& first, std::string_view point) {
  return mount_set(open_set(first), point, utf8_path(first));
}

// The parts form one mount under one id, so a single unmount removes the whole set.
mount_id file_system::mount_set(std::vector<package> parts, std::string_view point, std::string source) {
  return state_->add(std::make_shared<fs::package_mount>(std::move(parts)), point, std::move(source));
}

// Merging the remaining mounts anew brings back files that this one had hidden. An unknown id
// returns before the index is touched.
bool file_system::unmount(mount_id id) {
  std::lock_guard lock(state_->change);
  auto mounts = state_->snapshot()->mounts();
  const auto it = std::find_if(mounts.begin(), mounts.end(), [id](const fs::mounted& m) { return m.id == id; });
  if (it == mounts.end()) return false;
  mounts.erase(it);
  state_->replace(std::move(mounts));
  return true;
}

// The views point into `name`, which must outlive them. A name without components, such as "/",
// has no place, just like one that holds "." or "..".
std::optional<std::vector<std::string_view>> file_system::place_of(std::string_view name) {
  auto components = fs::split_path(name);
  if (!components || components->empty()) return std::nullopt;
  return components;
}

// The snapshot lives only to the end of this expression, so the node may be compared with null
// here but not kept.
bool file_system::exists(std::string_view path) const { return state_->snapshot()->find(path) != nullptr; }

std::optional<file_status> file_system::stat(std::string_view path) const {
  const auto index = state_->snapshot();
  const fs::node* n = index->find(path);
  if (!n) return std::nullopt;
  file_status status;
  status.folder = n->folder;
  // The top of the tree is found even when nothing is mounted, and its slot then refers to no
  // mount. A folder shared by several mounts reports the latest of them, which claimed it first.
  if (!index->mounts().empty()) {
    const fs::mounted& m = index->mounts()[n->slot];
    status.mount = m.id;
    status.source = m.source;
    if (!n->folder) status.size = m.content->size(n->at);
  }
  return status;
}

void file_system::learn_sizes() const {
  const auto index = state_->snapshot();
  for (const fs::mounted& m : index->mounts()) m.content->learn_sizes();
}

std::vector<std::byte> file_system::read(std::string_view path) const {
  const auto index = state_->snapshot();
  const fs::node* n = index->find(path);
  // Folders have to be turned away before `at` is used: for a file it is the position in its
  // mount, for a folder the start of its items in the index.
  if (!n || n->folder) fail(errc::not_found, std::string(path));
  return index->mounts()[n->slot].content->read(n->at);
}

std::vector<std::byte> file_system::read(std::string_view path, std::error_code& ec) const {
  try {
    ec.clear();
    return read(path);
  } catch (const error& e) {
    ec = e.code();
    return {};
  }
}

// The snapshot may be the last owner of the mount and ends with this call, so the body returned
// must not depend on it; a loose file's reader has its own handle.
file_reader file_system::open(std::string_view path) const {
  const auto index = state_->snapshot();
  const fs::node* n = index->find(path);
  if (!n || n->folder) fail(errc::not_found, std::string(path));
  return index->mounts()[n->slot].content->open(n->at);
}

// A missing folder, a path that names a file and an empty folder all give an empty list; stat()
// tells them apart.
std::vector<folder_item> file_system::list(std::string_view folder) const {
  const auto index = state_->snapshot();
  const fs::node* n = index->find(folder);
  std::vector<folder_item> items;
  if (!n || !n->folder) return items;
  items.reserve(n->count);
  for (const std::uint32_t number : index->items(*n)) {
    const fs::node& item = index->at(number);
    std::optional<std::uint64_t> size;
    // For a mounted folder this opens and closes the file, so listing 1000 loose files opens 1000.
    // A file that cannot be opened is still listed, without a size.
    if (!item.folder) size = index->mounts()[item.slot].content->size(item.at);
    items.push_back({std::string(item.name()), item.folder, size});
  }
  return items;
}

}  // namespace kvpak
