// The formats' magics, in a file of their own: a reader that only compares magics (the public
// API) then links nothing of the factories and their builders.
#include "package/format_magic.h"

#include "package/formats.h"

constinit const format_magic pak0_magic{kvpak::detail::pak0::magic_text};
constinit const format_magic pak1_magic{kvpak::detail::pak1::magic_text};
constinit const format_magic pak2_magic{kvpak::detail::pak2::magic_text};

namespace kvpak::detail {

std::optional<kvpak::format> format_of(const format_magic& magic) {
  for (const kvpak::format f : {kvpak::format::pak0, kvpak::format::pak1, kvpak::format::pak2})
    if (magic == magic_for(f)) return f;
  return std::nullopt;
}

const format_magic& magic_for(kvpak::format f) {
  return with_format(f, [](auto tag) -> const format_magic& { return decltype(tag)::magic(); });
}

}  // namespace kvpak::detail
