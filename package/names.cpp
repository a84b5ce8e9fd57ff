#include "kvpak/names.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "package/entry_names.h"
#include "platform/utf16.h"

namespace kvpak {
namespace {

// Device names that Windows resolves in every folder, with or without an extension.
bool is_windows_device(std::u16string_view component) {
  std::u16string_view name = component.substr(0, component.find(u'.'));
  while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
  // Every device name is 3 to 7 units long, which passes over most components at once.
  if (name.size() < 3 || name.size() > 7) return false;
  std::u16string base(name);
  for (auto& u : base)
    if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + (u'a' - u'A'));
  static constexpr std::array<std::u16string_view, 6> plain = {u"con", u"prn", u"aux", u"nul", u"conin$", u"conout$"};
  for (auto p : plain)
    if (base == p) return true;
  return base.size() == 4 && (base.starts_with(u"com") || base.starts_with(u"lpt")) && base[3] >= u'1' &&
         base[3] <= u'9';
}

}  // namespace

std::optional<std::string> windows_name_problem(std::u16string_view component) {
  for (char16_t u : component) {
    if (u < 0x20) return "it holds a control character, which Windows file names cannot hold";
    if (std::u16string_view(u"<>:\"|?*").find(u) != std::u16string_view::npos)
      return "it holds '" + std::string(1, static_cast<char>(u)) + "', which Windows file names cannot hold";
  }
  if (!component.empty() && (component.back() == u'.' || component.back() == u' '))
    return "a component ends in a dot or a space, which Windows drops from file names";
  if (is_windows_device(component)) return "'" + detail::shown_name(component) + "' names a device on Windows";
  return std::nullopt;
}

// POSIX names are bytes: UTF-16 text maps onto them losslessly except for lone surrogates
// that do not stand for a byte (see platform/utf16.h).
std::optional<std::string> posix_name_problem(std::u16string_view name) {
  // Only zero units and surrogates can fail to map: most names hold neither.
  const bool plain = std::none_of(name.begin(), name.end(), [](char16_t u) { return u == 0 || (u >= 0xD800 && u <= 0xDFFF); });
  if (!plain && !platform::bytes_from_utf16(name))
    return "it holds UTF-16 units that no file name on a POSIX system can carry";
  return std::nullopt;
}

std::optional<std::string> portability_problem(std::u16string_view name) {
  for (std::size_t start = 0, end; start <= name.size(); start = end + 1) {
    end = std::min(name.find_first_of(u"\\/", start), name.size());
    const std::u16string_view part = name.substr(start, end - start);
    if (auto why = windows_name_problem(part)) return "Windows cannot open it: " + *why;
    if (part.size() > 255) return "a component is longer than 255 characters, more than most file systems allow";
  }
  if (auto why = posix_name_problem(name)) return "POSIX systems cannot open it: " + *why;
  return std::nullopt;
}

namespace {

// Characters that steer a terminal or reorder text around them.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escaped(std::string& out, const char* form, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

}  // namespace

std::string printable_name(std::u16string_view name) {
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  std::string out;
  out.reserve(name.size());
  platform::each_code_point(name, [&](char32_t cp, bool lone) {
    if (lone && cp == 0xDC5C && !windows) {
      out += '\\';  // the byte '\' within a POSIX name, which is no separator there
    } else if (lone && cp >= 0xDC80 && cp <= 0xDCFF && !windows) {
      append_escaped(out, "{0x%02X}", static_cast<unsigned>(cp - 0xDC00));
    } else if (lone || needs_escape(cp)) {
      append_escaped(out, "{U+%04X}", static_cast<unsigned>(cp));
    } else if (cp == U'\\' && !windows) {
      out += '/';
    } else {
      platform::append_utf8(out, cp);
    }
  });
  return out;
}

}  // namespace kvpak
