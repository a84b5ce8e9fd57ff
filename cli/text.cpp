#include "cli/text.h"

#include <kvpak/names.h>

#include "platform/utf16.h"

namespace cli {

std::u16string u16_from_arg(std::string_view arg) {
#ifdef _WIN32
  return platform::utf16_from_wtf8(arg);
#else
  return platform::utf16_from_bytes(arg);
#endif
}

std::string arg_from_u16(std::u16string_view text) {
#ifdef _WIN32
  return platform::wtf8_from_utf16(text);
#else
  // Units no POSIX name can carry have no bytes; they are shown as display() shows them.
  if (auto bytes = platform::bytes_from_utf16(text)) return *bytes;
  return display(text);
#endif
}

std::string display(std::u16string_view name) { return kvpak::printable_name(name); }

std::string display_arg(std::string_view arg) { return display(u16_from_arg(arg)); }

std::string utf8_escaped(std::u16string_view text, bool* exact) {
  std::string out;
  bool all = true;
  platform::each_code_point(text, [&](char32_t cp, bool lone) {
    if (!lone) return platform::append_utf8(out, cp);
    all = false;
#ifndef _WIN32
    // Here a '\' would read as a separator: the byte is written as any other of a name.
    if (cp == 0xDC5C) return void(out += "{0x5C}");
#endif
    const char16_t unit = static_cast<char16_t>(cp);
    out += display(std::u16string_view(&unit, 1));
  });
  if (exact) *exact = all;
  return out;
}

}  // namespace cli
