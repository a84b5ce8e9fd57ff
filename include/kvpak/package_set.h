/// @file
/// Sets of packages: a tree too large for one package (its positions end at 4 GiB) written as
/// NAME.dat, NAME.001.dat, NAME.002.dat, ..., each a whole package of its format, and read as one.
///
/// Beside the parts stands the set's record, NAME.dat.set: a few lines of text that give the
/// number of parts and what each one is (its size, a fingerprint of its index, a checksum). The record
/// is what makes the parts one set. A reader opens exactly the parts it names and refuses a part
/// that is missing or that another run wrote; a writer puts a new set in place by replacing the
/// record, in one rename, after every new part is complete beside the old ones:
///
/// @code{.cpp}
/// kvpak::set_writer w("music.dat");
/// ... write part k, a whole package, to w.pending_path(k), for k = 0 .. n - 1 ...
/// w.commit(n);   // from here on the new set is read, never a mix of old and new parts
/// @endcode
///
/// Until commit() records the new set, readers find the old set (or single package) as it was;
/// from then on they find the new one, whether or not its parts have been renamed into place
/// yet. A run that fails or is killed at any step leaves one or the other, readable.
///
/// A package without a record is a set of one part; one with a second part beside it but no
/// record is refused, as nothing tells whether that part belongs to it.
#ifndef KVPAK_PACKAGE_SET_H
#define KVPAK_PACKAGE_SET_H

#include <filesystem>
#include <memory>
#include <vector>

#include <kvpak/error.h>
#include <kvpak/package.h>

namespace kvpak {

/// The path of part `part` of the set whose first package is `first` ("NAME.dat"): `first`
/// itself for part 0, then "NAME.001.dat", "NAME.002.dat", ...
std::filesystem::path set_part_path(const std::filesystem::path& first, unsigned part);

/// The path of the set's record: `first` with ".set" added ("NAME.dat.set").
std::filesystem::path set_record_path(const std::filesystem::path& first);

/// Whether `first` begins a set of more than one package (or a set that cannot be read as one):
/// a record or a second part stands beside it.
bool is_set(const std::filesystem::path& first);

/// How thoroughly open_set() makes sure that the parts are the ones the record names.
enum class set_check {
  /// Each part's size and index: a part of another run that holds other files, or files of other
  /// (stored) sizes, is refused. Costs nothing beyond opening the parts.
  index,
  /// Also a checksum of every byte: a part of another run whose files differ only in content is
  /// refused too. Reads the whole set.
  contents,
};

/// Opens the set whose first package is `first`, in part order: the package alone when it has
/// no record. Throws kvpak::error: not_found when there is no package at `first`; refused, with
/// the part named, when a part is missing, was written by another run than the record names,
/// or stands beside a package without a record, or when the record is damaged; and whatever
/// package::open() throws for a part.
std::vector<package> open_set(const std::filesystem::path& first, set_check check = set_check::index);

/// Puts a new set in place of whatever set or package stands at `first`, whole or not at all.
class set_writer {
 public:
  /// A writer of a new set at `first` ("NAME.dat"); what stands there is left alone until commit().
  explicit set_writer(std::filesystem::path first);
  /// Removes the pending parts unless the set was committed.
  ~set_writer();
  set_writer(const set_writer&) = delete;
  set_writer& operator=(const set_writer&) = delete;

  /// Where to write part `part` of the new set: a new name beside the set, unique to this writer.
  std::filesystem::path pending_path(unsigned part);

  /// Once the `parts` pending parts are complete packages: records the new set, which replaces
  /// the old one from that moment, renames the parts into place and removes what is left of the
  /// old set (parts past the new last one). Returns the paths removed. Throws kvpak::error
  /// (io_error, with the system's reason; refused when a pending part is no package) when the
  /// new set cannot be recorded: the old one then stands as it was. A failure after the record
  /// is written leaves the new set readable (a part not yet renamed is read where it is) and
  /// throws likewise.
  std::vector<std::filesystem::path> commit(unsigned parts);

  /// Removes the pending parts written so far (also done by the destructor).
  void discard();

 private:
  std::filesystem::path first_;
  std::string token_;  // in the pending parts' names and, until they are in place, the record
  unsigned written_ = 0;  // pending paths handed out: 0 .. written_ - 1
  bool committed_ = false;
};

}  // namespace kvpak

#endif  // KVPAK_PACKAGE_SET_H
