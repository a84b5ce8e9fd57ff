/// @file
/// What a tree of files changed against a package: the content of a patch package.
///
/// A release ships what changed since the last one as a patch, which kvpak::file_system (and
/// kvpak mount) mounts over the older package. A file belongs in the patch when the package has
/// no entry of its name, as readers look names up, or the entry restores to other bytes; the
/// package's entries that no file's name finds are removed. Content is compared byte for byte
/// with what readers get, whatever the package's format. A name whose case alone changed finds
/// the old entry, so it is neither in the patch (unless its bytes changed) nor removed.
#ifndef KVPAK_CHANGES_H
#define KVPAK_CHANGES_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <kvpak/package.h>

namespace kvpak {

/// What changes_against() finds: which files a patch needs, and which entries are gone.
struct changes {
  /// Positions in the names given of the files the patch needs, ascending: those `base` lacks,
  /// holds with other bytes, or holds in an entry that cannot be read. A file that cannot be
  /// read is counted in too, for the build to report.
  std::vector<std::size_t> changed;
  /// Positions in base.entries() of the entries that readers find and no file's name finds,
  /// ascending.
  std::vector<std::size_t> removed;
};

/// Compares the files `root` / `names[i]` with what `base` gives for those names. Names are in
/// the stored form of entry::exact_name (UTF-16, '\' or '/' between folders). The files are
/// read on up to `jobs` threads (0: one per processor this process may use).
changes changes_against(const package& base, const std::filesystem::path& root, const std::vector<std::u16string>& names,
                        unsigned jobs = 0);

/// The size in bytes of a package of `from`'s format holding the entries of `from` at
/// `positions` (in entries()) with their stored bytes as they are: for entries that differ
/// between two packages, the size of the patch from one to the other that kvpak pack writes
/// when it compresses as `from`'s maker did.
std::uint64_t package_size(const package& from, const std::vector<std::size_t>& positions);

}  // namespace kvpak

#endif  // KVPAK_CHANGES_H
