// Which entry names may become files, here and elsewhere.
//
// A package comes from anywhere, so its names are untrusted input: a name is turned into a
// path below the target folder only when no component can climb out of it, name a root or a
// drive, or mean something else to the file system than a plain name. Both '\' and '/' count
// as separators, since readers take one for the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The components of an entry name, split at '\' and '/'; empty ones are kept.
std::vector<std::u16string_view> components(std::u16string_view name);

// Why `name` must not be extracted on this system, in words that complete "refused: ...";
// nothing when it is a safe relative name.
std::optional<std::string> unsafe_reason(std::u16string_view name);

}  // namespace cli
