/// @file
/// Errors of the kvpak library: one error code per way a package or an entry can fail, in a
/// std::error_category of kvpak's own, so that callers tell them apart by value and show them
/// with words for people.
///
/// Every call comes in two forms: one that throws kvpak::error, and one that takes a
/// std::error_code& and reports through it instead.
#ifndef KVPAK_ERROR_H
#define KVPAK_ERROR_H

#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace kvpak {

/// What can fail, as std::error_code values in category(): `ec == kvpak::errc::not_found`.
enum class errc {
  not_found = 1,   ///< no entry of that name, or no file at that path
  not_a_package,   ///< the file does not begin with the magic of a known format
  refused,         ///< the index is damaged or does not fit the file
  entry_damaged,   ///< the entry's bytes lie outside the file or do not restore
  io_error,        ///< the system could not read the file
  too_large,       ///< the entry restores to more than 2^32 - 1 bytes, or a build exceeds 4 GiB
  cancelled,       ///< a build's progress callback asked it to stop
  invalid_argument,  ///< a malformed pattern or name, or a path that cannot serve
  name_taken,      ///< a package_writer has an entry of that name already (ASCII case ignored)
};

/// The category of errc values; its name is "kvpak".
const std::error_category& category() noexcept;

/// `e` as a std::error_code in category(); what lets an errc compare with and convert to one.
std::error_code make_error_code(errc e) noexcept;

/// What the throwing calls throw. code() is an errc in category(); what() names the cause,
/// the package or entry and, for I/O errors, the system's reason.
class error : public std::system_error {
 public:
  using std::system_error::system_error;
};

/// What `e` says of its cause, without the category's words that what() ends with: for a
/// message that names the package or entry and the reason, as people read it.
std::string words_of(const error& e);

}  // namespace kvpak

namespace std {
template <>
struct is_error_code_enum<kvpak::errc> : true_type {};
}  // namespace std

#endif  // KVPAK_ERROR_H
