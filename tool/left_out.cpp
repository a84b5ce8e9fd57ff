#include "tool/left_out.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "package/file_list.h"
#include "package/name_hash.h"
#include "platform/utf16.h"

namespace {

// A path for the terminal: UTF-8, with '/' between folders on POSIX, and anything that could
// steer the terminal (control characters, units that are no character) written as {U+001B};
// a byte of a POSIX name that is not UTF-8 as {0xFF}.
std::string shown(std::u16string path) {
#ifndef _WIN32
  for (auto& u : path)
    if (u == u'\\') u = u'/';
#endif
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char32_t cp = path[i];
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    if (high && i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (path[++i] - 0xDC00);
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      char escaped[16];
#ifndef _WIN32
      if (cp >= 0xDC80 && cp <= 0xDCFF) {
        std::snprintf(escaped, sizeof escaped, "{0x%02X}", static_cast<unsigned>(cp - 0xDC00));
        out += escaped;
        continue;
      }
#endif
      std::snprintf(escaped, sizeof escaped, "{U+%04X}", static_cast<unsigned>(cp));
      out += escaped;
      continue;
    }
    platform::append_utf8(out, cp);
  }
  return out;
}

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
