#include "tool/left_out.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <kvpak/names.h>

#include "package/file_list.h"
#include "package/name_hash.h"

namespace {

// A path for the terminal, as kvpak shows paths.
std::string shown(const std::u16string& path) { return kvpak::printable_name(path); }

}  // namespace

void left_out_files::written(const kvpak::detail::build_event& e) {
  written_.insert(e.name);
  if (!e.opened) unopened_.insert(e.name);
}

void left_out_files::tell(const file_list& list, std::FILE* to) const {
  // The names packed so far, by the hash readers look them up with: the one a left-out name
  // equals is among them, as the first of equal names is the one packed.
  std::unordered_multimap<std::uint32_t, const std::u16string*> packed;
  for (const std::u16string& name : list.names) {
    const std::string path = shown(list.root + name);
    const std::uint32_t hash = kvpak::detail::name_hash(name);
    if (written_.count(name) == 0) {
      std::u16string equal;
      for (auto [at, end] = packed.equal_range(hash); at != end; ++at)
        if (kvpak::detail::names_equal(at->second->c_str(), name.c_str())) equal = *at->second;
      if (equal.empty())
        std::fprintf(to, "kvpack: %s: left out\n", path.c_str());
      else
        std::fprintf(to, "kvpack: %s: left out: its name equals '%s' ignoring case\n", path.c_str(),
                     shown(list.root + equal).c_str());
      continue;
    }
    packed.emplace(hash, &name);
    if (unopened_.count(name))
      std::fprintf(to, "kvpack: %s: cannot be opened; packed as an entry without bytes\n", path.c_str());
  }
}
