// Entry names between their stored UTF-16 form and the UTF-8 text of the public interface.
#pragma once

#include <string>
#include <string_view>

namespace kvpak::detail {

// The UTF-8 name shown for a stored name: '\' becomes '/'; a lone surrogate U+DC80..U+DCFF
// becomes the byte it stands for (the mapping of POSIX names, so a file's name comes back as
// its bytes), any other lone surrogate U+FFFD; NUL units stay.
std::string shown_name(std::u16string_view stored);
// The same appended to `out`: for text that holds millions of names one after another.
void append_shown_name(std::u16string_view stored, std::string& out);

// The stored form a reader asks for when given `name`: UTF-8 decoded as POSIX names are (a
// byte that starts no valid sequence becomes U+DC00 + byte), '/' taken for '\'.
std::u16string asked_name(std::string_view name);

// The same with ASCII letters folded, into `out` (room for name.size() units), for the names
// most lookups give: ASCII without NUL. False, with `out` unspecified, for any other name.
bool folded_ascii_name(std::string_view name, char16_t* out);

}  // namespace kvpak::detail
