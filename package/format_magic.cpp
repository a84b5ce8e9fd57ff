// The formats' magics, in a file of their own: a reader that only compares magics (the public
// API) then links nothing of the factories and their builders.
#include "package/format_magic.h"

#include "package/formats.h"

constinit const format_magic pak0_magic{kvpak::detail::pak0::magic_text};
constinit const format_magic pak1_magic{kvpak::detail::pak1::magic_text};
constinit const format_magic pak2_magic{kvpak::detail::pak2::magic_text};
