// The mapping between POSIX names (bytes) and UTF-16 text must be lossless for every name the
// file system can hold, and must refuse text that no name can carry.
#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::bytes_from_utf16;
using platform::utf16_from_bytes;

// Writes the units as hex for failure messages, since lone surrogates have no readable form. Four
// digits, a space and the closing zero take 6 of the 8 bytes in buf.
std::string hex(std::u16string_view text) {
  std::string out;
  char buf[8];
  for (char16_t u : text) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(u));
    out += buf;
  }
  return out;
}

struct decode_case {
  // Shown through SCOPED_TRACE, so a failure inside the loop names its case.
  const char* what;
  std::string bytes;
  std::u16string text;
};

// Every case also encodes back to its bytes.
const std::vector<decode_case>& decode_cases() {
  static const std::vector<decode_case> cases = {
      {"empty", "", u""},
      {"ASCII", "Ab/\\~", u"Ab/\\~"},
      {"2-byte", "\xC3\xA9", u"\u00E9"},
      {"smallest 2-byte", "\xC2\x80", u"\u0080"},
      {"largest 2-byte", "\xDF\xBF", u"\u07FF"},
      {"3-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"smallest 3-byte", "\xE0\xA0\x80", u"\u0800"},
      {"last before the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"first after the surrogates", "\xEE\x80\x80", u"\uE000"},
      {"U+FFFF", "\xEF\xBF\xBF", u"\uFFFF"},
      {"4-byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"smallest 4-byte", "\xF0\x90\x80\x80", u"\U00010000"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"overlong 2-byte C0", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"overlong 2-byte C1", "\xC1\xBF", u"\xDCC1\xDCBF"},
      {"overlong 3-byte", "\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},
      {"overlong 3-byte, just below U+0800", "\xE0\x9F\xBF", u"\xDCE0\xDC9F\xDCBF"},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", u"\xDCF0\xDC8F\xDCBF\xDCBF"},
      {"encoded high surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"encoded low surrogate", "\xED\xBF\xBF", u"\xDCED\xDCBF\xDCBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
      {"lead byte F5", "\xF5\x80\x80\x80", u"\xDCF5\xDC80\xDC80\xDC80"},
      {"bytes FE FF", "\xFE\xFF", u"\xDCFE\xDCFF"},
      {"truncated 2-byte at the end", "a\xC3", u"a\xDCC3"},
      {"truncated 3-byte at the end", "\xE2\x82", u"\xDCE2\xDC82"},
      {"truncated 4-byte at the end", "\xF0\x9F\x98", u"\xDCF0\xDC9F\xDC98"},
      {"truncated 3-byte before ASCII", "\xE2\x82" "A", u"\xDCE2\xDC82" u"A"},
      {"lead byte then a new sequence", "\xC3\xC3\xA9", u"\xDCC3\u00E9"},
      {"stray continuation bytes", "\x80\xBF", u"\xDC80\xDCBF"},
      {"continuation after a complete sequence", "\xC3\xA9\xA9", u"\u00E9\xDCA9"},
      {"Latin-1 name", "\xE9t\xE9.txt", u"\xDCE9t\xDCE9.txt"},
  };
  return cases;
}

TEST(Utf16, DecodesTheLongestValidSequenceAndMapsOtherBytesToLoneSurrogates) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.what);
    const std::u16string text = utf16_from_bytes(c.bytes);
    EXPECT_EQ(text, c.text) << "got " << hex(text) << " want " << hex(c.text);
    // The expected text is encoded here, not the decoded one, so that a fault in one direction
    // does not hide or cause a failure in the other.
    const auto back = bytes_from_utf16(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Utf16, EveryByteStringWithoutNulRoundTrips) {
  // All two-byte strings, then random longer ones dense in lead and continuation bytes.
  for (int a = 1; a < 256; ++a) {
    // Both loops start at 1 because a POSIX name cannot hold a zero byte; that makes 255 times
    // 255, or 65025, strings.
    for (int b = 1; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      const auto back = bytes_from_utf16(utf16_from_bytes(bytes));
      ASSERT_TRUE(back.has_value()) << a << " " << b;
      ASSERT_EQ(*back, bytes) << a << " " << b;
    }
  }
  // The fixed seed makes the generator repeat its sequence in every run. How the distributions
  // turn it into numbers is up to the standard library, so the strings may differ between
  // toolchains.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> any(1, 255), high(0x80, 0xFF);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(static_cast<std::size_t>(length(rng)), '\0');
    // Odd rounds draw from 80 to FF alone, so that lead and continuation bytes often meet; even
    // rounds mix in ASCII.
    for (auto& ch : bytes) ch = static_cast<char>(round % 2 ? high(rng) : any(rng));
    const auto back = bytes_from_utf16(utf16_from_bytes(bytes));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, bytes);
  }
}

TEST(Utf16, DecodedTextHoldsNoUnitThatEncodingRefuses) {
  // Decoding only ever yields pairs or lone units DC80..DCFF, so a listed name can always be
  // handed back to the system.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(1, 255);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(16, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(byte(rng));
    const std::u16string text = utf16_from_bytes(bytes);
    // A high surrogate must have its low half right behind it, and the extra ++i steps over that
    // half. A low unit that the loop itself arrives at is therefore a lone one, for which DC80 is
    // the lowest value allowed.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char16_t u = text[i];
      if (u >= 0xD800 && u <= 0xDBFF) {
        // Must come first: it ends the test before text[i + 1] could reach past the last unit.
        ASSERT_LT(i + 1, text.size());
        ASSERT_GE(text[i + 1], 0xDC00);
        ASSERT_LE(text[i + 1], 0xDFFF);
        ++i;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        ASSERT_GE(u, 0xDC80) << hex(text);
      }
    }
  }
}

// The second case fixes the order of the encoder's choices. DC80 alone stands for the byte 80, but
// behind D800 it is the low half of U+10080, which is F0 90 82 80, so a pair has to be recognised
// before a low unit is taken as a mapped byte. DC5C is the one mapped unit here below DC80.
TEST(Utf16, EncodesPairsAsFourBytesAndMappedUnitsAsTheirByte) {
  const struct {
    const char* what;
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"pair wins over a mapped low unit", u"\xD800\xDC80", "\xF0\x90\x82\x80"},
      {"mapped units at both ends of the range", u"\xDC80x\xDCFF", "\x80x\xFF"},
      {"the unit a listed name holds for '\\'", u"a\xDC5C" u"b", "a\\b"},
      {"BMP text", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = bytes_from_utf16(c.text);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.bytes);
  }
}

// One bad unit refuses the whole text, even where the rest could be encoded. The units that stand
// for single bytes are DC80 to DCFF and DC5C, so DC7F, DC5B, DC5D and DD00 test the values right
// beside them.
TEST(Utf16, RefusesUnitsThatNoNameCanCarry) {
  const struct {
    const char* what;
    // The case with a zero unit passes its length of 3, because a string made from the bare
    // literal would stop after the "a".
    std::u16string text;
  } cases[] = {
      {"lone high surrogate", u"\xD800"},
      {"high surrogate at the end", u"ab\xDBFF"},
      {"high surrogate before a non-surrogate", u"\xD83D" u"a"},
      {"two high surrogates", u"\xD83D\xD83D"},
      {"pair in the wrong order", u"\xDE00\xD83D"},
      {"low unit below the mapped range", u"x\xDC7F"},
      {"low unit beside the one for '\\'", u"\xDC5B\xDC5D"},
      {"low unit DC00", u"\xDC00"},
      {"low unit above the mapped range", u"\xDD00"},
      {"last low unit", u"\xDFFF"},
      {"zero unit", std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(bytes_from_utf16(c.text).has_value()) << hex(c.text);
  }
}

// A name from a directory listing: a '\' byte is no separator there, so it becomes U+DC5C and
// comes back as the byte; everything else maps as in any text.
TEST(Utf16, ANameKeepsItsBackslashApartFromSeparators) {
  // FF starts no sequence and becomes DCFF, while C3 A9 is a valid pair of bytes and becomes
  // U+00E9. The two decoders must differ in the backslash alone: DC5C from utf16_from_name, a
  // plain 5C from utf16_from_bytes.
  const std::string name = "back\\slash \xFF\xC3\xA9.txt";
  const std::u16string text = platform::utf16_from_name(name);
  EXPECT_TRUE(text == u"back\xDC5Cslash \xDCFF\u00E9.txt") << hex(text);
  EXPECT_EQ(bytes_from_utf16(text), name);
  EXPECT_TRUE(utf16_from_bytes(name) == u"back\\slash \xDCFF\u00E9.txt") << "arguments keep '\\' as a separator";
}

}  // namespace

// WTF-8 carries any UTF-16 text, lone surrogates too, through bytes and back; bytes that start no
// sequence come back as U+FFFD rather than being dropped.
TEST(Utf16, Wtf8CarriesLoneSurrogatesBothWays) {
  // A lone surrogate takes the three-byte form of any other unit of its size, so DC80 becomes ED
  // B2 80, where bytes_from_utf16 would give the single byte 80. A proper pair must still be
  // joined into four bytes, or the same text would have two encodings.
  const struct {
    const char* what;
    std::u16string text;
    std::string bytes;
  } both_ways[] = {
      {"ASCII", u"a\\b/c", "a\\b/c"},
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"lone high", u"x\xD800y", "x\xED\xA0\x80y"},
      {"lone low", u"\xDC80", "\xED\xB2\x80"},
      {"high then a non-low", u"\xDBFF" u"A", "\xED\xAF\xBF" "A"},
      {"BMP text", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : both_ways) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::wtf8_from_utf16(c.text), c.bytes);
    EXPECT_EQ(platform::utf16_from_wtf8(c.bytes), c.text);
  }
  // These are checked in one direction only, since U+FFFD does not tell which byte it replaced.
  // Each byte is replaced by itself, not each broken sequence: F4 90 80 80 gives four units, the
  // cut-off E2 82 gives two.
  const struct {
    const char* what;
    std::string bytes;
    std::u16string text;
  } not_wtf8[] = {
      {"stray continuation", "a\x80" "b", u"a\uFFFD" u"b"},
      {"truncated at the end", "\xE2\x82", u"\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : not_wtf8) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::utf16_from_wtf8(c.bytes), c.text);
  }
}
