#include "platform/utf16.h"

namespace platform {
namespace {

// The unit that stands for a '\' byte inside one name: 0xDC00 + the byte, like the bytes that are
// not UTF-8, and never produced by decoding, as '\' always decodes to itself.
constexpr char16_t backslash_in_name = 0xDC00 + '\\';

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length and code point of the valid UTF-8 sequence at the start of `s`, or 0 if none starts.
// With `surrogates` (WTF-8), an encoded surrogate is valid too.
std::size_t decode_one(std::string_view s, char32_t& cp, bool surrogates) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!is_continuation(b)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (!surrogates && cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// `bytes` decoded, taking the longest valid sequence at each position; a byte that begins none
// becomes the unit `invalid(byte)`.
template <class Invalid>
std::u16string decode(std::string_view bytes, bool surrogates, Invalid invalid) {
  std::u16string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp;
    std::size_t len = decode_one(bytes, cp, surrogates);
    if (len == 0) {
      out += invalid(static_cast<unsigned char>(bytes[0]));
      len = 1;
    } else {
      append_utf16(out, cp);
    }
    bytes.remove_prefix(len);
  }
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string utf16_from_bytes(std::string_view bytes) {
  return decode(bytes, false, [](unsigned char b) { return static_cast<char16_t>(0xDC00 + b); });
}

std::u16string utf16_from_name(std::string_view bytes) {
  std::u16string name = utf16_from_bytes(bytes);
  for (char16_t& u : name)
    if (u == u'\\') u = backslash_in_name;
  return name;
}

std::optional<std::string> bytes_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  bool named = true;
  each_code_point(text, [&](char32_t cp, bool lone) {
    if ((cp >= 0xDC80 && cp <= 0xDCFF) || cp == backslash_in_name)
      out += static_cast<char>(cp - 0xDC00);
    else if (lone || cp == 0)
      named = false;
    else
      append_utf8(out, cp);
  });
  if (!named) return std::nullopt;
  return out;
}

std::string wtf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](char32_t cp, bool) { append_utf8(out, cp); });
  return out;
}

std::u16string utf16_from_wtf8(std::string_view bytes) {
  return decode(bytes, true, [](unsigned char) { return u'\uFFFD'; });
}

}  // namespace platform
