// bin_file and the archives, the index reader's among them, on real files, with the platform
// seam to watch the system calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <string>
#include <vector>

#include "package/source_archive.h"
#include "package/sources.h"
#include "platform/fault_seam.h"
#include "stg/archive_writer.h"
#include "stg/bin_file.h"
#include "stg/open_mode.h"
#include "stg/replacement_file.h"
#include "stg/sparse_writer.h"
#include "stg/stream_length_error.h"
#include "stg/stream_size_counter.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace seam = platform::seam;
using namespace tzn::stg;
using kvpak::detail::file_source;
using kvpak::detail::source_archive;

namespace {

// The most the index reader buffers.
constexpr std::uint32_t buffer = 65536;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 256) & 0xFF);
  return s;
}

class Stg : public ::testing::Test {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override {
    EXPECT_EQ(seam::open_handles(), 0) << "a handle was leaked";
    seam::reset();
  }

  std::u16string at(const fs::path& rel) const { return test::u16(dir / rel); }

  // A file of `n` pattern bytes, opened for reading.
  bin_file file_of(std::size_t n, const char* name = "data.bin") {
    dir.write(name, pattern(n));
    bin_file f(at(name).c_str(), open_read);
    EXPECT_TRUE(f.is_open());
    return f;
  }

  test::temp_dir dir;
};

TEST_F(Stg, BinFileOwnsOneHandle) {
  dir.write("a", "aaa");
  dir.write("b", "bbbb");
  {
    bin_file empty;
    EXPECT_FALSE(empty.is_open());
    EXPECT_FALSE(empty);
    empty.close();  // nothing to close
    EXPECT_EQ(seam::calls(seam::call::close_handle), 0u);

    bin_file f(at("a").c_str(), open_read);
    ASSERT_TRUE(f);
    const HANDLE a = f.handle();
    f.reset(a);  // the same handle: kept open, not closed
    EXPECT_EQ(seam::calls(seam::call::close_handle), 0u);
    EXPECT_EQ(f.size(), 3);

    f.reset(platform::CreateFileW(at("b").c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(seam::calls(seam::call::close_handle), 1u) << "the handle held before is closed";
    EXPECT_EQ(seam::open_handles(), 1);
    EXPECT_EQ(f.size(), 4);

    f.reset(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(f);
    EXPECT_EQ(seam::open_handles(), 0);

    bin_file g(at("a").c_str(), open_read);
    const auto closes = seam::calls(seam::call::close_handle);
    g.close();
    g.close();
    EXPECT_FALSE(g.is_open());
    EXPECT_EQ(seam::calls(seam::call::close_handle), closes + 1) << "a second close does nothing";

    bin_file h(at("a").c_str(), open_read);
    bin_file moved(std::move(h));
    EXPECT_FALSE(h.is_open());
    EXPECT_TRUE(moved.is_open());
    EXPECT_EQ(seam::open_handles(), 1);
  }
  EXPECT_EQ(seam::open_handles(), 0) << "the destructor closes";
}

TEST_F(Stg, OpenModesCreateTruncateOrKeep) {
  EXPECT_FALSE(bin_file(at("f").c_str(), open_read)) << "reading needs an existing file";
  {
    bin_file f(at("f").c_str(), open_update);
    ASSERT_TRUE(f);
    archive_writer<bin_file> w(&f);
    char text[] = "keep me";
    w.transfer(text, 7);
  }
  {
    bin_file f(at("f").c_str(), open_update);
    EXPECT_EQ(f.size(), 7) << "open_update keeps what is there";
  }
  {
    bin_file f(at("f").c_str(), open_create);
    EXPECT_EQ(f.size(), 0) << "open_create empties the file";
  }
  bin_file dir_handle(dir.u16().c_str(), open_read);
  EXPECT_FALSE(dir_handle) << "a folder is not a file";
}

TEST_F(Stg, SeekTellAndSize) {
  bin_file f = file_of(100);
  EXPECT_EQ(f.tell(), 0);
  EXPECT_EQ(f.size(), 100);
  EXPECT_EQ(f.seek(30, seek_origin::seek_begin), 30);
  EXPECT_EQ(f.tell(), 30);
  EXPECT_EQ(f.seek(-10, seek_origin::seek_current), 20);
  EXPECT_EQ(f.seek(-1, seek_origin::seek_end), 99);
  EXPECT_EQ(f.seek(50, seek_origin::seek_end), 150) << "positions past the end are allowed";
  EXPECT_EQ(f.tell(), 150);
  EXPECT_EQ(f.seek(-500, seek_origin::seek_begin), 0) << "a failed seek reads as 0";

  bin_file none;
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(none.tell(), 0);
  EXPECT_EQ(none.seek(5, seek_origin::seek_begin), 0);
}

TEST_F(Stg, ArchiveWriterWritesEachTransferAndThrowsOnAShortOne) {
  bin_file f(at("out").c_str(), open_create);
  ASSERT_TRUE(f);
  archive_writer<bin_file> w(&f);
  EXPECT_FALSE(w.is_loading());
  char a[] = "abc", b[] = "defgh";
  w.transfer(a, 3);
  w.transfer(nullptr, 0);
  w.transfer(b, 5);
  EXPECT_EQ(seam::calls(seam::call::write_file), 2u) << "one write per non-empty transfer, no buffering";
  EXPECT_EQ(test::read_file(dir / "out"), "abcdefgh");

  seam::short_writes(0);
  char c[] = "0123456789";
  try {
    w.transfer(c, 10);
    ADD_FAILURE() << "a short write must throw";
  } catch (const stream_length_error& e) {
    EXPECT_STREQ(e.what(), "stream length error");
  }
  EXPECT_EQ(test::read_file(dir / "out"), "abcdefgh01234") << "what was written stays";
}

TEST_F(Stg, ArchiveWriterOnAnEmptyFileThrowsOnTheFirstNonEmptyTransfer) {
  bin_file none;
  archive_writer<bin_file> w(&none);
  EXPECT_NO_THROW(w.transfer(nullptr, 0));
  char magic[32] = "kv pak2";
  EXPECT_THROW(w.transfer(magic, sizeof magic), stream_length_error);
}

// Transfers holding whole zero blocks, anywhere: the file reads back exactly what was given,
// also when it ends in zeros moved over, and those zeros take no room where files are sparse.
TEST_F(Stg, SparseWriterMovesOverZeroBlocksAndReadsBackTheSameBytes) {
  constexpr std::size_t block = sparse_writer<bin_file>::block;
  const std::string zeros(4 * block, '\0'), text = pattern(3 * block + 17);
  const struct {
    const char* what;
    std::vector<std::string> transfers;
  } cases[] = {
      {"text only", {text}},
      {"zeros only, one transfer", {zeros}},
      {"zeros at the end", {text, zeros}},
      {"zeros inside one transfer", {text + zeros + text}},
      {"zeros short of a block are written", {text, std::string(block - 1, '\0'), text}},
      {"a zero block not at a block boundary of the file", {"x", zeros, "y"}},
      {"zeros then a partial zero block at the end", {zeros + std::string(100, '\0')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want;
    {
      bin_file f(at("sparse").c_str(), open_create);
      ASSERT_TRUE(f);
      sparse_writer<bin_file> w(&f);
      for (auto t : c.transfers) {
        w.transfer(t.data(), static_cast<std::uint32_t>(t.size()));
        want += t;
      }
      w.end();
    }
    EXPECT_EQ(test::read_file(dir / "sparse"), want);
  }

  // 64 MiB of zeros and a byte take far less than 64 MiB of disk (where files can be sparse).
  {
    bin_file f(at("big").c_str(), open_create);
    sparse_writer<bin_file> w(&f);
    std::string big(64u << 20, '\0');
    w.transfer(big.data(), static_cast<std::uint32_t>(big.size()));
    w.transfer(const_cast<char*>("!"), 1);
    w.end();
  }
  EXPECT_EQ(fs::file_size(dir / "big"), (64u << 20) + 1);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat((dir / "big").c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 8u << 20) << "no holes were left";
#endif

  // A file that cannot take the bytes: the writer says so.
  bin_file none;
  sparse_writer<bin_file> w(&none);
  std::string some = text;
  EXPECT_THROW(w.transfer(some.data(), static_cast<std::uint32_t>(some.size())), stream_length_error);
}

// A record serialised the way the package index is: counts, then variable-length fields.
struct record {
  std::vector<std::u16string> names;
  std::vector<std::uint32_t> sizes;

  void serialise(archive& ar) {
    std::uint32_t count = static_cast<std::uint32_t>(names.size());
    ar.transfer(&count, 4);
    if (ar.is_loading()) {
      names.resize(count);
      sizes.resize(count);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t length = static_cast<std::uint32_t>(names[i].size());
      ar.transfer(&length, 4);
      if (ar.is_loading()) names[i].resize(length);
      ar.transfer(names[i].data(), length * 2);
      ar.transfer(&sizes[i], 4);
    }
  }
};

TEST_F(Stg, CounterMeasuresExactlyWhatTheWriterWritesAndTheReaderReadsItBack) {
  record out;
  for (int i = 0; i < 4000; ++i) {  // long enough to cross several reader buffers
    out.names.push_back(u"folder\\file" + std::u16string(static_cast<std::size_t>(i % 37), u'x'));
    out.sizes.push_back(static_cast<std::uint32_t>(i) * 1000003u);
  }
  out.names.push_back(u"");
  out.sizes.push_back(0);

  stream_size_counter counter;
  EXPECT_FALSE(counter.is_loading());
  out.serialise(counter);
  {
    bin_file f(at("index").c_str(), open_create);
    archive_writer<bin_file> w(&f);
    out.serialise(w);
  }
  EXPECT_EQ(fs::file_size(dir / "index"), counter.byte_count);
  EXPECT_GT(counter.byte_count, 3u * buffer);

  file_source from(bin_file(at("index").c_str(), open_read).release());
  source_archive reader(from, 0, from.size());
  EXPECT_TRUE(reader.is_loading());
  record in;
  in.serialise(reader);
  EXPECT_EQ(in.names, out.names);
  EXPECT_EQ(in.sizes, out.sizes);
  EXPECT_EQ(reader.position(), counter.byte_count);
}

TEST_F(Stg, CounterWrapsAndNeverTouchesTheData) {
  stream_size_counter counter;
  counter.transfer(nullptr, 0xFFFFFFF0u);
  counter.transfer(nullptr, 0x20u);
  EXPECT_EQ(counter.byte_count, 0x10u);
}

// The index reader's buffer is no larger than what is left of the file, and small requests are
// served from it without a read each.
TEST_F(Stg, SmallRequestsAreServedFromOneReadOfWhatIsLeft) {
  const std::string data = pattern(10000);
  file_source from(file_of(data.size()).release());
  seam::record_reads(true);
  source_archive reader(from, 100, from.size());
  std::string got;
  std::size_t at = 100;
  for (std::uint32_t size : {10u, 3990u, 1u, 5899u}) {
    got.assign(size, '\0');
    reader.transfer(got.data(), size);
    EXPECT_EQ(got, data.substr(at, size));
    at += size;
    EXPECT_EQ(reader.position(), at);
  }
  EXPECT_EQ(seam::read_sizes(), (std::vector<std::uint32_t>{9900}));
  char c;
  EXPECT_THROW(reader.transfer(&c, 1), stream_length_error);
}

// A request that straddles the buffered bytes takes them first and the rest from the file, in
// order and without a gap, whether the rest is small (a refill) or large (read straight).
TEST_F(Stg, RequestsStraddlingTheBufferArriveInOrder) {
  const std::string data = pattern(5 * buffer);
  for (const std::uint32_t second : {buffer - 10, buffer, 2 * buffer - 11, 2 * buffer - 10, 2 * buffer + 7}) {
    SCOPED_TRACE(second);
    file_source from(file_of(data.size()).release());
    source_archive reader(from, 0, from.size());
    std::string got(10, '\0');
    reader.transfer(got.data(), 10);
    got.assign(second, '\0');
    reader.transfer(got.data(), second);
    EXPECT_EQ(got, data.substr(10, second));
    std::string more(100, '\0');
    reader.transfer(more.data(), 100);
    EXPECT_EQ(more, data.substr(10 + second, 100));
    EXPECT_EQ(reader.position(), 10u + second + 100);
  }
}

TEST_F(Stg, EmptyTransferMovesNothing) {
  file_source from(file_of(100).release());
  seam::record_reads(true);
  source_archive reader(from, 0, from.size());
  reader.transfer(nullptr, 0);
  EXPECT_EQ(reader.position(), 0u);
  EXPECT_TRUE(seam::read_sizes().empty());

  char c[3];
  reader.transfer(c, 3);
  reader.transfer(nullptr, 0);
  EXPECT_EQ(reader.position(), 3u);
  EXPECT_EQ(seam::read_sizes().size(), 1u);

  const file_source none(INVALID_HANDLE_VALUE);
  source_archive nothing(none, 0, none.size());
  EXPECT_NO_THROW(nothing.transfer(nullptr, 0)) << "not even a missing file makes it fail";
}

TEST_F(Stg, RequestTheFileCannotSupplyThrows) {
  const struct {
    const char* what;
    std::size_t file;
    std::vector<std::uint32_t> requests;  // the last one cannot be met
  } cases[] = {
      {"empty file", 0, {1}},
      {"request larger than the file", 5, {10}},
      {"buffered bytes then a refill short of the rest", buffer + 5, {buffer, 3, 3}},
      {"straight read short of the request", buffer + 4000, {buffer + 5000}},
      {"buffered bytes then a straight read short of the rest", 2 * buffer, {10, 2 * buffer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    file_source from(file_of(c.file).release());
    source_archive reader(from, 0, from.size());
    std::vector<char> sink(3 * buffer);
    for (std::size_t i = 0; i + 1 < c.requests.size(); ++i) reader.transfer(sink.data(), c.requests[i]);
    try {
      reader.transfer(sink.data(), c.requests.back());
      ADD_FAILURE() << "no exception";
    } catch (const stream_length_error& e) {
      EXPECT_STREQ(e.what(), "stream length error");
    }
  }
}

TEST_F(Stg, ShortRefillThatCoversTheRequestIsNoFailure) {
  // At the end of a file a refill returns less than a buffer; only what was asked for matters.
  const std::string data = pattern(buffer + 10);
  file_source from(file_of(data.size()).release());
  source_archive reader(from, 0, from.size());
  std::string got(buffer, '\0');
  reader.transfer(got.data(), buffer);
  got.assign(10, '\0');
  EXPECT_NO_THROW(reader.transfer(got.data(), 10));
  EXPECT_EQ(got, data.substr(buffer));
  EXPECT_EQ(reader.position(), buffer + 10u);
  char c;
  EXPECT_THROW(reader.transfer(&c, 1), stream_length_error);
}

TEST_F(Stg, ShortRefillDeliversOnlyBytesTheFileSupplied) {
  // A refill the system cuts short (half of it, through the seam) covers the first request;
  // the requests after it must not be served from the part of the buffer that was not filled.
  const std::string data = pattern(10000);
  file_source from(file_of(data.size()).release());
  seam::short_reads(0);
  source_archive reader(from, 0, from.size());
  std::string got;
  std::size_t at = 0;
  for (std::uint32_t size : {10u, 1990u, 500u, 3000u, 100u}) {
    got.assign(size, '\0');
    reader.transfer(got.data(), size);
    ASSERT_EQ(got, data.substr(at, size)) << "at " << at;
    at += size;
  }
  EXPECT_EQ(reader.position(), at);
}

// The names in a folder, hidden ones too, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write_through(bin_file& file, const std::string& bytes) {
  archive_writer<bin_file> writer(&file);
  writer.transfer(const_cast<char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
}

// A replacement is written beside its destination under a hidden name and takes the
// destination's place only when put there; discarded, or given up by its owner, it leaves
// nothing behind.
TEST_F(Stg, AReplacementFileTakesThePlaceOfItsDestinationOnlyWhenPutThere) {
  dir.write("out/p.dat", "old");
  const std::u16string destination = at("out/p.dat");
  {
    replacement_file r;
    ASSERT_TRUE(r.create(destination));
    const fs::path temporary(r.temporary_path());
    EXPECT_EQ(fs::weakly_canonical(temporary.parent_path()), fs::weakly_canonical(dir / "out"));
    EXPECT_EQ(temporary.filename().string().rfind(".p.dat.", 0), 0u) << temporary;
    write_through(r.file(), "abandoned");
    EXPECT_EQ(test::read_file(dir / "out" / "p.dat"), "old");
  }
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"p.dat"}) << "given up: removed";

  replacement_file r;
  ASSERT_TRUE(r.create(destination));
  write_through(r.file(), "new");
  EXPECT_FALSE(r.put_in_place()) << "not before it is finished";
  ASSERT_TRUE(r.finish());
  ASSERT_TRUE(r.put_in_place());
  EXPECT_EQ(test::read_file(dir / "out" / "p.dat"), "new");
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"p.dat"});

  // A folder cannot be replaced; the temporary file waits to be discarded.
  dir.mkdir("out/folder");
  ASSERT_TRUE(r.create(at("out/folder")));
  ASSERT_TRUE(r.finish());
  EXPECT_FALSE(r.put_in_place());
  EXPECT_EQ(names_in(dir / "out").size(), 3u);
  r.discard();
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"folder", "p.dat"}));
  EXPECT_FALSE(r.create(at("missing/p.dat")));
}

// Only a replacement waits for the disk: over an existing file the bytes must be durable before
// the rename is, while a new package is left to the system's write-back as other tools leave theirs.
TEST_F(Stg, AReplacementFileIsFlushedOnlyWhenItReplacesAFile) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over a file" : "a new file");
    if (existing) dir.write("p.dat", "old");
    replacement_file r;
    ASSERT_TRUE(r.create(at("p.dat")));
    write_through(r.file(), "new");
    const auto flushes = seam::calls(seam::call::flush_file);
    ASSERT_TRUE(r.finish());
    ASSERT_TRUE(r.put_in_place());
    EXPECT_EQ(seam::calls(seam::call::flush_file) - flushes, existing ? 1u : 0u);
    EXPECT_EQ(test::read_file(dir / "p.dat"), "new");
    fs::remove(dir / "p.dat");
  }
}

// Creating never opens a file that exists: names taken already, by a run that ended abruptly
// or by another process, are passed over and keep their bytes.
TEST_F(Stg, AReplacementFileNeverOpensAFileThatExists) {
  const std::u16string destination = at("p.dat");
  replacement_file first;
  ASSERT_TRUE(first.create(destination));
  // Its name ends in "-<n>.tmp"; the next calls would take n + 1, n + 2, ...
  const std::string name = fs::path(first.temporary_path()).filename().string();
  const std::size_t dash = name.rfind('-');
  const unsigned long long n = std::stoull(name.substr(dash + 1));
  std::vector<std::string> taken;
  for (unsigned long long k = n + 1; k <= n + 3; ++k) {
    taken.push_back(name.substr(0, dash + 1) + std::to_string(k) + ".tmp");
    dir.write(taken.back(), "someone else's");
  }
  replacement_file second;
  ASSERT_TRUE(second.create(destination));
  EXPECT_EQ(fs::path(second.temporary_path()).filename().string(), name.substr(0, dash + 1) + std::to_string(n + 4) + ".tmp");
  for (const auto& t : taken) EXPECT_EQ(test::read_file(dir / t), "someone else's") << t;
}

}  // namespace
