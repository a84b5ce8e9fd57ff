// The platform calls as the rest of the system relies on them, on real files and folders.
// On Windows these are the system's own calls, and the tests that hold only for our POSIX
// implementation (dot names hidden, our listing order, FIFOs, symbolic links) are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/fault_seam.h"
#include "platform/large_buffer.h"
#include "platform/open_to_read.h"
#include "platform/win32.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace seam = platform::seam;

namespace {

// The seam's counts and armed faults are reached through free functions and outlast a test object.
// Resetting them before each test lets it assert absolute numbers, such as three create_file
// calls, and resetting them afterwards leaves no armed fault behind for the next test. The
// temporary folder belongs to the fixture object, so each test starts with its own.
class Platform : public ::testing::Test {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override { seam::reset(); }

  // The UTF-16 path of `rel` below the temporary folder.
  std::u16string at(const fs::path& rel) const { return test::u16(dir / rel); }

  test::temp_dir dir;
};

// Yields INVALID_HANDLE_VALUE when the call fails; otherwise the caller must close the handle,
// since most tests end by expecting seam::open_handles() to be 0.
HANDLE open(const std::u16string& path, DWORD access, DWORD disposition) {
  return platform::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               disposition, 0, nullptr);
}

std::int64_t size_of(HANDLE h) {
  LARGE_INTEGER size;
  // Preset to -1, a size no file has, so that a call which fills in nothing is not mistaken for
  // one that found an empty file.
  size.QuadPart = -1;
  EXPECT_TRUE(platform::GetFileSizeEx(h, &size));
  return size.QuadPart;
}

// Gives the position after the move, or -1 if the call filled in none. With offset 0 and
// FILE_CURRENT it reads the position without changing it, which is how the tests ask where a
// handle stands.
std::int64_t seek(HANDLE h, std::int64_t offset, DWORD method) {
  LARGE_INTEGER distance, at;
  distance.QuadPart = offset;
  at.QuadPart = -1;
  EXPECT_TRUE(platform::SetFilePointerEx(h, distance, &at, method));
  return at.QuadPart;
}

DWORD write(HANDLE h, std::string_view bytes) {
  // The result of WriteFile is dropped here and the count alone is returned, so the preset is a
  // number no test expects: a call that leaves the count untouched then shows up as a mismatch.
  // Tests that care about the result call WriteFile themselves.
  DWORD written = 12345;
  platform::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  return written;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The factor 7 alone would repeat every 256 bytes; i / 251 shifts the sequence by one every 251
  // bytes, so data read from the wrong block does not look right. For example s[0] is 0, while
  // s[256] is (1792 + 1) & 0xFF = 1.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

TEST_F(Platform, CreateAlwaysTruncatesOpenAlwaysKeepsOpenExistingNeedsTheFile) {
  const auto path = at("f.bin");
  // This has to come first, while the file is still missing: the next open creates it.
  EXPECT_EQ(open(path, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);

  HANDLE h = open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(write(h, "hello world"), 11u);
  EXPECT_TRUE(platform::CloseHandle(h));

  // The 11 bytes written above must survive this open, whereas the CREATE_ALWAYS further down must
  // cut the same file to 0.
  h = open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(size_of(h), 11);
  EXPECT_EQ(seek(h, 0, FILE_CURRENT), 0) << "a file opened for update starts at its beginning";
  EXPECT_TRUE(platform::CloseHandle(h));

  h = open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(size_of(h), 0);
  EXPECT_TRUE(platform::CloseHandle(h));
  EXPECT_EQ(fs::file_size(dir / "f.bin"), 0u);

  h = open(at("new.bin"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::CloseHandle(h));
  EXPECT_TRUE(fs::is_regular_file(dir / "new.bin"));
  // Covers the failed open at the top as well: it must not have been counted as a handle that is
  // still held.
  EXPECT_EQ(seam::open_handles(), 0);
}

TEST_F(Platform, CreateFileFailsOnAFolderWhateverTheDisposition) {
  dir.mkdir("sub");
  // The two modes that may create a file are included because they must neither replace the folder
  // nor open it; the check after the loop confirms that the folder is still there.
  const std::pair<DWORD, DWORD> modes[] = {
      {GENERIC_READ, OPEN_EXISTING},
      {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
      {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS},
  };
  for (const auto& [access, disposition] : modes) {
    SCOPED_TRACE(disposition);
    HANDLE h = open(at("sub"), access, disposition);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // Reached only after the expectation above has failed; closing the handle keeps that one
    // failure from also upsetting the handle count at the end.
    if (h != INVALID_HANDLE_VALUE) platform::CloseHandle(h);
  }
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  EXPECT_EQ(seam::open_handles(), 0);
}

TEST_F(Platform, CreateFileRefusesAFifoWithoutBlockingAndADevice) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs in the file system exist only on POSIX";
#else
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::pair<DWORD, DWORD> modes[] = {
      {GENERIC_READ, OPEN_EXISTING},
      {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS},
      {GENERIC_WRITE, OPEN_ALWAYS},
  };
  for (const auto& [access, disposition] : modes) {
    SCOPED_TRACE(disposition);
    // On POSIX, opening a FIFO for reading or writing alone normally waits for the other end, so
    // the call runs on its own thread and the test can limit the wait. The init captures copy the
    // two values because C++17 does not let a lambda capture structured bindings.
    auto result = std::async(std::launch::async, [&, access = access, disposition = disposition] {
      return open(test::u16(fifo), access, disposition);
    });
    // Reporting a failure and leaving would not be enough: the destructor of a future from
    // std::async waits for its thread, so a blocked open would hang the test for good.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Open the other end so that the blocked call returns and the test can end.
      const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      // The unblocking descriptor must stay open until the blocked call has returned, so the wait
      // comes before the close.
      result.wait();
      ::close(unblock);
      ADD_FAILURE() << "CreateFileW blocked on a FIFO";
    }
    HANDLE h = result.get();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) platform::CloseHandle(h);
  }
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO must not have been replaced";
  EXPECT_EQ(open(u"/dev/null", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE) << "nor is a device a file";
  EXPECT_EQ(seam::open_handles(), 0);
#endif
}

// A check of many files before they are read asks probe_to_read; what it answers must be what
// opening the file says: whether it opens, its size, and else why not.
TEST_F(Platform, ProbeToReadAnswersAsOpenToRead) {
  dir.write("file", pattern(1234));
  dir.write("empty", "");
  dir.mkdir("sub");
  // Besides two readable files, these cover different reasons for failing: no such entry, no such
  // parent folder, a parent that is a file, and a folder in place of a file.
  std::vector<std::u16string> names = {u"file", u"empty", u"missing", u"nofolder/x", u"file/x", u"sub"};
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0666), 0);
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "sub", dir / "folder_link");
  dir.write("locked", "no one may read this, but the superuser");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  dir.write("others_only", "its owner may not read it");
  // Mode 0044 grants reading to group and others but not to the owner. POSIX judges an owner by
  // the owner bits alone, so a probe that looked for just any read bit would say yes where the
  // open says no. The superuser can open both this file and "locked"; the test still holds then,
  // because it compares the two calls and expects no fixed answer.
  ASSERT_EQ(::chmod((dir / "others_only").c_str(), 0044), 0);
  names.insert(names.end(), {u"pipe", u"link", u"dangling", u"folder_link", u"locked", u"others_only"});
#endif
  for (const auto& name : names) {
    SCOPED_TRACE(fs::path(name).string());
    // Both sizes start at the same value, so the comparison below also works for names that fail:
    // the two calls must then agree on what they leave in the size.
    std::uint64_t opened_size = 99;
    const HANDLE h = platform::open_to_read(at(name).c_str(), opened_size);
    // Fetched before CloseHandle and the probe run, since either may replace the last error.
    const DWORD open_error = platform::GetLastError();
    if (h != INVALID_HANDLE_VALUE) platform::CloseHandle(h);
    std::uint64_t probed_size = 99;
    const bool probed = platform::probe_to_read(at(name).c_str(), probed_size);
    EXPECT_EQ(probed, h != INVALID_HANDLE_VALUE);
    EXPECT_EQ(probed_size, opened_size);
    // The last error means something only after a failure, so it is not compared when both calls
    // succeed.
    if (!probed) {
      EXPECT_EQ(platform::GetLastError(), open_error);
    }
  }
  std::uint64_t size = 0;
  EXPECT_TRUE(platform::probe_to_read(at(u"file").c_str(), size));
  EXPECT_EQ(size, 1234u);
  // The test seam fails it as the open it stands for, once per call.
  seam::failing_opens(0, 1);
  EXPECT_FALSE(platform::probe_to_read(at(u"file").c_str(), size));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(platform::probe_to_read(at(u"file").c_str(), size));
  EXPECT_EQ(seam::open_handles(), 0);
}

TEST_F(Platform, BackslashAndSlashBothSeparate) {
  dir.mkdir("sub/deep");
  const std::u16string root = dir.u16();
  // To POSIX a backslash is an ordinary character in a name. Reading the file back through dir /
  // "sub" / "deep" shows that the path really was split into folders, and did not become one long
  // name.
  HANDLE h = open(root + u"\\sub\\deep\\f.txt", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(write(h, "via backslashes"), 15u);
  platform::CloseHandle(h);
  EXPECT_EQ(test::read_file(dir / "sub" / "deep" / "f.txt"), "via backslashes");

  h = open(root + u"/sub\\deep/f.txt", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(size_of(h), 15);
  platform::CloseHandle(h);

  EXPECT_NE(platform::GetFileAttributesW((root + u"\\sub\\deep").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_TRUE(platform::CreateDirectoryW((root + u"\\sub\\deep\\made").c_str(), nullptr));
  EXPECT_TRUE(fs::is_directory(dir / "sub" / "deep" / "made"));
}

TEST_F(Platform, ReadAndWriteMoveTheWholeCountAndReportWhereTheFileEnds) {
  const std::string data = pattern(100000);
  HANDLE h = open(at("data.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(write(h, data), data.size());
  EXPECT_EQ(size_of(h), 100000);
  // Writing moves the position along, so the handle now stands at the end and has to be sent back
  // before the data can be read.
  EXPECT_EQ(seek(h, 0, FILE_CURRENT), 100000);

  EXPECT_EQ(seek(h, 0, FILE_BEGIN), 0);
  std::string got(data.size(), '\0');
  DWORD read = 0;
  EXPECT_TRUE(platform::ReadFile(h, got.data(), static_cast<DWORD>(got.size()), &read, nullptr));
  EXPECT_EQ(read, data.size());
  EXPECT_EQ(got, data);

  read = 99;
  EXPECT_TRUE(platform::ReadFile(h, got.data(), 10, &read, nullptr)) << "the end of a file is no error";
  EXPECT_EQ(read, 0u);

  // Seeks relative to the end and to the current position: 100000 - 10 = 99990, then 99990 - 5 =
  // 99985. That leaves 15 bytes, so the read of 100 below succeeds with a count of 15.
  EXPECT_EQ(seek(h, -10, FILE_END), 99990);
  EXPECT_EQ(seek(h, -5, FILE_CURRENT), 99985);
  EXPECT_TRUE(platform::ReadFile(h, got.data(), 100, &read, nullptr));
  EXPECT_EQ(read, 15u);
  EXPECT_EQ(got.substr(0, 15), data.substr(99985));

  LARGE_INTEGER distance, position;
  distance.QuadPart = -1;
  // A target before the start of the file is refused, not clamped to 0.
  EXPECT_FALSE(platform::SetFilePointerEx(h, distance, &position, FILE_BEGIN));
  EXPECT_TRUE(platform::CloseHandle(h));
}

TEST_F(Platform, AttributesOfFoldersFilesAndReadOnlyFiles) {
  dir.mkdir("sub");
  dir.write("plain.txt", "x");
  dir.write("ro.txt", "x");
  // All three write bits are removed here, so the file counts as read-only on either platform.
  // That the owner's bit alone decides under POSIX is checked in the next test.
  fs::permissions(dir / "ro.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  const DWORD sub = platform::GetFileAttributesW(at("sub").c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so a failed call would pass the bit test that
  // follows; it has to be ruled out first.
  ASSERT_NE(sub, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(sub & FILE_ATTRIBUTE_DIRECTORY, 0u);
  const DWORD plain = platform::GetFileAttributesW(at("plain.txt").c_str());
  ASSERT_NE(plain, INVALID_FILE_ATTRIBUTES);
  // Only the bits of interest are masked out, because Windows may add others, such as the archive
  // bit, to a plain file.
  EXPECT_EQ(plain & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u);
  const DWORD ro = platform::GetFileAttributesW(at("ro.txt").c_str());
  ASSERT_NE(ro, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(ro & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(ro & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(platform::GetFileAttributesW(at("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(platform::GetFileAttributesW(u""), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Platform, AttributesFollowOurPosixRules) {
#ifdef _WIN32
  GTEST_SKIP() << "dot names as hidden files, owner write bits and symbolic links are POSIX facts";
#else
  dir.mkdir("dir");
  dir.mkdir(".hdir");
  dir.mkdir("rodir");
  dir.write("file", "x");
  dir.write(".hfile", "x");
  dir.write("ro", "x");
  dir.write(".ro", "x");
  fs::permissions(dir / "ro", fs::perms::owner_read);
  // Group and others may write but the owner may not; the table expects R all the same, so only
  // the owner's write bit counts.
  fs::permissions(dir / ".ro", fs::perms::owner_read | fs::perms::group_write | fs::perms::others_write);
  fs::permissions(dir / "rodir", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory_symlink(dir / "dir", dir / "link_to_dir");
  fs::create_symlink(dir / "ro", dir / "link_to_ro");
  fs::create_symlink(dir / "nowhere", dir / "broken");
  fs::create_symlink(dir / "nowhere", dir / ".broken");

  const DWORD D = FILE_ATTRIBUTE_DIRECTORY, H = FILE_ATTRIBUTE_HIDDEN, R = FILE_ATTRIBUTE_READONLY,
              N = FILE_ATTRIBUTE_NORMAL;
  // Attributes are compared whole, not by mask, so N stands only where no other bit is set:
  // ".hfile" is exactly H. Links take the attributes of their target, as "link_to_ro" gives R,
  // while a link to nothing is still found and described by its own name, so ".broken" is H. The
  // "." and ".." components do not count as hidden names, and a trailing separator does not keep
  // ".hdir" from being one.
  const struct {
    std::u16string name;
    DWORD attributes;
  } cases[] = {
      {u"dir", D},
      {u".hdir", D | H},
      {u"rodir", D | R},
      {u"file", N},
      {u".hfile", H},
      {u"ro", R},
      {u".ro", H | R},
      {u"link_to_dir", D},
      {u"link_to_ro", R},
      {u"broken", N},
      {u".broken", H},
      {u"dir/.", D},
      {u"dir\\..", D},
      {u".hdir\\", D | H},
      {u"missing", INVALID_FILE_ATTRIBUTES},
      {u"file/x", INVALID_FILE_ATTRIBUTES},
      {u"\xD800", INVALID_FILE_ATTRIBUTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(platform::GetFileAttributesW((dir.u16() + u"\\" + c.name).c_str()), c.attributes);
  }
#endif
}

TEST_F(Platform, NamesThatNoPosixNameCanCarryAreNotFound) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names may hold lone surrogates";
#else
  // A lone surrogate has no UTF-8 form. The low byte of 0xDC41 is the letter 'A', so the second
  // name also checks that the unit is not cut down to make "xA".
  for (const char16_t* name : {u"\xD800.txt", u"x\xDC41"}) {
    // at("") ends in a separator, since joining a path with an empty one appends it; the name
    // added here is therefore an entry inside the folder.
    EXPECT_EQ(open(at("") + name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(platform::CreateDirectoryW((at("") + name).c_str(), nullptr));
  }
  // Proves that the refused calls did not create something under an altered name.
  EXPECT_TRUE(fs::is_empty(dir.path()));
#endif
}

TEST_F(Platform, CreateDirectoryMakesOneLevelOnly) {
  EXPECT_TRUE(platform::CreateDirectoryW(at("a").c_str(), nullptr));
  EXPECT_TRUE(fs::is_directory(dir / "a"));
  EXPECT_FALSE(platform::CreateDirectoryW(at("a").c_str(), nullptr)) << "it exists already";
  EXPECT_FALSE(platform::CreateDirectoryW(at("x/y").c_str(), nullptr)) << "its parent is missing";
  // The failed call must not leave the missing parent behind as a half-finished result.
  EXPECT_FALSE(fs::exists(dir / "x"));
  dir.write("file", "");
  EXPECT_FALSE(platform::CreateDirectoryW(at("file").c_str(), nullptr));
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
}

// The calls that put a finished file in place: a file at the new name is replaced in one step;
// a folder or a read-only file there is not. DeleteFileW removes files only.
TEST_F(Platform, MoveFileExReplacesAFileButNeitherAFolderNorAReadOnlyFile) {
  const DWORD replace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  dir.write("new", "new bytes");
  dir.write("old", "old bytes");
  EXPECT_TRUE(platform::MoveFileExW(at("new").c_str(), at("old").c_str(), replace));
  EXPECT_EQ(test::read_file(dir / "old"), "new bytes");
  EXPECT_FALSE(fs::exists(dir / "new"));

  dir.mkdir("folder");
  // The refused targets are collected in a list because they differ by platform; the count of
  // moves at the end is derived from its size.
  std::vector<const char*> refused = {"folder"};
#ifndef _WIN32
  // Windows refuses to replace a read-only file and so does our POSIX call (wine, under which
  // the Windows tests run, does not imitate that).
  dir.write("kept", "read-only");
  fs::permissions(dir / "kept", fs::perms::owner_read);
  refused.push_back("kept");
#endif
  for (const char* target : refused) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(platform::MoveFileExW(at("old").c_str(), at(target).c_str(), replace));
    EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
    // A refused move must leave its source as it was, or the finished file would be lost. It also
    // lets the next round use "old" again.
    EXPECT_EQ(test::read_file(dir / "old"), "new bytes");
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
#ifndef _WIN32
  EXPECT_EQ(test::read_file(dir / "kept"), "read-only");
#endif

  EXPECT_FALSE(platform::DeleteFileW(at("folder").c_str()));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_TRUE(platform::DeleteFileW(at("old").c_str()));
  EXPECT_FALSE(fs::exists(dir / "old"));
  EXPECT_FALSE(platform::DeleteFileW(at("old").c_str()));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  // Refused calls are counted too: one move that worked plus one for each refused target, so 2 on
  // Windows and 3 elsewhere. The three deletions below likewise include the two that failed.
  EXPECT_EQ(seam::calls(seam::call::move_file), 1u + refused.size());
  EXPECT_EQ(seam::calls(seam::call::delete_file), 3u);
}

TEST_F(Platform, MoveFileExReplacesALinkNotTheFileItPointsTo) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
  dir.write("target", "elsewhere");
  fs::create_symlink(dir / "target", dir / "link");
  dir.write("new", "new bytes");
  EXPECT_TRUE(platform::MoveFileExW(at("new").c_str(), at("link").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(test::read_file(dir / "link"), "new bytes");
  EXPECT_EQ(test::read_file(dir / "target"), "elsewhere");
  // rename() always replaces: a move that must not replace is not offered.
  dir.write("other", "x");
  // Nothing exists at "fresh", so it is the missing replace flag that gets the call refused, not a
  // file in the way.
  EXPECT_FALSE(platform::MoveFileExW(at("other").c_str(), at("fresh").c_str(), 0));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(fs::exists(dir / "other"));
#endif
}

// Large buffers are ordinary memory below 1 MiB and whole mappings from there on: each size
// on either side gives writable bytes, separate from the others, each given back as it was
// taken (a mapping freed as heap memory, or the other way round, would be found by ASan).
TEST_F(Platform, LargeBuffersOfEverySizeAreWritableAndGivenBack) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  // The sizes lie just below, at and above the 1 MiB limit, and the last two are not whole numbers
  // of pages, so rounding is exercised as well.
  const std::size_t sizes[] = {1, 4096, mib - 1, mib, 2 * mib, 2 * mib + 1, 5 * mib + 3};
  std::vector<unsigned char*> taken;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    unsigned char* p = platform::allocate_large_buffer(sizes[i]);
    ASSERT_NE(p, nullptr) << sizes[i];
    // Each buffer is filled with its own number, and none is checked until all have been filled.
    // If two overlapped, the later fill would show up in the earlier buffer's first or last byte.
    std::memset(p, static_cast<int>(i + 1), sizes[i]);
    taken.push_back(p);
  }
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(taken[i][0], i + 1) << sizes[i];
    EXPECT_EQ(taken[i][sizes[i] - 1], i + 1) << sizes[i];
    // The size must be the one that was asked for: it goes back along with the pointer, and the
    // two kinds of memory differ by size.
    platform::free_large_buffer(taken[i], sizes[i]);
  }
  platform::free_large_buffer(nullptr, mib);  // nothing taken, nothing given back
}

TEST_F(Platform, VirtualAllocGivesZeroFilledWritablePages) {
  constexpr SIZE_T page = 64 * 1024;
  auto* a = static_cast<unsigned char*>(platform::VirtualAlloc(nullptr, page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  auto* b = static_cast<unsigned char*>(platform::VirtualAlloc(nullptr, page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Counts allocations, not pages of memory: two blocks of 64 KiB give 2.
  EXPECT_EQ(seam::live_pages(), 2);
  std::size_t nonzero = 0;
  // Nonzero bytes are summed and checked once, so a bad block gives one failure instead of
  // thousands.
  for (SIZE_T i = 0; i < page; ++i) nonzero += (a[i] != 0) + (b[i] != 0);
  EXPECT_EQ(nonzero, 0u);
  std::memset(a, 0xA5, page);
  EXPECT_EQ(b[0], 0) << "pages are separate";
  EXPECT_EQ(a[page - 1], 0xA5);
  // With MEM_RELEASE the size must be 0: the whole allocation goes back at once.
  EXPECT_TRUE(platform::VirtualFree(a, 0, MEM_RELEASE));
  EXPECT_TRUE(platform::VirtualFree(b, 0, MEM_RELEASE));
  EXPECT_EQ(seam::live_pages(), 0);

  // The argument is the number of allocations to let through first, so 0 arms the very next one.
  seam::failing_allocs(0);
  EXPECT_EQ(platform::VirtualAlloc(nullptr, page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), nullptr);
  void* c = platform::VirtualAlloc(nullptr, page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  EXPECT_NE(c, nullptr) << "only the armed allocation fails";
  EXPECT_EQ(seam::live_pages(), 1);
  EXPECT_TRUE(platform::VirtualFree(c, 0, MEM_RELEASE));
  EXPECT_EQ(seam::live_pages(), 0);
  // The allocation that was made to fail counts as a call as well, which gives 4 allocations
  // against 3 frees.
  EXPECT_EQ(seam::calls(seam::call::virtual_alloc), 4u);
  EXPECT_EQ(seam::calls(seam::call::virtual_free), 3u);
}

TEST_F(Platform, SeamCountsCallsAndOpenHandles) {
  HANDLE a = open(at("a"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE b = open(at("b"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  EXPECT_EQ(open(at("missing"), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(seam::open_handles(), 2) << "a failed open holds nothing";
  WIN32_FIND_DATAW data;
  HANDLE find = platform::FindFirstFileW((dir.u16() + u"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // A search handle counts as open alongside the two files, though its closing is counted under
  // find_close and not under close_handle.
  EXPECT_EQ(seam::open_handles(), 3);
  EXPECT_TRUE(platform::FindClose(find));
  EXPECT_TRUE(platform::CloseHandle(a));
  EXPECT_TRUE(platform::CloseHandle(b));
  EXPECT_EQ(seam::open_handles(), 0);
  // Three calls, though only two handles came of them: the open of "missing" is counted as well.
  EXPECT_EQ(seam::calls(seam::call::create_file), 3u);
  EXPECT_EQ(seam::calls(seam::call::close_handle), 2u);
  EXPECT_EQ(seam::calls(seam::call::find_first), 1u);
  EXPECT_EQ(seam::calls(seam::call::find_close), 1u);
  seam::reset();
  EXPECT_EQ(seam::calls(seam::call::create_file), 0u);
}

TEST_F(Platform, SeamFaultsHitOnlyTheArmedCalls) {
  HANDLE h = open(at("f"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  // Calls are numbered from 0 after arming, so 1 lets the first write through and cuts the second.
  // That one stores half of its 10 bytes and returns false, the third is whole again, and the file
  // holds 10 + 5 + 2 = 17 bytes.
  seam::short_writes(1);
  EXPECT_EQ(write(h, "0123456789"), 10u);
  DWORD written = 0;
  EXPECT_FALSE(platform::WriteFile(h, "abcdefghij", 10, &written, nullptr));
  EXPECT_EQ(written, 5u) << "a short write reports what it wrote";
  EXPECT_EQ(write(h, "XY"), 2u);
  EXPECT_EQ(test::read_file(dir / "f"), "0123456789abcdeXY");

  seek(h, 0, FILE_BEGIN);
  seam::record_reads(true);
  // Unlike a short write, a short read still returns true; the count alone tells. The position
  // moves by the 5 bytes delivered, so the next read goes on at "5678".
  seam::short_reads(0);
  char buf[16] = {};
  DWORD read = 0;
  EXPECT_TRUE(platform::ReadFile(h, buf, 10, &read, nullptr));
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(std::string(buf, 5), "01234");
  EXPECT_TRUE(platform::ReadFile(h, buf, 4, &read, nullptr));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buf, 4), "5678");
  // The sizes recorded are those asked for, not those delivered: 10 for the first read, although
  // it gave 5.
  EXPECT_EQ(seam::read_sizes(), (std::vector<std::uint32_t>{10, 4}));
  platform::CloseHandle(h);

  // Lets one open through and then fails two, so the four attempts below give true, false, false,
  // true.
  seam::failing_opens(1, 2);
  std::vector<bool> opened;
  for (int i = 0; i < 4; ++i) {
    HANDLE o = open(at("f"), GENERIC_READ, OPEN_EXISTING);
    opened.push_back(o != INVALID_HANDLE_VALUE);
    if (o != INVALID_HANDLE_VALUE) platform::CloseHandle(o);
  }
  EXPECT_EQ(opened, (std::vector<bool>{true, false, false, true}));

  dir.write("g.bin", "");
  // Armed by name and not by count, so it stays in force for each open of this file while other
  // files still open.
  seam::failing_open_of(u"g.bin");
  EXPECT_EQ(open(at("g.bin"), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(at("g.bin"), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE) << "until reset";
  HANDLE f = open(at("f"), GENERIC_READ, OPEN_EXISTING);
  EXPECT_NE(f, INVALID_HANDLE_VALUE);
  platform::CloseHandle(f);
  EXPECT_EQ(seam::open_handles(), 0);
}

#ifndef _WIN32
// One entry copied out of WIN32_FIND_DATAW, which the next FindNextFileW call overwrites.
struct found {
  std::u16string name;
  DWORD attributes;
  std::uint64_t size;
};

// Lists all entries in the order the platform gives them. A search that cannot start gives an
// empty list, which no real folder does, since "." and ".." are reported too.
std::vector<found> find_all(const std::u16string& pattern) {
  std::vector<found> out;
  WIN32_FIND_DATAW data;
  HANDLE h = platform::FindFirstFileW(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    // The size comes as two 32-bit halves. The high one is widened before the shift, because
    // shifting a 32-bit value by 32 is undefined.
    out.push_back({platform::found_name(data), data.dwFileAttributes,
                   (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow});
  } while (platform::FindNextFileW(h, &data));
  // FindNextFileW returns false both at the end and on an error, and only the last error tells
  // them apart. It is read before FindClose, which could change it.
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  platform::FindClose(h);
  return out;
}
#endif

TEST_F(Platform, ListingReportsDotsFirstThenNamesInFoldedUnitOrder) {
#ifdef _WIN32
  GTEST_SKIP() << "the listing order is our own; Windows reports what its file system keeps";
#else
  // Created in an order unrelated to the expected one. The expected order: folded units
  // ('a'..'z' as 'A'..'Z'), ties by the unfolded units; "-x" sorts below "." but the dots
  // still come first; units, not UTF-8 bytes, decide between the emoji and U+FF21.
  const std::vector<std::string> created = {
      "b", "\xEF\xBC\xA1", "B", "a", "_x", "Z", "\xFF", "~", "ab", "aB", "Ab", "AB",
      "1", "-x", ".a", "[", "\xC3\xA9", "\xF0\x9F\x98\x80"};
  for (const auto& name : created) dir.write(name, name);
  dir.mkdir("m");
  // "AB", "Ab", "aB" and "ab" are equal once folded, so the unfolded units order them, 'A' before
  // 'a'. '[' (0x5B) follows 'Z' (0x5A) because the small letters fold below it. The emoji starts
  // with unit 0xD83D and so comes before 0xFF21, though its UTF-8 bytes would sort after. The name
  // made of the byte 0xFF, which is not valid UTF-8, is reported as the lone unit 0xDCFF.
  const std::vector<std::u16string> expected = {
      u".", u"..", u"-x", u".a", u"1", u"a", u"AB", u"Ab", u"aB", u"ab", u"B", u"b", u"m",
      u"Z", u"[", u"_x", u"~", u"\u00E9", u"\U0001F600", u"\xDCFF", u"\uFF21"};
  std::vector<std::u16string> names;
  for (const auto& f : find_all(dir.u16() + u"/*")) names.push_back(f.name);
  EXPECT_EQ(names, expected);
#endif
}

TEST_F(Platform, ListingCarriesAttributesAndSizes) {
#ifdef _WIN32
  GTEST_SKIP() << "dot names as hidden files and symbolic links are POSIX facts";
#else
  dir.mkdir("sub");
  dir.write("five", "12345");
  dir.write(".hidden", "");
  fs::create_directory_symlink(dir / "sub", dir / "tosub");
  fs::create_symlink(dir / "nowhere", dir / "broken");
  const auto all = find_all(dir.u16() + u"\\*");
  // The loop below indexes the expected list by position in this one, so the count must be settled
  // first: the two dots and the five entries made above.
  ASSERT_EQ(all.size(), 7u);
  const DWORD D = FILE_ATTRIBUTE_DIRECTORY;
  const std::vector<std::pair<std::u16string, DWORD>> expected = {
      {u".", D}, {u"..", D}, {u".hidden", FILE_ATTRIBUTE_HIDDEN}, {u"broken", FILE_ATTRIBUTE_NORMAL},
      {u"five", FILE_ATTRIBUTE_NORMAL}, {u"sub", D}, {u"tosub", D}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, expected[i].first);
    EXPECT_EQ(all[i].attributes, expected[i].second) << i;
  }
  // Index 4 is "five", given the order checked in the loop.
  EXPECT_EQ(all[4].size, 5u);
  EXPECT_EQ(seam::open_handles(), 0);
#endif
}

TEST_F(Platform, ListingFailsForAMissingFolderOrAFile) {
  dir.write("file", "x");
  WIN32_FIND_DATAW data;
  EXPECT_EQ(platform::FindFirstFileW(at("missing/*").c_str(), &data), INVALID_HANDLE_VALUE);
  // The path before the wildcard names a file here, which must fail just as a missing folder does.
  EXPECT_EQ(platform::FindFirstFileW((at("file") + u"\\*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(seam::open_handles(), 0);
}

}  // namespace
