// Lossless mapping between POSIX names (bytes) and UTF-16 text.
//
// Decoding takes the longest valid UTF-8 sequence at each position (RFC 3629: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF). Where none starts, the single byte b
// becomes the lone surrogate 0xDC00 + b, so every byte string decodes and encodes back to
// itself. Encoding turns surrogate pairs into 4-byte sequences and a lone unit 0xDC80..0xDCFF
// into its byte; any other lone surrogate, like a zero unit, names nothing and makes encoding fail,
// except U+DC5C, which a name from a directory listing holds for the byte '\' (see utf16_from_name).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::u16string utf16_from_bytes(std::string_view bytes);
// One name as a directory listing reports it: as utf16_from_bytes, but a '\' byte becomes the
// unit U+DC5C, which encoding turns back into that byte. In UTF-16 paths '\' separates, and a
// POSIX name may hold the byte; a path given as an argument keeps it as a separator.
std::u16string utf16_from_name(std::string_view bytes);
std::optional<std::string> bytes_from_utf16(std::u16string_view text);

// WTF-8: UTF-8 in which a lone surrogate is written as any other code point of three bytes, so
// that every UTF-16 text (a Windows name may hold lone surrogates) becomes bytes and comes back.
std::string wtf8_from_utf16(std::u16string_view text);
// And back. Bytes that begin no valid sequence each become U+FFFD.
std::u16string utf16_from_wtf8(std::string_view bytes);
// Calls `f(code_point, lone)` for each character of `text`, a surrogate pair as one code point;
// any other unit, a lone surrogate too, comes as itself (`lone` says which).
template <class F>
void each_code_point(std::u16string_view text, F f) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t u = text[i];
    const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      f(0x10000 + ((u - 0xD800) << 10) + (char32_t(text[++i]) - 0xDC00), false);
    } else {
      f(u, high || low);
    }
  }
}
// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace platform
