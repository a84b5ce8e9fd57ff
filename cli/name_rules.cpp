/*
 * Splits an entry name at both kinds of slash and returns the first reason found against using it
 * as a path below a folder, or nullopt when every check passes. Tests on the whole name come
 * first, and the component tests then work on views into the caller's string.
 */
#include "cli/name_rules.h"

#include <kvpak/names.h>

#include "platform/utf16.h"

namespace cli {
namespace {

bool is_separator(char16_t u) { return u == u'\\' || u == u'/'; }

bool is_ascii_letter(char16_t u) { return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'); }

}  // namespace

std::vector<std::u16string_view> components(std::u16string_view name) {
  std::vector<std::u16string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last component is pushed too: "a/b" gives "a" at i = 1
  // and "b" at i = 3. The size test must come first, as name[i] is not a character there.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::optional<std::string> unsafe_reason(std::u16string_view name) {
  if (name.empty()) return "its name is empty";
  if (name.find(u'\0') != std::u16string_view::npos)
    return "its name holds a NUL character, which would cut the file name short";
  if (is_separator(name[0])) return "it is an absolute name, which would reach outside the target folder";
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == u':')
    return "it begins with a drive letter, which would reach outside the target folder";
  const auto parts = components(name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == u"..") return "it has a '..' component, which would climb out of the target folder";
    if (parts[i].empty() || parts[i] == u".") {
      // "a/" splits into "a" and "", so its empty last part gets this message, while the middle
      // part of "a//b" gets the next one.
      if (i + 1 == parts.size()) return "it ends in a separator and names no file";
      return "it has an empty or '.' component";
    }
  }
#ifdef _WIN32
  for (auto part : parts)
    if (auto why = kvpak::windows_name_problem(part)) return why;
#else
  if (auto why = kvpak::posix_name_problem(name)) return why;
#endif
  // File systems hold at most 255 units in one name (bytes on POSIX, UTF-16 units on Windows);
  // a longer component cannot be created at all.
  for (auto part : parts) {
#ifdef _WIN32
    const std::size_t length = part.size();
    const char* unit = " characters";
#else
    // A unit becomes at most 3 bytes: most components are too short to need measuring.
    const std::size_t length = part.size() > 255 / 3 ? platform::bytes_from_utf16(part).value_or("").size() : 0;
    const char* unit = " bytes";
#endif
    // On POSIX, up to 85 units leave length at 0, since 85 * 3 = 255 bytes still fit.
    if (length > 255)
      return "a component is " + std::to_string(length) + unit + " long; file systems hold at most 255 in one name";
  }
  return std::nullopt;
}

}  // namespace cli
