/// @file
/// One tree of files over many packages and folders, the way a game reads its data: a base
/// package, a patch mounted after it, downloadable content at a point inside the tree, a folder
/// of loose files while an artist works.
///
/// @code{.cpp}
/// kvpak::file_system fs;
/// fs.mount("base.dat");
/// fs.mount("patch.dat");              // its files replace the base's of the same name
/// fs.mount("dlc1.dat", "dlc/1");      // dlc1's "maps/a.map" is "dlc/1/maps/a.map" here
/// fs.mount("work");                   // a folder: its loose files win over all of the above
/// auto bytes = fs.read("Maps\\Start.map");
/// for (const auto& item : fs.list("maps")) ...
/// @endcode
///
/// Paths are UTF-8 with '/' or '\' between folders; ASCII letters compare without case, as in a
/// package. A later mount wins over earlier ones for every name that both hold, and a file in a
/// later mount hides whatever an earlier one holds below the same name. Names with an empty,
/// "." or ".." component have no place in the tree: such package entries are left out of it.
///
/// Every mount rebuilds one merged index, so finding a name costs one hash lookup however many
/// mounts there are, and a folder's listing is kept ready, merged and sorted.
///
/// Threads: every const call may run on any number of threads at once, also while other threads
/// mount and unmount. A call sees the mounts as they were before a change or after it, never a
/// mix: it works on an immutable snapshot that a change replaces as a whole. A file opened or
/// read from a mount that is then unmounted is still read to its end.
///
/// Folder mounts read loose files as they are on disk at the time of the read; files and folders
/// created after the folder was mounted appear when it is mounted again. Nothing is ever read
/// outside a mounted folder: names with ".." are refused and links are neither listed nor followed.
#ifndef KVPAK_FILE_SYSTEM_H
#define KVPAK_FILE_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <kvpak/error.h>
#include <kvpak/package.h>
#include <kvpak/package_set.h>

namespace kvpak {

/// A mount's number: given by mount() and mount_set(), taken by unmount().
using mount_id = std::uint64_t;

/// What stat() tells of a path.
struct file_status {
  bool folder = false;  ///< a folder (no size), else a file
  /// A file's size in bytes when it is known without restoring it: always for loose files and
  /// stored (pak0, pak1) entries; for compressed (pak2) entries once the file system has restored
  /// the entry in full.
  std::optional<std::uint64_t> size;
  mount_id mount = 0;  ///< the mount that serves the file (for a folder: the latest holding it)
  std::string source;  ///< that mount's package or folder path, as given, in UTF-8
};

/// One name in a folder's listing.
struct folder_item {
  std::string name;  ///< the name alone, as the serving mount spells it
  bool folder = false;  ///< a folder, else a file
  /// A file's size when known at the time of the listing, as stat() tells it (file_status::size):
  /// a listing with sizes costs no lookup of each name.
  std::optional<std::uint64_t> size;
};

/// A streamed reader of one file, a package entry or a loose file. One per thread; movable.
class file_reader {
 public:
  class body;  // the reader behind it (library-internal)
  /// Made by file_system::open() (library-internal).
  explicit file_reader(std::unique_ptr<body> b);
  file_reader(file_reader&&) noexcept;  ///< the reader moved from may only be destroyed or assigned to
  file_reader& operator=(file_reader&&) noexcept;  ///< the reader moved from may only be destroyed or assigned to
  ~file_reader();

  /// Reads up to `size` bytes; returns the count, 0 at the end. Throws kvpak::error.
  std::size_t read(void* buffer, std::size_t size);
  /// The same, reporting a failure through `ec` (and returning 0) instead of throwing.
  std::size_t read(void* buffer, std::size_t size, std::error_code& ec);
  /// The file's size when known (see file_status::size).
  std::optional<std::uint64_t> size() const;
  /// Loose files and stored entries can be positioned; compressed entries only read forwards.
  bool seekable() const;
  void seek(std::uint64_t position);  ///< throws kvpak::error (refused) when not seekable
  std::uint64_t tell() const;  ///< the position in the file

 private:
  std::unique_ptr<body> body_;
};

/// One tree over many packages and folders (see the top of this header).
class file_system {
 public:
  file_system();
  ~file_system();
  file_system(const file_system&) = delete;
  file_system& operator=(const file_system&) = delete;

  /// Mounts the package or folder at `path` at `point` ("" for the top of the tree), above
  /// everything mounted before. Throws kvpak::error: not_found when nothing is there,
  /// not_a_package or refused for a file that is no package or a damaged one.
  mount_id mount(const std::filesystem::path& path, std::string_view point = {});
  /// Mounts an opened package; `source` is what stat() reports for its files.
  mount_id mount(const package& p, std::string_view point = {}, std::string source = {});
  /// Mounts a set written by `kvpak pack --split` (package_set.h): `first` ("NAME.dat") and the
  /// other parts its record names, NAME.001.dat, NAME.002.dat, ..., as one mount; a package
  /// without a record alone. Throws kvpak::error as open_set() does: a set that lacks a part or
  /// whose parts come from different runs is refused, never mounted.
  mount_id mount_set(const std::filesystem::path& first, std::string_view point = {});
  /// Mounts the parts of a set opened with open_set() as one; `source` is what stat() reports.
  mount_id mount_set(std::vector<package> parts, std::string_view point = {}, std::string source = {});
  /// False when no such mount is mounted.
  bool unmount(mount_id id);

  /// The folders and file name that a package entry's name (entry::name) takes in the tree, in
  /// order: split at '/' and '\', empty components dropped. Nothing when the name has no place
  /// there: a "." or ".." component, or no component at all.
  static std::optional<std::vector<std::string_view>> place_of(std::string_view name);

  /// Whether a file or folder is at `path`.
  bool exists(std::string_view path) const;
  /// What is at `path`, or nothing.
  std::optional<file_status> stat(std::string_view path) const;
  /// Learns the restored size of every compressed entry of the packages mounted now, one pass
  /// on every core for each package (package::restored_sizes, learnt once per package), so
  /// that stat() tells every file's size from then on, but for entries that cannot be read.
  /// Worth it before a look at the sizes of many files, such as a listing with sizes.
  void learn_sizes() const;
  /// A file's whole content. Throws kvpak::error: not_found (also for a folder), entry_damaged,
  /// io_error.
  std::vector<std::byte> read(std::string_view path) const;
  /// The same; on failure sets `ec` and returns nothing.
  std::vector<std::byte> read(std::string_view path, std::error_code& ec) const;
  file_reader open(std::string_view path) const;  ///< throws as read() does
  /// The files and folders directly in `folder` ("" for the top), each name once, in the order
  /// of their bytes with ASCII letters compared without case, with the sizes of files known
  /// then. Empty for a path that is no folder.
  std::vector<folder_item> list(std::string_view folder) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace kvpak

#endif  // KVPAK_FILE_SYSTEM_H
