// Text laid out in terminal columns.
//
// A terminal gives most characters one column, East Asian wide characters and emoji two, and
// combining marks none, so the width of a name is not its length in bytes or in characters.
// Tables and the progress line align and fit by these widths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Columns a terminal gives `cp`: 0, 1 or 2 (like POSIX wcwidth for printable characters).
std::size_t char_width(char32_t cp);
// Columns UTF-8 text takes; bytes that are not UTF-8 count one column each.
std::size_t display_width(std::string_view utf8);

// `text` cut to at most `columns` columns, ending in "..." when cut; never splits a character.
std::string cut_to_width(std::string_view text, std::size_t columns);
// `text` with spaces after it up to `columns` columns.
std::string pad_to_width(std::string_view text, std::size_t columns);

// A part of a status line, and how much it matters: when not all fit, the parts with the
// lowest importance are left out whole (never cut), the rest keep their order.
struct line_field {
  std::string text;
  int importance = 0;
};
// The fields that fit in `columns` columns, joined by two spaces.
std::string fit_fields(const std::vector<line_field>& fields, std::size_t columns);

}  // namespace cli
