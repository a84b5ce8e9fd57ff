/*
 * Measures UTF-8 text in terminal columns by decoding it one character at a time and looking each
 * code point up in two sorted range tables. Cutting, padding and fitting all rest on that one
 * measurement, so a change to a table or to the decoder shifts them together. Nothing is kept
 * between calls, and malformed bytes are counted rather than rejected.
 */
#include "cli/columns.h"

#include <algorithm>
#include <utility>

namespace cli {
namespace {

// Both ends are inclusive. The tables below must stay sorted by first and free of overlaps within
// themselves, since the lookup is a binary search.
struct range {
  char32_t first, last;
};

// Characters that take no column of their own: combining marks, zero-width spaces and joiners,
// variation selectors.
constexpr range zero_width[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and emoji shown two columns wide.
constexpr range double_width[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in(const range (&table)[N], char32_t cp) {
  // Finds the first range starting after cp, so only the one before it can hold cp. For 0x05C3
  // that is {0x05C1, 0x05C2}, whose end is too low, so the answer is false.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t c, const range& r) { return c < r.first; });
  return it != std::begin(table) && cp <= (it - 1)->last;
}

// Decodes the character at `i`, moving `i` past it; a byte that starts no UTF-8 sequence is
// taken alone.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The leading bits give the sequence length; 0 marks a byte that cannot start one, such as a
  // stray continuation byte.
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  // Covers ASCII, bad lead bytes and sequences cut off by the end of the text, so the loop below
  // never reads past it.
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b0;
  }
  // Keeps the lead byte's payload bits: E2 82 AC starts as 2, then becomes 0x82, then 0x20AC.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh. The
      // value returned is below 0x100, outside both tables, and so counts one column.
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace

std::size_t char_width(char32_t cp) {
  // Must come first because the tables overlap: 0x3099 is also inside the wide range 0x3041 to
  // 0x33FF and would otherwise count two columns.
  if (in(zero_width, cp)) return 0;
  return in(double_width, cp) ? 2 : 1;
}

std::size_t display_width(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) width += char_width(next_char(utf8, i));
  return width;
}

std::string cut_to_width(std::string_view text, std::size_t columns) {
  if (display_width(text) <= columns) return std::string(text);
  // Room left for text once the dots are set aside; below three columns there is only room for
  // dots.
  const std::size_t room = columns >= 3 ? columns - 3 : 0;
  std::size_t used = 0, i = 0, end = 0;
  while (i < text.size()) {
    const std::size_t w = char_width(next_char(text, i));
    // A zero-width mark passes even when the room is full, so it stays with the character before
    // it.
    if (used + w > room) break;
    used += w;
    end = i;
  }
  // With 5 columns "abcdef" becomes "ab..."; with 2 it becomes "..". A wide character that does
  // not fit can leave the result a column short.
  return std::string(text.substr(0, end)) + std::string("...").substr(0, columns - used);
}

std::string pad_to_width(std::string_view text, std::size_t columns) {
  const std::size_t width = display_width(text);
  // Text already wider than the columns is returned whole, not cut.
  return std::string(text) + std::string(width < columns ? columns - width : 0, ' ');
}

std::string fit_fields(const std::vector<line_field>& fields, std::size_t columns) {
  // Leave out the least important field, then the next, until the rest fit.
  std::vector<bool> kept(fields.size(), true);
  std::vector<std::size_t> order(fields.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Holds field indexes, least important first; among equals the stable sort puts the earlier
  // field first, so it is dropped first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return fields[a].importance < fields[b].importance; });
  auto join = [&] {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Empty fields are skipped so that they leave no doubled separator.
      if (!kept[i] || fields[i].text.empty()) continue;
      if (!line.empty()) line += "  ";
      line += fields[i].text;
    }
    return line;
  };
  std::string line = join();
  // Widths 10, 5 and 8 with importance 2, 1 and 3 take 27 columns with separators; for 20 columns,
  // dropping the second is enough. If no field fits alone, the line ends up empty.
  for (std::size_t k = 0; k < order.size() && display_width(line) > columns; ++k) {
    kept[order[k]] = false;
    line = join();
  }
  return line;
}

}  // namespace cli
