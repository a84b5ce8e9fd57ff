/// @file
/// Which entry names can be file names, on this system and on others. A folder build reports
/// the files it packs whose names could not be extracted everywhere (build_report::left_out,
/// reason unportable_name); tools that extract packages ask the same questions.
#ifndef KVPAK_NAMES_H
#define KVPAK_NAMES_H

#include <optional>
#include <string>
#include <string_view>

namespace kvpak {

/// Why Windows could not hold `component` (one part of a name, between separators) as a plain
/// file name, in words that complete "<name>: ..."; nothing when it can.
std::optional<std::string> windows_name_problem(std::u16string_view component);

/// Why no POSIX system could hold `name` (UTF-16 units that map onto no bytes); nothing when
/// every one can.
std::optional<std::string> posix_name_problem(std::u16string_view name);

/// Why a name (parts split at '\' or '/') could not be a file name on Windows or on a POSIX
/// system, or has a part longer than most file systems allow; nothing when both can hold it.
std::optional<std::string> portability_problem(std::u16string_view name);

/// `name` (a name or path in UTF-16, '\\' or '/' between folders) as text to show people:
/// UTF-8 in which nothing can move a terminal's cursor, change its colours or hide part of the
/// name. Control characters and the characters that reorder text around them are written as
/// {U+001B}, lone surrogates as {U+D800}; on POSIX a unit standing for a byte of a name that is
/// not UTF-8 (U+DC80..U+DCFF) as that byte, {0xFF}, '\\' as the '/' people type there, and
/// U+DC5C, which stands for a '\\' byte within one name, as that '\\'.
std::string printable_name(std::u16string_view name);

}  // namespace kvpak

#endif  // KVPAK_NAMES_H
