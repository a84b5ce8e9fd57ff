// The packing tool end to end: the built kvpack run on
// real folders, its exit status and the files it leaves; and the same work run in-process under
// the platform's fault seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/fault_seam.h"
#include "support/package_reader.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "tool/kvpack_main.h"

#include <kvpak/version.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace seam = platform::seam;
using arg_list = std::vector<fs::path::string_type>;

const fs::path kvpack_program = KVPACK_PATH;

// kvpack's arguments as the command line gives them.
arg_list args(std::initializer_list<fs::path> paths) {
  arg_list out;
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

int kvpack(const arg_list& arguments, const fs::path& working_dir = {}) {
  test::process_options options;
  options.working_dir = working_dir;
  return test::run_process(kvpack_program, arguments, options);
}

const std::string pak2_magic_text = "kv pak2";

// The worked example of the package format, byte for byte.
const std::string worked_example(
    "kv pak2\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"  // magic field
    "\x02\0\0\0"                                                // entry count
    "\xB4\xD0\xA6\x86" "\x05\0\0\0" "a\0.\0t\0x\0t\0" "\x5C\0\0\0" "\x0B\0\0\0"
    "\xA0\xD1\x94\xB4" "\x07\0\0\0" "b\0\\\0C\0.\0t\0x\0t\0" "\x67\0\0\0" "\0\0\0\0"
    "\x78\x9C\x4B\x4C\x4A\x06\x00\x02\x4D\x01\x27",
    103);

const std::string empty_package = test::magic_field("kv pak2") + std::string(4, '\0');

void make_worked_example(const test::temp_dir& dir, const fs::path& rel) {
  dir.write(rel / "a.txt", "abc");
  dir.write(rel / "b" / "C.txt", "");
}

// The names in a folder, sorted; hidden ones too.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_empty_dir(const fs::path& p) { return fs::is_directory(p) && fs::directory_iterator(p) == fs::directory_iterator(); }

TEST(Kvpack, WritesTheWorkedExampleByteForByte) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  ASSERT_EQ(kvpack(args({dir / "src", dir / "out.pak"})), 0);
  EXPECT_EQ(test::read_file(dir / "out.pak"), worked_example);
}

TEST(Kvpack, AnEmptyFolderGives36Bytes) {
  test::temp_dir dir;
  dir.mkdir("src");
  dir.mkdir("src/empty/deeper");  // folders leave no trace
  ASSERT_EQ(kvpack(args({dir / "src", dir / "out.pak"})), 0);
  EXPECT_EQ(test::read_file(dir / "out.pak"), empty_package);
}

TEST(Kvpack, EveryKindOfFile) {
  test::temp_dir dir;
  const fs::path src = dir / "src";
  const std::string page(65536, '\0');
  std::string pattern = page;
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 % 251);
  const std::string zeros(8 << 20, '\0');  // restores at about 1000:1
  const std::string random = test::random_bytes(200000, 7);

  std::vector<test::expected_entry> expected;
  // In listing order: names compared by UTF-16 units with 'a'..'z' folded to 'A'..'Z'.
  dir.write(fs::path(u8"src/caf\u00E9 \u65E5\u672C.txt"), "non-ASCII name");
  expected.push_back({u"caf\u00E9 \u65E5\u672C.txt", "non-ASCII name"});
#ifndef _WIN32
  fs::create_symlink(dir / "nowhere", src / "dangling");  // a link to nothing: listed, cannot be opened
  expected.push_back({u"dangling", std::nullopt});
#endif
  dir.write("src/empty.bin", "");
  expected.push_back({u"empty.bin", ""});
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);  // a FIFO: listed, never opened as a file
  expected.push_back({u"fifo", std::nullopt});
  dir.write("src/.hidden", "never listed");
#endif
  dir.write("src/one.bin", "x");
  expected.push_back({u"one.bin", "x"});
  dir.write("src/page.bin", pattern);
  expected.push_back({u"page.bin", pattern});
  dir.write("src/random.bin", random);
  expected.push_back({u"random.bin", random});
#ifndef _WIN32
  // Names equal ignoring ASCII case in one folder: the first listed is packed, the other not.
  dir.write("src/same.TXT", "second");
  dir.write("src/Same.txt", "first");
  expected.push_back({u"Same.txt", "first"});
#endif
  dir.write("src/sub/deeper/n.txt", "nested");
  expected.push_back({u"sub\\deeper\\n.txt", "nested"});
  dir.write("src/zeros.bin", zeros);
  expected.push_back({u"zeros.bin", zeros});
#ifndef _WIN32
  // Bytes that are not UTF-8 travel as the units 0xDC00 + byte.
  dir.write("src/\xFF\xFEraw.bin", "not UTF-8");
  expected.push_back({u"\xDCFF\xDCFEraw.bin", "not UTF-8"});
#endif

  ASSERT_EQ(kvpack(args({src, dir / "out.pak"})), 0);
  const std::string bytes = test::read_file(dir / "out.pak");
  EXPECT_EQ(test::package_mismatch(bytes, pak2_magic_text, expected), "");

  const auto p = test::parse_package(bytes, true);
  ASSERT_TRUE(p);
  for (const auto& r : p->records) {
    if (r.name == u"zeros.bin") {
      EXPECT_LT(std::uint64_t{r.size} * 500, zeros.size()) << "compressible far beyond 100:1";
    }
    if (r.name == u"one.bin") {
      EXPECT_EQ(r.size, 9u);
    }
  }
}

TEST(Kvpack, NoArgumentCreatesNothing) {
  test::temp_dir dir;
  EXPECT_EQ(kvpack({}, dir.path()), test::exit_failure_status);
  EXPECT_TRUE(is_empty_dir(dir.path()));
}

TEST(Kvpack, AnEmptySourceArgumentCreatesNothing) {
  test::temp_dir dir;
  EXPECT_EQ(kvpack(args({""}), dir.path()), test::exit_failure_status);
  EXPECT_EQ(kvpack(args({"", "out.pak"}), dir.path()), test::exit_failure_status);
  EXPECT_EQ(kvpack(args({"", dir / "out.pak"})), test::exit_failure_status);
  EXPECT_TRUE(is_empty_dir(dir.path()));
}

TEST(Kvpack, DerivesTheOutputNameFromTheSource) {
  test::temp_dir dir;
  make_worked_example(dir, "assets");
  // '.dat' is appended as text: beside the folder...
  ASSERT_EQ(kvpack(args({"assets"}), dir.path()), 0);
  EXPECT_EQ(test::read_file(dir / "assets.dat"), worked_example);
  // ...or, after a separator, inside it. There it begins with '.', so the listing passes over it.
  fs::remove(dir / "assets.dat");
#ifdef _WIN32
  ASSERT_EQ(kvpack(args({"assets\\"}), dir.path()), 0);
#else
  ASSERT_EQ(kvpack(args({"assets/"}), dir.path()), 0);
#endif
  EXPECT_EQ(test::read_file(dir / "assets" / ".dat"), worked_example);
  EXPECT_FALSE(fs::exists(dir / "assets.dat"));
}

TEST(Kvpack, IgnoresArgumentsAfterTheSecond) {
  test::temp_dir dir;
  make_worked_example(dir, "assets");
  ASSERT_EQ(kvpack(args({"assets", "out/pack.bin", "extra", "list", "--help", ""}), dir.path()), 0);
  EXPECT_EQ(test::read_file(dir / "out" / "pack.bin"), worked_example);
  for (const char* name : {"extra", "list", "--help", "assets.dat"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

// Nobody means a folder named --help: the usage and the version are printed, nothing packed.
TEST(Kvpack, HelpAndVersionPrintAndPackNothing) {
  const struct {
    const char* arg;
    std::string says;
  } cases[] = {
      {"--help", "usage: kvpack SOURCE [OUTPUT]"},
      {"-h", "usage: kvpack SOURCE [OUTPUT]"},
      {"--version", std::string("kvpack ") + KVPAK_VERSION_STRING},
  };
  for (const auto& c : cases) {
    test::temp_dir dir;
    dir.mkdir(c.arg);  // even when a folder of that name is there
    dir.write(fs::path(c.arg) / "a.txt", "a");
    EXPECT_EQ(kvpack(args({c.arg}), dir.path()), 0) << c.arg;
    const test::captured r = test::run_captured(kvpack_program, {c.arg, test::arg(dir / "out.dat")});
    EXPECT_EQ(r.status, 0) << c.arg;
    std::string first_line = r.out.substr(0, r.out.find('\n'));
    if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();  // a Windows text stream
    EXPECT_EQ(first_line, c.says) << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{c.arg}) << c.arg << ": nothing but the folder";
  }
  // Only as the first argument: after it, --help is an output name (or ignored) as ever.
  test::temp_dir dir;
  make_worked_example(dir, "src");
  ASSERT_EQ(kvpack(args({"src", "--help"}), dir.path()), 0);
  EXPECT_EQ(test::read_file(dir / "--help"), worked_example);
}

TEST(Kvpack, CreatesMissingParentFolders) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  ASSERT_EQ(kvpack(args({"src", "a/b/pack.bin"}), dir.path()), 0);
  EXPECT_EQ(test::read_file(dir / "a" / "b" / "pack.bin"), worked_example);
  ASSERT_EQ(kvpack(args({dir / "src", dir / "x" / "y" / "z" / "pack.bin"})), 0);
  EXPECT_EQ(test::read_file(dir / "x" / "y" / "z" / "pack.bin"), worked_example);
}

TEST(Kvpack, AnOutputThatCannotBeCreated) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  dir.write("blocker", "a file where a folder is needed");
  EXPECT_EQ(kvpack(args({dir / "src", dir / "blocker" / "deeper" / "pack.bin"})), test::exit_failure_status);
  EXPECT_EQ(test::read_file(dir / "blocker"), "a file where a folder is needed");
  // The output path names a folder.
  EXPECT_EQ(kvpack(args({dir / "src", dir / "src"})), test::exit_failure_status);
  EXPECT_TRUE(fs::is_directory(dir / "src"));
}

TEST(Kvpack, AMissingSourceGivesAnEmptyPackage) {
  test::temp_dir dir;
  ASSERT_EQ(kvpack(args({dir / "nothing-here", dir / "out.pak"})), 0);
  EXPECT_EQ(test::read_file(dir / "out.pak"), empty_package);
  // A source that is a file, not a folder, lists nothing either.
  dir.write("plain.txt", "abc");
  ASSERT_EQ(kvpack(args({dir / "plain.txt", dir / "out2.pak"})), 0);
  EXPECT_EQ(test::read_file(dir / "out2.pak"), empty_package);
}

TEST(Kvpack, AnExistingOutputIsReplacedAndNothingElseIsLeft) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  dir.write("out.pak", std::string(100000, 'j'));
  ASSERT_EQ(kvpack(args({dir / "src", dir / "out.pak"})), 0);
  EXPECT_EQ(test::read_file(dir / "out.pak"), worked_example);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.pak", "src"})) << "no temporary file stays";
}

// A build that fails (here on a source of 4 GiB, which no package can hold) leaves the package
// that was at the output as it was, or no file where there was none.
TEST(Kvpack, AFailedBuildLeavesTheExistingOutputAsItWas) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  const fs::path huge = dir / "src" / "huge.bin";
  { std::ofstream(huge, std::ios::binary).put('x'); }
  fs::resize_file(huge, std::uint64_t{1} << 32);  // sparse on the file systems tests run on
  const std::string good = "a good package from an earlier run";
  dir.write("old.pak", good);
  EXPECT_EQ(kvpack(args({dir / "src", dir / "old.pak"})), test::exit_failure_status);
  EXPECT_EQ(test::read_file(dir / "old.pak"), good);
  EXPECT_EQ(kvpack(args({dir / "src", dir / "new.pak"})), test::exit_failure_status);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"old.pak", "src"})) << "no new file and no temporary file";
}

// The output and the file being written are left out of the listing when they lie in the
// folder: neither the package being replaced nor the start of the new one becomes an entry.
TEST(Kvpack, AnOutputInsideTheSourceIsLeftOut) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  ASSERT_EQ(kvpack(args({dir / "src", dir / "src" / "out.dat"})), 0);
  EXPECT_EQ(test::read_file(dir / "src" / "out.dat"), worked_example);
  // Again, with the old package there, reached by other paths to the folder (and on Windows,
  // where names ignore case, in other letter case).
  ASSERT_EQ(kvpack(args({dir / "src", dir / "src" / "b" / ".." / "out.dat"})), 0);
  EXPECT_EQ(test::read_file(dir / "src" / "out.dat"), worked_example);
#ifdef _WIN32
  ASSERT_EQ(kvpack(args({dir / "src", dir / "src" / "OUT.DAT"})), 0);
  EXPECT_EQ(test::read_file(dir / "src" / "out.dat"), worked_example);
#else
  fs::create_directory_symlink(dir / "src", dir / "alias");
  ASSERT_EQ(kvpack(args({dir / "alias", dir / "src" / "out.dat"})), 0);
  EXPECT_EQ(test::read_file(dir / "src" / "out.dat"), worked_example);
  ASSERT_EQ(kvpack(args({dir / "src", dir / "alias" / "out.dat"})), 0);
  EXPECT_EQ(test::read_file(dir / "src" / "out.dat"), worked_example);
#endif
  EXPECT_EQ(names_in(dir / "src"), (std::vector<std::string>{"a.txt", "b", "out.dat"}));
}

#ifndef _WIN32
// A link planted at the output is replaced by the package; the file it points to, wherever it
// is, is never written, nor created when it does not exist.
TEST(Kvpack, ALinkAtTheOutputIsReplacedNotWrittenThrough) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  dir.write("elsewhere/precious", "not to be overwritten");
  fs::create_symlink(dir / "elsewhere" / "precious", dir / "out.pak");
  fs::create_symlink(dir / "elsewhere" / "not-yet", dir / "dangling.pak");
  for (const char* name : {"out.pak", "dangling.pak"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(kvpack(args({dir / "src", dir / name})), 0);
    EXPECT_FALSE(fs::is_symlink(dir / name));
    EXPECT_EQ(test::read_file(dir / name), worked_example);
  }
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"precious"});
  EXPECT_EQ(test::read_file(dir / "elsewhere" / "precious"), "not to be overwritten");
}

// As on Windows, a read-only file at the output is not replaced.
TEST(Kvpack, AReadOnlyOutputIsNotReplaced) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  dir.write("out.pak", "kept");
  fs::permissions(dir / "out.pak", fs::perms::owner_read);
  EXPECT_EQ(kvpack(args({dir / "src", dir / "out.pak"})), test::exit_failure_status);
  EXPECT_EQ(test::read_file(dir / "out.pak"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.pak", "src"}));
}

// A POSIX name may hold the byte '\'. It is one name, not a folder and a file: here beside the
// folder and the file it would be taken for, each packed with its own content.
TEST(Kvpack, ABackslashInAPosixNameIsNoSeparator) {
  test::temp_dir dir;
  dir.write("src/back\\slash.txt", "the file with a backslash in its name");
  dir.write("src/back/slash.txt", "the file in the folder");
  ASSERT_EQ(kvpack(args({dir / "src", dir / "out.pak"})), 0);
  // In listing order: the folder "back" first, as "BACK" precedes "BACK" + U+DC5C + ...
  const std::vector<test::expected_entry> expected = {
      {u"back\\slash.txt", "the file in the folder"},
      {u"back\xDC5Cslash.txt", "the file with a backslash in its name"},
  };
  EXPECT_EQ(test::package_mismatch(test::read_file(dir / "out.pak"), pak2_magic_text, expected), "");
}

#ifndef _WIN32
// On a terminal kvpack names the files it did not pack as they are; in a pipeline it says
// nothing; the package and the exit status are the same either way.
TEST(Kvpack, TellsAPersonAtATerminalWhatItLeftOut) {
  test::temp_dir dir;
  dir.write("src/a.txt", "first, so that the package can be written");
  dir.write("src/sub/Same.txt", "packed");
  dir.write("src/sub/same.TXT", "left out");
  ASSERT_EQ(::mkfifo((dir / "src" / "sub" / "z-fifo").c_str(), 0644), 0);
  dir.write("src/\x1B[2Jclear.txt", "a name that would clear the screen");
  const std::string src = (dir / "src").native();

  int status = -1;
  const std::string seen = test::run_on_terminal(kvpack_program, {src, (dir / "t.dat").native()}, status);
  EXPECT_EQ(status, 0) << seen;
  EXPECT_EQ(seen,
            "kvpack: " + src + "/sub/same.TXT: left out: its name equals '" + src + "/sub/Same.txt' ignoring case\r\n"
            "kvpack: " + src + "/sub/z-fifo: cannot be opened; packed as an entry without bytes\r\n");

  const test::captured piped = test::run_captured(kvpack_program, {src, test::arg(dir / "p.dat")});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out + piped.err, "");
  EXPECT_EQ(test::read_file(dir / "t.dat"), test::read_file(dir / "p.dat"));

  // The same when the name that could not be opened holds a control character: it is shown
  // escaped, never sent to the terminal as it is.
  fs::remove(dir / "src" / "sub" / "z-fifo");
  ASSERT_EQ(::mkfifo((dir / "src" / "sub" / "\x1B[2J").c_str(), 0644), 0);
  const std::string escaped = test::run_on_terminal(kvpack_program, {src, (dir / "t.dat").native()}, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(escaped.find(src + "/sub/{U+001B}[2J: cannot be opened"), std::string::npos) << escaped;
  EXPECT_EQ(escaped.find('\x1B'), std::string::npos) << escaped;
}

// pack.sh stops at a SOURCE that is not a folder, before it installs, builds or creates anything.
TEST(Kvpack, PackShRefusesASourceThatIsNotAFolder) {
  test::temp_dir dir;
  dir.write("file.txt", "not a folder");
  for (const fs::path& source : {dir / "missing", dir / "file.txt"}) {
    const test::captured r = test::run_captured("/bin/bash", {KVPAK_SOURCE_DIR "/pack.sh", source.native(),
                                                               (dir / "out" / "p.dat").native()});
    EXPECT_EQ(r.status, 2) << source;
    EXPECT_NE(r.err.find("pack.sh: '" + source.native() + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SOURCE is the folder to pack"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("checking"), std::string::npos) << "no step begun: " << r.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << source;
  }
}
#endif

TEST(Kvpack, AFileSizeLimitOfTheSystemEndsItWithFailure) {
  // A real short write: the system refuses to let the output grow past the limit. The harness
  // leaves SIGXFSZ at its default action, which kills a program that does not ignore it.
  test::temp_dir dir;
  make_worked_example(dir, "src");
  dir.write("old.pak", "an existing package");
  for (const std::uint64_t limit : {20, 50, 100}) {
    SCOPED_TRACE(limit);
    test::process_options options;
    options.file_size_limit = limit;
    EXPECT_EQ(test::run_process(kvpack_program, args({dir / "src", dir / "out.pak"}), options),
              test::exit_failure_status);
    EXPECT_EQ(test::run_process(kvpack_program, args({dir / "src", dir / "old.pak"}), options),
              test::exit_failure_status);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"old.pak", "src"})) << "nothing half-written stays";
    EXPECT_EQ(test::read_file(dir / "old.pak"), "an existing package");
  }
}
#endif

// In-process runs of the same work, under the fault seam.
class KvpackInProcess : public ::testing::Test {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override { seam::reset(); }

  static int run(const std::vector<std::u16string>& arguments) {
    std::vector<std::u16string> text{u"kvpack"};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::vector<const char16_t*> argv;
    for (const auto& t : text) argv.push_back(t.c_str());
    argv.push_back(nullptr);
    return kvpack_main(static_cast<int>(text.size()), argv.data());
  }
};

TEST_F(KvpackInProcess, WritesTheWorkedExample) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  EXPECT_EQ(run({test::u16(dir / "src"), test::u16(dir / "out.pak")}), 0);
  EXPECT_EQ(test::read_file(dir / "out.pak"), worked_example);
  EXPECT_EQ(seam::open_handles(), 0);
  EXPECT_EQ(seam::live_pages(), 0);
}

TEST_F(KvpackInProcess, ShortWritesEndItWithFailureAndLeaveNothingOpen) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  // The writes of the worked example: the magic; the stream of a.txt (b\C.txt is empty and
  // stores nothing); the whole index in one piece, at its place.
  struct fault {
    const char* where;
    std::uint64_t write;  // writes that go through before the short one
  };
  const fault faults[] = {{"the magic", 0}, {"the data area", 1}, {"the index", 2}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.where);
    seam::reset();
    seam::short_writes(f.write);
    EXPECT_EQ(run({test::u16(dir / "src"), test::u16(dir / "out.pak")}), -1);
    EXPECT_EQ(seam::calls(seam::call::write_file), f.write + 1) << "nothing is written after the short write";
    EXPECT_EQ(seam::open_handles(), 0);
    EXPECT_EQ(seam::live_pages(), 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"src"}) << "the partial package is removed";
  }
}

TEST_F(KvpackInProcess, AnOutputThatCannotBeCreatedStillListsTheSource) {
  test::temp_dir dir;
  make_worked_example(dir, "src");
  dir.write("blocker", "");
  EXPECT_EQ(run({test::u16(dir / "src"), test::u16(dir / "blocker" / "pack.bin")}), -1);
  EXPECT_GE(seam::calls(seam::call::find_first), 1u) << "the folder was listed";
  EXPECT_EQ(seam::calls(seam::call::create_file), 2u + 2u) << "two attempts at the temporary file, and the listing's folders";
  EXPECT_EQ(seam::open_handles(), 0);
}

TEST_F(KvpackInProcess, NoSourceTouchesNothing) {
  EXPECT_EQ(run({}), -1);
  EXPECT_EQ(run({u""}), -1);
  EXPECT_EQ(run({u"", u"out.pak"}), -1);
  for (auto c : {seam::call::create_file, seam::call::find_first, seam::call::create_directory,
                 seam::call::get_attributes})
    EXPECT_EQ(seam::calls(c), 0u);
}

}  // namespace
