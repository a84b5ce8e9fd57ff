/*
 * Converts entry names both ways between stored UTF-16 with '\' and UTF-8 with '/'. Showing a name
 * appends to the caller's string, by a plain copy when all units are ASCII and by decoding
 * surrogates otherwise. Asking either decodes the bytes and keeps their case, or folds ASCII in
 * one pass and refuses other names.
 */
#include "package/entry_names.h"

#include "package/name_hash.h"
#include "platform/utf16.h"

namespace kvpak::detail {

std::string shown_name(std::u16string_view stored) {
  std::string out;
  append_shown_name(stored, out);
  return out;
}

void append_shown_name(std::u16string_view stored, std::string& out) {
  // Most names are ASCII: those are copied unit by unit, with nothing else to decide.
  bool ascii = true;
  for (char16_t u : stored) ascii = ascii && u < 0x80;
  if (ascii) {
    const std::size_t at = out.size();
    out.resize(at + stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i)
      out[at + i] = stored[i] == u'\\' ? '/' : static_cast<char>(stored[i]);
    return;
  }
  out.reserve(out.size() + stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const char16_t u = stored[i];
    if (u == u'\\') {
      out += '/';
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < stored.size() && stored[i + 1] >= 0xDC00 && stored[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; the extra step of `i` skips the
      // low half.
      platform::append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (stored[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out += static_cast<char>(u - 0xDC00);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      platform::append_utf8(out, 0xFFFD);
    } else {
      platform::append_utf8(out, u);
    }
  }
}

std::u16string asked_name(std::string_view name) {
  std::u16string asked = platform::utf16_from_bytes(name);
  for (char16_t& u : asked)
    if (u == u'/') u = u'\\';
  return asked;
}

bool folded_ascii_name(std::string_view name, char16_t* out) {
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // Checked before the write, so a refused name may leave earlier units in `out`.
    if (b == 0 || b >= 0x80) return false;
    *out++ = b == '/' ? u'\\' : fold_ascii(b);
  }
  return true;
}

}  // namespace kvpak::detail
