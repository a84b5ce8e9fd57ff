#include "cli/name_rules.h"

#include <algorithm>
#include <array>

#include <kvpak/inspect.h>

#include "cli/text.h"
#include "platform/utf16.h"

namespace cli {
namespace {

bool is_separator(char16_t u) { return u == u'\\' || u == u'/'; }

bool is_ascii_letter(char16_t u) { return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'); }

// Device names that Windows resolves in every folder, with or without an extension.
bool is_windows_device(std::u16string_view component) {
  std::u16string_view name = component.substr(0, component.find(u'.'));
  while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
  // Every device name is 3 to 7 units long, which passes over most components at once.
  if (name.size() < 3 || name.size() > 7) return false;
  const std::u16string base = kvpak::folded_name(name);
  static constexpr std::array<std::u16string_view, 6> plain = {u"con", u"prn", u"aux", u"nul", u"conin$", u"conout$"};
  for (auto p : plain)
    if (base == p) return true;
  return base.size() == 4 && (base.starts_with(u"com") || base.starts_with(u"lpt")) && base[3] >= u'1' &&
         base[3] <= u'9';
}

// What Windows would make of one component, if it is not a plain file name there.
std::optional<std::string> windows_problem(std::u16string_view component) {
  for (char16_t u : component) {
    if (u < 0x20) return "it holds a control character, which Windows file names cannot hold";
    if (std::u16string_view(u"<>:\"|?*").find(u) != std::u16string_view::npos)
      return "it holds '" + display(std::u16string_view(&u, 1)) + "', which Windows file names cannot hold";
  }
  if (!component.empty() && (component.back() == u'.' || component.back() == u' '))
    return "a component ends in a dot or a space, which Windows drops from file names";
  if (is_windows_device(component)) return "'" + display(component) + "' names a device on Windows";
  return std::nullopt;
}

// POSIX names are bytes: UTF-16 text maps onto them losslessly except for lone surrogates
// that do not stand for a byte (see platform/utf16.h).
std::optional<std::string> posix_problem(std::u16string_view name) {
  // Only zero units and surrogates can fail to map: most names hold neither.
  const bool plain = std::none_of(name.begin(), name.end(), [](char16_t u) { return u == 0 || (u >= 0xD800 && u <= 0xDFFF); });
  if (!plain && !platform::bytes_from_utf16(name))
    return "it holds UTF-16 units that no file name on a POSIX system can carry";
  return std::nullopt;
}

}  // namespace

std::vector<std::u16string_view> components(std::u16string_view name) {
  std::vector<std::u16string_view> parts;
  std::size_t start = 0;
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
      if (i + 1 == parts.size()) return "it ends in a separator and names no file";
      return "it has an empty or '.' component";
    }
  }
#ifdef _WIN32
  for (auto part : parts)
    if (auto why = windows_problem(part)) return why;
#else
  if (auto why = posix_problem(name)) return why;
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
    if (length > 255)
      return "a component is " + std::to_string(length) + unit + " long; file systems hold at most 255 in one name";
  }
  return std::nullopt;
}

std::optional<std::string> portability_problem(std::u16string_view name) {
  for (std::size_t start = 0, end; start <= name.size(); start = end + 1) {
    end = std::min(name.find_first_of(u"\\/", start), name.size());
    const std::u16string_view part = name.substr(start, end - start);
    if (auto why = windows_problem(part)) return "Windows cannot open it: " + *why;
    if (part.size() > 255) return "a component is longer than 255 characters, more than most file systems allow";
  }
  if (auto why = posix_problem(name)) return "POSIX systems cannot open it: " + *why;
  return std::nullopt;
}

}  // namespace cli
