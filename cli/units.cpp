/*
 * Turns sizes, shares, durations and counts into short text for people, and reads typed sizes back
 * into bytes. The functions share no state and can be called in any order. Formatting always
 * yields some text, while parse_size() returns nothing for input it does not accept in full.
 */
#include "cli/units.h"

#include <cstdio>

namespace cli {

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) value /= 1024, ++unit;
  char buf[32];
  // Decimals shrink as the value grows: 1536 gives 1.50 KiB, 10240 gives 10.0 KiB and 102400 gives
  // 100 KiB.
  std::snprintf(buf, sizeof buf, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return buf;
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buf;
}

std::string human_duration(double seconds) {
  char buf[32];
  if (seconds < 10) {
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  } else if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.0f s", seconds);
  } else {
    // Rounding comes before the split into fields, so 3599.6 becomes 3600 and prints as 1:00:00,
    // not 59:60.
    const auto s = static_cast<unsigned long long>(seconds + 0.5);
    if (s < 3600)
      std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    else
      std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  }
  return buf;
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: 1234567 gets one before the 2 and one
    // before the 5.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::size_t i = 0;
  std::uint64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before multiplying, so that n * 10 plus any digit up to 9 fits in 64 bits.
    if (n > (~std::uint64_t{0} - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  std::string unit = text.substr(i);
  if (unit.size() == 3 && unit.substr(1) == "iB") unit.resize(1);
  unsigned shift = 0;
  if (unit.empty()) shift = 0;
  else if (unit == "K" || unit == "k") shift = 10;
  else if (unit == "M") shift = 20;
  else if (unit == "G") shift = 30;
  else if (unit == "T") shift = 40;
  else return std::nullopt;
  // The shift must not push bits out: with T, n may be at most 16777215, which is 2^24 - 1.
  if (n == 0 || n > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return n << shift;
}

}  // namespace cli
