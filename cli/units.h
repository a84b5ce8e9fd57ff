// Numbers for people: sizes, ratios, durations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// "812 B", "4.0 KiB", "1.5 MiB", "3.2 GiB".
std::string human_size(std::uint64_t bytes);
// `part` as a share of `whole`: "27.3%"; "-" when `whole` is 0.
std::string percent(std::uint64_t part, std::uint64_t whole);
// "0.4 s", "12 s", "3:07", "1:02:03".
std::string human_duration(double seconds);
// Digits grouped by thousands: "1,234,567".
std::string grouped(std::uint64_t n);
// "4000000", "700M", "2G", "4GiB": a whole number of bytes, or of KiB/MiB/GiB/TiB (K, M, G, T,
// with or without "iB"). Nothing for anything else, or for 0.
std::optional<std::uint64_t> parse_size(const std::string& text);

}  // namespace cli
