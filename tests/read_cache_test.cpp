// kvpak mount's reads (cli/read_cache): any offset and length of stored and compressed entries,
// of entries that fit the cache and of ones larger than all of it, read in order and out of it,
// give the file's bytes; sizes are learnt; damage is an error, never bytes.
#include <gtest/gtest.h>

#include <kvpak/file_system.h>

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <span>
#include <thread>

#include "cli/read_cache.h"
#include "support/crafted_package.h"
#include "support/sample_packages.h"
#include "support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

// Bytes that compress some, different for each seed.
std::string content(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 7 == 0 ? random() & 0xFF : 'a' + i % 13);
  return s;
}

std::string read_at(cli::read_cache& cache, const std::string& path, std::uint64_t at, std::size_t size) {
  std::string out(size, '\0');
  out.resize(cache.read(path, out.data(), size, at));
  return out;
}

class read_cache_test : public ::testing::Test {
 protected:
  // A package of the files in the format of `magic`, mounted into `fs`.
  void mount(kvpak::file_system& fs, const char* magic) {
    const stdfs::path source = dir_ / ("src-" + std::string(magic + 3));
    test::write_tree(source, {{"small.txt", files_.at("small.txt")},
                              {"medium.bin", files_.at("medium.bin")},
                              {"large.bin", files_.at("large.bin")},
                              {"empty.txt", ""}});
    const stdfs::path package = dir_ / (std::string(magic + 3) + ".dat");
    ASSERT_TRUE(test::build_package_file(magic, source, package));
    fs.mount(package);
  }

  test::temp_dir dir_;
  // The cache holds 100 KiB: medium fits, large does not.
  std::map<std::string, std::string> files_{{"small.txt", content(1000, 1)},
                                            {"medium.bin", content(60000, 2)},
                                            {"large.bin", content(400000, 3)}};
  static constexpr std::uint64_t limit = 100 << 10;
};

TEST_F(read_cache_test, any_offset_and_length_gives_the_files_bytes_in_every_format) {
  // With sizes learnt beforehand, as a mount learns them, entries that fit are restored whole in
  // one call; otherwise they are restored a piece at a time.
  for (const bool learnt : {false, true})
  for (const char* magic : {"kv pak0", "kv pak1", "kv pak2"}) {
    SCOPED_TRACE(std::string(magic) + (learnt ? ", sizes learnt" : ""));
    kvpak::file_system fs;
    mount(fs, magic);
    if (learnt) fs.learn_sizes();
    cli::read_cache cache(fs, limit);
    EXPECT_EQ(cache.size("empty.txt"), 0u);
    EXPECT_EQ(read_at(cache, "empty.txt", 0, 10), "");
    std::mt19937 random(7);
    for (const auto& [name, bytes] : files_) {
      EXPECT_EQ(cache.size(name), bytes.size()) << name;
      // In order, in pieces as the kernel asks for them (a large compressed entry through the
      // reader kept where the last piece ended), then at random places, back and forth.
      std::string whole;
      for (std::uint64_t at = 0; at < bytes.size(); at += 32768) whole += read_at(cache, name, at, 32768);
      EXPECT_EQ(whole, bytes) << name;
      for (int k = 0; k < 40; ++k) {
        const std::uint64_t at = random() % (bytes.size() + 10);
        const std::size_t size = random() % 70000;
        EXPECT_EQ(read_at(cache, name, at, size), bytes.substr(std::min<std::uint64_t>(at, bytes.size()), size))
            << name << " at " << at << ", " << size << " bytes";
      }
    }
    EXPECT_THROW(cache.size("missing.txt"), kvpak::error);
    EXPECT_THROW(read_at(cache, "missing.txt", 0, 10), kvpak::error);
  }
}

TEST_F(read_cache_test, a_damaged_compressed_entry_is_an_error_never_bytes) {
  const stdfs::path source = dir_ / "src";
  test::write_tree(source, {{"bad.txt", content(100000, 4)}});
  const stdfs::path package = dir_ / "bad.dat";
  ASSERT_TRUE(test::build_package_file("kv pak2", source, package));
  // Damage the middle of the one stream.
  std::string bytes;
  {
    std::ifstream in(package, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (std::size_t i = bytes.size() - 4000; i < bytes.size() - 3000; ++i) bytes[i] = static_cast<char>(0xA5);
  std::ofstream(package, std::ios::binary | std::ios::trunc) << bytes;
  for (const bool learnt : {false, true}) {
    SCOPED_TRACE(learnt ? "sizes learnt" : "sizes not learnt");
    kvpak::file_system fs;
    fs.mount(package);
    if (learnt) fs.learn_sizes();
    cli::read_cache cache(fs, limit);
    EXPECT_THROW(read_at(cache, "bad.txt", 0, 4096), kvpak::error);
    EXPECT_THROW(cache.size("bad.txt"), kvpak::error);
    EXPECT_THROW(read_at(cache, "bad.txt", 50000, 4096), kvpak::error);
  }
}

TEST_F(read_cache_test, lent_bytes_are_the_files_and_count_against_the_cache_while_lent) {
  kvpak::file_system fs;
  mount(fs, "kv pak2");
  fs.learn_sizes();
  cli::read_cache cache(fs, limit);
  const std::string& medium = files_.at("medium.bin");
  const auto text = [](std::span<const std::byte> bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); };
  std::string got, inner = "untouched";
  bool inner_lent = true;
  EXPECT_TRUE(cache.lend("medium.bin", medium.size(), [&](std::span<const std::byte> bytes) {
    got = text(bytes);
    // The first loan holds 60,000 of the 100 KiB: a second cannot have room beside it.
    inner_lent = cache.lend("medium.bin", medium.size(), [&](std::span<const std::byte> b) { inner = text(b); });
  }));
  EXPECT_EQ(got, medium);
  EXPECT_FALSE(inner_lent);
  EXPECT_EQ(inner, "untouched");
  // Given back once used, and never kept: lent again, and the cache still has room for reads.
  got.clear();
  EXPECT_TRUE(cache.lend("medium.bin", medium.size(), [&](std::span<const std::byte> bytes) { got = text(bytes); }));
  EXPECT_EQ(got, medium);
  EXPECT_EQ(read_at(cache, "small.txt", 0, 2000), files_.at("small.txt"));
  // Larger than the whole cache: not lent at all.
  bool called = false;
  EXPECT_FALSE(cache.lend("large.bin", files_.at("large.bin").size(), [&](std::span<const std::byte>) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_THROW(cache.lend("missing.txt", 10, [](std::span<const std::byte>) {}), kvpak::error);
}

// One zlib stream of `size` zero bytes, made without holding them.
std::string zeros_stream(std::size_t size) {
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  static const std::vector<unsigned char> zeros(1 << 20);
  std::string out;
  unsigned char buffer[1 << 16];
  for (std::size_t left = size;;) {
    const std::size_t n = std::min(left, zeros.size());
    z.next_in = const_cast<unsigned char*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int result;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      result = deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    if (result == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

#ifdef __linux__
// A line "NAME: N kB" of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}
#endif

TEST(read_cache_memory_test, restored_bytes_on_all_threads_together_stay_within_the_cache) {
#if !defined(__linux__)
  GTEST_SKIP() << "measures the peak resident memory that Linux reports in /proc/self/status";
#else
  // Entries that restore to less than the cache, and to more, read on as many threads as there
  // are entries, each first asking the size (which restores a compressed entry) and then
  // reading it through in the pieces the kernel asks for.
  constexpr std::uint64_t mib = 1 << 20, limit = 32 * mib;
  const std::vector<std::uint64_t> sizes = {24 * mib, 24 * mib, 24 * mib, 24 * mib, 48 * mib, 48 * mib, 48 * mib, 48 * mib};
  test::temp_dir dir;
  std::vector<test::crafted> entries;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    entries.push_back(test::crafted(u"zeros" + std::u16string(1, static_cast<char16_t>(u'0' + i)), "")
                          .with_stored(zeros_stream(sizes[i])));
  std::ofstream(dir / "zeros.dat", std::ios::binary) << test::craft(test::fmt::pak2, entries);
  kvpak::file_system fs;
  fs.mount(dir / "zeros.dat");
  cli::read_cache cache(fs, limit);

  // The peak counted from here ("5" resets it), over what the process holds already.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_bytes("VmRSS");
  std::vector<std::uint64_t> wrong(sizes.size()), got(sizes.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      threads.emplace_back([&, i] {
        const std::string name = "zeros" + std::to_string(i);
        got[i] = cache.size(name);
        std::vector<char> piece(128 << 10);
        const std::vector<char> zero(piece.size());
        for (std::uint64_t at = 0;; at += piece.size()) {
          const std::size_t n = cache.read(name, piece.data(), piece.size(), at);
          if (n == 0) break;
          wrong[i] += std::memcmp(piece.data(), zero.data(), n) != 0;
        }
      });
  }
  const std::uint64_t peak = status_bytes("VmHWM");
  EXPECT_EQ(got, sizes);
  EXPECT_EQ(wrong, std::vector<std::uint64_t>(sizes.size()));
  // Beyond the cache: each thread's stack and pieces, the readers' buffers, the heap's own.
  [[maybe_unused]] const std::uint64_t overhead = 24 * mib;
  std::printf("peak %.1f MiB above the %.1f MiB held before, with a cache of %.0f MiB, %zu threads\n",
              static_cast<double>(peak - before) / mib, static_cast<double>(before) / mib,
              static_cast<double>(limit) / mib, sizes.size());
#ifdef KVPAK_SANITIZED
  std::printf("the bound is not checked: the sanitizers' allocator keeps freed memory for a while\n");
#else
  EXPECT_LE(peak, before + limit + overhead) << "peak " << peak / mib << " MiB, before " << before / mib << " MiB";
#endif
#endif
}

}  // namespace
