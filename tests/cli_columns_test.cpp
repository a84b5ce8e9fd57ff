// Text laid out in terminal columns: widths of characters, cutting and padding by columns, and
// fitting a status line by leaving out whole fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/columns.h"

namespace {

TEST(Columns, WidthsAreTerminalColumnsNotBytes) {
  struct {
    const char* text;
    std::size_t columns;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3\xA9", 4},                  // é precomposed: two bytes, one column
      {"cafe\xCC\x81", 4},                 // e and a combining acute accent
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},     // 日本: three bytes and two columns each
      {"\xEF\xBC\xA1", 2},                 // a full-width A
      {"\xF0\x9F\x98\x80", 2},             // an emoji
      {"\xF0\xA0\x80\x80", 2},             // an ideograph beyond the BMP
      {"a\xE2\x80\x8B" "b", 2},            // a zero-width space
      {"\xFF\xFE", 2},                     // bytes that are not UTF-8: one column each
      {"\xE6\x97", 2},                     // a sequence cut short
  };
  for (const auto& c : cases) EXPECT_EQ(cli::display_width(c.text), c.columns) << c.text;
}

TEST(Columns, CuttingAndPaddingNeverSplitACharacter) {
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\\photos";  // 日本語\photos: 13 columns
  EXPECT_EQ(cli::cut_to_width(wide, 13), wide);
  EXPECT_EQ(cli::cut_to_width(wide, 12), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\\ph...");
  // Room for one and a half wide characters: the half is left out, not split.
  EXPECT_EQ(cli::cut_to_width(wide, 6), "\xE6\x97\xA5...");
  EXPECT_EQ(cli::cut_to_width(wide, 7), "\xE6\x97\xA5\xE6\x9C\xAC...");
  for (std::size_t columns = 0; columns <= 14; ++columns) {
    const std::string cut = cli::cut_to_width(wide, columns);
    EXPECT_LE(cli::display_width(cut), columns) << columns;
    EXPECT_EQ(cli::display_width(cli::pad_to_width(cut, columns)), columns) << columns;
  }
  EXPECT_EQ(cli::pad_to_width("ab", 1), "ab");  // nothing is cut by padding
}

TEST(Columns, AStatusLineLeavesOutWholeFieldsLeastImportantFirst) {
  const std::vector<cli::line_field> fields{
      {"pass 2/2 writing", 6}, {"[####------]", 1}, {"3/5 files", 5}, {"1.2 MiB/67.8 MiB", 3}, {"4.0 MiB/s", 0},
      {"12 s left", 4}};
  EXPECT_EQ(cli::fit_fields(fields, 200), "pass 2/2 writing  [####------]  3/5 files  1.2 MiB/67.8 MiB  4.0 MiB/s  12 s left");
  EXPECT_EQ(cli::fit_fields(fields, 60), "pass 2/2 writing  3/5 files  1.2 MiB/67.8 MiB  12 s left");
  EXPECT_EQ(cli::fit_fields(fields, 40), "pass 2/2 writing  3/5 files  12 s left");
  EXPECT_EQ(cli::fit_fields(fields, 20), "pass 2/2 writing");
  EXPECT_EQ(cli::fit_fields(fields, 5), "");
  // At every width: within it, and made of whole fields in their order.
  const std::string all = cli::fit_fields(fields, 1000);
  for (std::size_t columns = 0; columns <= all.size() + 1; ++columns) {
    const std::string line = cli::fit_fields(fields, columns);
    EXPECT_LE(cli::display_width(line), columns);
    std::size_t from = 0;
    for (const auto& f : fields) {
      if (from < line.size() && line.compare(from, f.text.size(), f.text) == 0) from += f.text.size() + 2;
    }
    EXPECT_GE(from, line.size()) << "'" << line << "' at " << columns;
  }
}

}  // namespace
