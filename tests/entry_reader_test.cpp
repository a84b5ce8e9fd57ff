// kvpak::entry_reader: streamed reads give the same bytes as whole reads in pieces of any size;
// stored entries seek freely; pak2 entries restore piece by piece, asking the package for its
// stored bytes in bounded pieces, and report damage as they meet it.
#include <gtest/gtest.h>

#include <kvpak/kvpak.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/crafted_package.h"
#include "support/package_reader.h"
#include "support/test_data.h"

namespace {

using test::craft;
using test::crafted;
using test::fmt;

// Reads the reader to its end in pieces of `piece` bytes.
std::string read_all(kvpak::entry_reader& r, std::size_t piece) {
  // The buffer is reused, so just its first n bytes are taken after each read. A return of 0 ends
  // the loop. Damage leaves this overload as kvpak::error instead, which the damage test relies
  // on.
  std::string out, buffer(piece, '\0');
  while (const std::size_t n = r.read(buffer.data(), piece)) out.append(buffer.data(), n);
  return out;
}

// A memory source that remembers the largest read asked of it.
class watched_source final : public kvpak::source {
 public:
  explicit watched_source(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const override {
    // The size asked for is recorded before it is clipped, so a request running past the end
    // counts in full. A failed exchange reloads seen, and the loop stops once the stored value is
    // at least size: with 4096 stored, a request for 100 changes nothing and one for 65536
    // replaces it.
    std::size_t seen = largest.load();
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
    // This must come before the subtraction below: with an offset past the end, the unsigned
    // difference would wrap to a huge count.
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - offset);
    if (n > 0) std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }
  // Mutable because read_at is const; atomic so that concurrent reads still leave the true
  // maximum.
  mutable std::atomic<std::size_t> largest{0};

 private:
  std::string bytes_;
};

// Built on first use, then shared. The noise is 300000 bytes and the text 208890, so both need
// several reads at 65536 bytes yet fit in one piece of 1 MiB.
const std::vector<crafted>& contents() {
  static const std::vector<crafted> files = {
      crafted(u"small", "abc"),
      crafted(u"empty", ""),
      crafted(u"noise", test::random_bytes(300000, 1)),
      crafted(u"text", [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i) + "\n";
        return s;
      }()),
  };
  return files;
}

TEST(entry_reader, pieces_of_any_size_give_what_a_whole_read_gives) {
  for (fmt f : {fmt::pak0, fmt::pak1, fmt::pak2}) {
    SCOPED_TRACE(test::name_of(f));
    const std::string bytes = craft(f, contents());
    const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
    for (const crafted& c : contents()) {
      const std::string name(c.name.begin(), c.name.end());
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536},
                                std::size_t{1} << 20}) {
        if (piece == 1 && c.content.size() > 5000) continue;  // byte by byte only where it is quick
        SCOPED_TRACE(name + " in pieces of " + std::to_string(piece));
        kvpak::entry_reader r = pak.open_entry(name);
        EXPECT_EQ(r.seekable(), f != fmt::pak2 || c.content.empty());
        EXPECT_EQ(read_all(r, piece), c.content);
        EXPECT_EQ(r.tell(), c.content.size());
        EXPECT_EQ(r.size(), std::optional<std::uint64_t>(c.content.size()));
        EXPECT_EQ(r.read(nullptr, 0), 0u);
      }
    }
  }
}

TEST(entry_reader, stored_entries_seek_to_any_position) {
  const std::string content = test::random_bytes(200000, 2);
  for (fmt f : {fmt::pak0, fmt::pak1}) {
    // The neighbours make a read that strays over the entry's bounds visible, since bytes of xyz
    // or uvw would then turn up in the result.
    const std::string bytes = craft(f, {crafted(u"before", "xyz"), crafted(u"data", content), crafted(u"after", "uvw")});
    const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
    kvpak::entry_reader r = pak.open_entry("data");
    EXPECT_EQ(r.size(), content.size());
    std::mt19937 gen(3);
    for (int i = 0; i < 200; ++i) {
      // Positions run from 0 to 200009, so a few lie at or past the end. Seeking there is
      // accepted, tell reports the position as given, and the read returns nothing.
      const std::size_t at = gen() % (content.size() + 10);
      const std::size_t want = gen() % 100000;
      r.seek(at);
      EXPECT_EQ(r.tell(), at);
      std::string got(want, '\0');
      // One read has to deliver everything available, because the comparison leaves no room for a
      // short read: at 150000 with 99999 wanted, exactly 50000 bytes must come back.
      got.resize(r.read(got.data(), want));
      // substr throws when its start lies beyond the string, so positions past the end are
      // answered first.
      EXPECT_EQ(got, at >= content.size() ? "" : content.substr(at, want)) << at << " " << want;
    }
  }
}

TEST(entry_reader, pak2_entries_seek_by_restoring_again) {
  std::string content;
  for (int i = 0; i < 50000; ++i) content += std::to_string(i * 7919) + ",";
  const std::string bytes = craft(fmt::pak2, {crafted(u"data", content)});
  const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
  kvpak::entry_reader r = pak.open_entry("data");
  EXPECT_FALSE(r.size());  // stored nowhere until the end is reached
  // The order mixes directions. Each read leaves the position at + 64, so 5 and 0 lie behind it
  // while 200000 lies ahead.
  for (std::size_t at : {std::size_t{100000}, std::size_t{5}, std::size_t{200000}, std::size_t{0}}) {
    r.seek(at);
    EXPECT_EQ(r.tell(), at);
    char got[64] = {};
    ASSERT_EQ(r.read(got, sizeof got), sizeof got);
    EXPECT_EQ(std::string(got, sizeof got), content.substr(at, sizeof got));
  }
  // Reading after a seek past the end meets the end, so the size is known afterwards. The null
  // buffer requires that such a read writes nothing.
  r.seek(content.size() + 5);
  EXPECT_EQ(r.read(nullptr, 1), 0u);
  EXPECT_EQ(r.size(), content.size());
}

TEST(entry_reader, pak2_restores_in_bounded_pieces_whatever_it_restores_to) {
  // 16 MiB of zeros in a stream of some 16 KiB: the package is never asked for more than one
  // piece of stored bytes at a time, and the restored bytes go straight to the caller.
  const std::string zeros(std::size_t{16} << 20, '\0');
  const std::string bytes = craft(fmt::pak2, {crafted(u"bomb", zeros)});
  auto from = std::make_shared<watched_source>(bytes);
  const auto pak = kvpak::package::from_source(from);
  // Opening the package reads through the same source, so its largest request is kept aside. The
  // final bound is that value or 65536 bytes, whichever is greater.
  const std::size_t opened = from->largest;
  kvpak::entry_reader r = pak.open_entry("bomb");
  std::vector<char> piece(1 << 20);
  std::uint64_t total = 0;
  bool all_zero = true;
  while (const std::size_t n = r.read(piece.data(), piece.size())) {
    total += n;
    all_zero = all_zero && std::all_of(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n), [](char c) { return c == 0; });
  }
  EXPECT_EQ(total, zeros.size());
  EXPECT_TRUE(all_zero);
  EXPECT_LE(from->largest, std::max<std::size_t>(opened, 1 << 16));
}

TEST(entry_reader, damage_is_reported_when_met) {
  std::string content;
  for (int i = 0; i < 40000; ++i) content += std::to_string(i) + " ";
  std::string stream = test::zlib_compress(content);
  std::string flipped = stream;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  const std::string bytes = craft(fmt::pak2, {crafted(u"flipped", "").with_stored(flipped),
                                              crafted(u"cut", "").with_stored(stream.substr(0, stream.size() / 2)),
                                              crafted(u"outside", "x").with_offset(0).with_size(0)});
  const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
  for (const char* name : {"flipped", "cut"}) {
    SCOPED_TRACE(name);
    kvpak::entry_reader r = pak.open_entry(name);
    std::vector<char> piece(4096);
    std::error_code ec;
    // With the error_code overload, damage and a normal end both make read return 0, so ec must be
    // checked after the loop. Bytes restored before the damage was met may already have been
    // delivered, so the total need not be 0, but it must stay below the full length.
    std::uint64_t total = 0;
    while (const std::size_t n = r.read(piece.data(), piece.size(), ec)) total += n;
    EXPECT_EQ(ec, kvpak::errc::entry_damaged);
    EXPECT_LT(total, content.size());
    kvpak::entry_reader again = pak.open_entry(name);
    EXPECT_THROW(read_all(again, 4096), kvpak::error);
  }
  std::error_code ec;
  // This entry has offset 0 and size 0, and it is refused at opening, before any read.
  pak.open_entry(pak.entries()[2], ec);
  EXPECT_EQ(ec, kvpak::errc::entry_damaged);
  EXPECT_THROW(pak.open_entry("absent"), kvpak::error);
}

TEST(entry_reader, outlives_its_package_and_moves) {
  const std::string bytes = craft(fmt::pak1, {crafted(u"a", "alpha beta")});
  std::optional<kvpak::package> pak = kvpak::package::from_memory(bytes.data(), bytes.size());
  kvpak::entry_reader r = pak->open_entry("a");
  pak.reset();
  char head[5];
  ASSERT_EQ(r.read(head, 5), 5u);
  kvpak::entry_reader moved = std::move(r);
  // The moved-to reader goes on from position 5, after the head already read: pieces of 3 give 3
  // bytes, then 2.
  EXPECT_EQ(read_all(moved, 3), " beta");
}

TEST(entry_reader, cheap_streams_of_zeros_restore_as_made) {
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{5}, (std::uint64_t{3} << 20) + 17}) {
    const std::string bytes = craft(fmt::pak2, {crafted(u"z", "").with_stored(test::zlib_zeros(n))});
    const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
    std::error_code ec;
    const auto content = pak.read("z", ec);
    if (n == 0) {
      EXPECT_EQ(ec, kvpak::errc::entry_damaged);  // restores to nothing
      continue;
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(content, std::vector<std::byte>(n));
  }
}

}  // namespace
