#include "cli/text.h"

#include <cstdio>

#include "platform/utf16.h"

namespace cli {
namespace {

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Calls `f(code_point, lone)` for each character of `text`; a lone surrogate comes as itself.
template <class F>
void each_code_point(std::u16string_view text, F f) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (is_high(u) && i + 1 < text.size() && is_low(text[i + 1])) {
      f(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00), false);
      ++i;
    } else {
      f(char32_t(u), is_high(u) || is_low(u));
    }
  }
}

// Characters that steer a terminal or reorder text around them.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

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

namespace {

// "{0xFF}" for a unit that stands for a byte of a POSIX name that is not UTF-8, "{U+D800}" for
// any other lone surrogate.
void append_lone(std::string& out, char32_t cp) {
  char buf[16];
#ifndef _WIN32
  if (cp >= 0xDC80 && cp <= 0xDCFF) {
    std::snprintf(buf, sizeof buf, "{0x%02X}", static_cast<unsigned>(cp - 0xDC00));
    out += buf;
    return;
  }
#endif
  std::snprintf(buf, sizeof buf, "{U+%04X}", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string display(std::u16string_view name) {
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  std::string out;
  out.reserve(name.size());
  each_code_point(name, [&](char32_t cp, bool lone) {
    if (lone && cp == 0xDC5C && !windows) {
      out += '\\';  // the byte '\' within a POSIX name, which is no separator there
    } else if (lone) {
      append_lone(out, cp);
    } else if (cp == U'\\' && !windows) {
      out += '/';
    } else if (needs_escape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "{U+%04X}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      platform::append_utf8(out, cp);
    }
  });
  return out;
}

std::string display_arg(std::string_view arg) { return display(u16_from_arg(arg)); }

std::string utf8_escaped(std::u16string_view text, bool* exact) {
  std::string out;
  bool all = true;
  each_code_point(text, [&](char32_t cp, bool lone) {
    if (lone) {
      all = false;
      append_lone(out, cp);
    } else {
      platform::append_utf8(out, cp);
    }
  });
  if (exact) *exact = all;
  return out;
}

}  // namespace cli
