// End-to-end tests of kvpak, the companion tool: every command run as a process on real
// packages of all three formats, damaged packages, and packages crafted with hostile names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "support/crafted_package.h"
#include "support/package_reader.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>     // the deep trees: openat
#include <sys/stat.h>  // mkfifo, mkdirat
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const fs::path kvpak_program = KVPAK_CLI_PATH;
const fs::path kvpack_program = KVPACK_PATH;

// ---------------------------------------------------------------------------------------------
// Running the tools

using result = test::captured;
using test::arg;

// With `discard_output`, stdout goes nowhere (for commands that write gigabytes).
result run(const fs::path& program, const std::vector<std::string>& args, bool discard_output = false) {
  return test::run_captured(program, args, {}, discard_output);
}

result kvpak(const std::vector<std::string>& args, bool discard_output = false) {
  return run(kvpak_program, args, discard_output);
}

// A stored name (or words holding one) as kvpak shows it to people: with '/' between folders
// on POSIX, where people type '/'; as stored on Windows.
std::string shown(std::string text) {
#ifndef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
}
std::vector<std::string> shown(std::vector<std::string> texts) {
  for (auto& t : texts) t = shown(t);
  return texts;
}

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Packages made by hand, for names and layouts no builder would write

using test::craft;
using test::crafted;
using test::fmt;
using test::name_of;
using test::put32;

// A relative path with '/' between its parts, as UTF-8 (or the bytes of a POSIX name).
std::string key(const fs::path& rel) {
#ifdef _WIN32
  const auto u8 = rel.generic_u8string();
  return std::string(u8.begin(), u8.end());
#else
  return rel.generic_string();
#endif
}

// Every path below `root` (relative, with its size or -1 for folders), leaving out `skip`.
std::map<std::string, std::int64_t> snapshot(const fs::path& root, const fs::path& skip = {}) {
  std::map<std::string, std::int64_t> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const bool folder = it->is_directory() && !it->is_symlink();
    seen[key(fs::relative(it->path(), root))] =
        folder ? -1 : it->is_symlink() ? -2 : static_cast<std::int64_t>(it->file_size());
  }
  return seen;
}

// A small tree with nested folders, an empty file, text and incompressible bytes.
void make_tree(const test::temp_dir& dir, const fs::path& root) {
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 70000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "line " + std::to_string(i) + "\n";
  dir.write(root / "a.txt", "alpha\n");
  dir.write(root / "docs" / "notes.md", lines);
  dir.write(root / "docs" / "deep" / "er" / "noise.bin", noise);
  dir.write(root / "empty", "");
  dir.write(root / fs::path(u8"caf\u00e9.txt"), "unicode name");
}

std::map<std::string, std::string> read_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[key(fs::relative(e.path(), root))] = test::read_file(e.path());
  return files;
}

// ---------------------------------------------------------------------------------------------
// Command line

TEST(KvpakCli, UsageErrorsExitWithTwoAndHelpShowsAnExample) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"frobnicate"},
           {"list"},
           {"list", "a.dat", "--bogus"},
           {"pack", "src", "--jobs", "0"},
           {"pack", "src", "--jobs", "many"},
           {"extract", "a.dat", "--jobs", "0"},
           {"verify", "a.dat", "--jobs", "257"},
           {"pack", "src", "--format", "pak3"},
           {"pack", ""},
           {"cat", "a.dat"},
       }) {
    const result r = kvpak(args);
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    EXPECT_EQ(r.status, 2) << shown << r.err;
    EXPECT_FALSE(r.err.empty()) << shown;
  }
  for (const char* command : {"pack", "list", "info", "cat", "extract", "verify"}) {
    const result r = kvpak({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_NE(r.out.find("Example"), std::string::npos) << command << ": " << r.out;
    EXPECT_NE(r.out.find(std::string("kvpak ") + command), std::string::npos) << command;
  }
  const result version = kvpak({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kvpak ", 0), 0u) << version.out;
}

TEST(KvpakCli, ErrorsNameTheFileAndTheCause) {
  test::temp_dir dir;
  dir.write("file.txt", "not a folder and not a package, just some text that is long enough");
  dir.mkdir("folder");
  dir.write("folder/x", "x");
  struct {
    std::vector<std::string> args;
    std::string file, cause;
  } cases[] = {
      {{"pack", arg(dir / "missing")}, "missing", "no such folder"},
      {{"pack", arg(dir / "file.txt")}, "file.txt", "not a folder"},
      {{"pack", arg(dir / "folder"), "-o", arg(dir.path())}, arg(dir.path()), "is a folder"},
      {{"list", arg(dir / "missing.dat")}, "missing.dat", "cannot be opened"},
      {{"info", arg(dir / "file.txt")}, "file.txt", "not a package"},
      {{"cat", arg(dir / "folder"), "x"}, "folder", "is a folder"},
      {{"extract", arg(dir / "file.txt")}, "file.txt", "not a package"},
      {{"verify", arg(dir / "file.txt")}, "file.txt", "not a package"},
  };
  for (const auto& c : cases) {
    const result r = kvpak(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.file << ": " << r.err;
    const std::string text = r.err + r.out;
    EXPECT_NE(text.find(c.file), std::string::npos) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// pack

TEST(KvpakPack, Pak2IsByteForByteWhatKvpackWrites) {
  test::temp_dir dir;
  make_tree(dir, "src");
#ifndef _WIN32
  // A name that is not UTF-8 travels as bytes through both tools.
  dir.write(fs::path("src") / std::string("raw\xff\xfe.bin"), "bytes");
#endif
  ASSERT_EQ(run(kvpack_program, {arg(dir / "src"), arg(dir / "by-kvpack.dat")}).status, 0);
  // Missing folders on the way to the output are made, as kvpack makes them.
  const fs::path output = dir / "made" / "on the way" / "by-kvpak.dat";
  const result r = kvpak({"pack", arg(dir / "src"), "-o", arg(output), "--format", "pak2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = test::read_file(dir / "by-kvpack.dat");
  EXPECT_EQ(test::read_file(output), expected);

  // The defaults are the same too: format pak2, output named after the source, and a
  // separator at the end of the source does not put the package inside it.
  ASSERT_EQ(kvpak({"pack", arg(dir / "src") + "/", "--jobs", "4", "--quiet"}).status, 0);
  EXPECT_EQ(test::read_file(dir / "src.dat"), expected);
  EXPECT_FALSE(fs::exists(dir / "src" / ".dat"));
}

TEST(KvpakPack, EveryFormatRoundTripsThroughEveryCommand) {
  test::temp_dir dir;
  make_tree(dir, "src");
  const auto original = read_tree(dir / "src");
  for (fmt f : {fmt::pak0, fmt::pak1, fmt::pak2}) {
    SCOPED_TRACE(name_of(f));
    const fs::path package = dir / (std::string(name_of(f)) + ".dat");
    const result packed = kvpak({"pack", arg(dir / "src"), "-o", arg(package), "--format", name_of(f)});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.out.find("packed 5 files"), std::string::npos) << packed.out;
    EXPECT_EQ(test::read_file(package).substr(0, 7), std::string("kv ") + name_of(f));

    // list --json: every file once, with its stored and restored size.
    const result listed = kvpak({"list", arg(package), "--long", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto json = nlohmann::json::parse(listed.out);
    EXPECT_EQ(json["format"], name_of(f));
    ASSERT_EQ(json["entries"].size(), original.size());
    std::uint64_t restored = 0;
    for (const auto& e : json["entries"]) {
      std::string name = e["name"];
      std::replace(name.begin(), name.end(), '\\', '/');
      ASSERT_TRUE(original.count(name)) << name;
      EXPECT_EQ(e["restored_size"], original.at(name).size()) << name;
      if (f != fmt::pak2) {
        EXPECT_EQ(e["stored_size"], original.at(name).size()) << name;
      }
      restored += original.at(name).size();
    }
    EXPECT_EQ(json["total"]["restored_size"], restored);

    // The plain listing: one line per entry and a total.
    const result plain = kvpak({"list", arg(package)});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(occurrences(plain.out, "\n"), original.size() + 1) << plain.out;
    EXPECT_NE(plain.out.find("5 entries"), std::string::npos) << plain.out;

    // cat: byte for byte, with either separator and any ASCII case.
    const result noise = kvpak({"cat", arg(package), "DOCS/deep\\ER/noise.bin"});
    EXPECT_EQ(noise.status, 0) << noise.err;
    EXPECT_EQ(noise.out, original.at("docs/deep/er/noise.bin"));
    const result two = kvpak({"cat", arg(package), "a.txt", "empty", "a.txt"});
    EXPECT_EQ(two.out, "alpha\nalpha\n");

    // extract: the same tree.
    const result extracted = kvpak({"extract", arg(package), "-C", arg(dir / ("out-" + std::string(name_of(f))))});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(read_tree(dir / ("out-" + std::string(name_of(f)))), original);

    const result verified = kvpak({"verify", arg(package)});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("no problems"), std::string::npos) << verified.out;

    const result info = kvpak({"info", arg(package)});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("format    ") + name_of(f)), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("entries   5"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(shown("docs\\ ")), std::string::npos) << info.out;  // a top folder's row
    EXPECT_NE(info.out.find(".bin "), std::string::npos) << info.out;    // an extension's row
  }
}

TEST(KvpakPack, CatIsBinarySafe) {
  test::temp_dir dir;
  std::string every_byte;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  every_byte += "\r\n\n\r\x1a";
  dir.write("src/bytes", every_byte);
  for (fmt f : {fmt::pak0, fmt::pak2}) {
    const fs::path package = dir / (std::string(name_of(f)) + ".dat");
    ASSERT_EQ(kvpak({"pack", arg(dir / "src"), "-o", arg(package), "--format", name_of(f), "-q"}).status, 0);
    const result r = kvpak({"cat", arg(package), "bytes"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, every_byte) << name_of(f);
  }
}

TEST(KvpakPack, WarnsAboutWhatAUserWouldNotExpectToLose) {
#ifdef _WIN32
  GTEST_SKIP() << "names equal ignoring case, ':' in names and FIFOs cannot be made on Windows";
#else
  test::temp_dir dir;
  dir.write("src/Read.me", "first");
  dir.write("src/read.ME", "second");
  dir.write("src/time 12:30.txt", "colon");
  dir.write("src/plain.txt", "plain");
  ASSERT_EQ(mkfifo((dir / "src" / "pipe").c_str(), 0600), 0);  // no regular file: cannot be opened

  const result r = kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("read.ME: has the same name as 'Read.me' ignoring case; only 'Read.me' is packed"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("src/pipe: cannot be opened (access denied); it is left out"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("time 12:30.txt: Windows cannot open it"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("3 warnings"), std::string::npos) << r.out;

  // Only the first of the equal names is packed, and the file that could not be opened is left
  // out (an entry without bytes could not be read, and as the first one would make the whole
  // package unreadable). What is packed reads back and verifies.
  const auto json = nlohmann::json::parse(kvpak({"list", arg(dir / "p.dat"), "--json"}).out);
  std::vector<std::string> names;
  for (const auto& e : json["entries"]) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Read.me", "plain.txt", "time 12:30.txt"}));
  EXPECT_EQ(kvpak({"cat", arg(dir / "p.dat"), "READ.ME"}).out, "first");
  EXPECT_EQ(kvpak({"verify", arg(dir / "p.dat")}).status, 0);
#endif
}

// Names that Windows cannot open are packed with a warning; names that only look like them are not.
TEST(KvpakPack, WarnsOfNamesThatWindowsCannotOpen) {
#ifdef _WIN32
  GTEST_SKIP() << "such names cannot be made on Windows";
#else
  const struct {
    const char* name;
    bool warned;
  } cases[] = {
      {"AUX.txt", true},  {"con", true},         {"Com1.log", true},      {"lpt9", true},
      {"conout$.x", true}, {"nul .txt", true},   {"d/ends.", true},       {"d/ends ", true},
      {"a<b", true},      {"com10.txt", false},  {"console.txt", false},  {"com.txt", false},
      {"auxiliary", false}, {"d/plain.txt", false},
  };
  test::temp_dir dir;
  for (const auto& c : cases) dir.write(std::string("src/") + c.name, "x");
  const result r = kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat"), "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& c : cases)
    EXPECT_EQ(r.err.find(std::string(c.name) + ": Windows cannot open it") != std::string::npos, c.warned)
        << c.name << "\n" << r.err;
#endif
}

// A POSIX file name may hold the byte '\'. Packed beside the folder and file it could be taken
// for, each keeps its own content through pack, cat and extract; in an argument '\' separates.
TEST(KvpakPack, ABackslashInAPosixNameStaysPartOfTheName) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows name cannot hold '\\'";
#else
  test::temp_dir dir;
  dir.write("src/back\\slash.txt", "the file with a backslash in its name");
  dir.write("src/back/slash.txt", "the file in the folder");
  for (const bool with_kvpack : {false, true}) {
    SCOPED_TRACE(with_kvpack ? "kvpack" : "kvpak pack");
    const std::string package = arg(dir / "p.dat");
    const result packed = with_kvpack ? run(kvpack_program, {arg(dir / "src"), package})
                                      : kvpak({"pack", arg(dir / "src"), "-o", package, "--quiet"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(kvpak({"cat", package, "back\\slash.txt"}).out, "the file in the folder");
    EXPECT_EQ(kvpak({"verify", package}).status, 0);
    fs::remove_all(dir / "x");
    const result extracted = kvpak({"extract", package, "-C", arg(dir / "x")});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(read_tree(dir / "x"), read_tree(dir / "src"));
    EXPECT_EQ(read_tree(dir / "x").size(), 2u);
  }
#endif
}

TEST(KvpakPack, FailingPartWayLeavesTheExistingPackageAndNoTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the failure comes from a file-size limit (ulimit -f), which Windows lacks";
#else
  test::temp_dir dir;
  make_tree(dir, "src");  // its package is far beyond the limit below
  const std::string old_package = "an existing package that must survive";
  dir.write("out/p.dat", old_package);
  dir.mkdir("fresh");
  // The limit makes a write fail part-way with EFBIG, as SIGXFSZ is ignored: by the shell that
  // starts kvpak, or with the signal's default action restored there, by kvpak itself.
  for (const std::string trap : {"trap '' XFSZ", "trap - XFSZ"}) {
    for (const fs::path& output : {dir / "out" / "p.dat", dir / "fresh" / "p.dat"}) {
      SCOPED_TRACE(trap);
      const bool existed = fs::exists(output);
      const std::string script = trap + "; ulimit -f 4; exec \"$0\" \"$@\"";
      const result r = run("/bin/sh", {"-c", script, arg(kvpak_program), "pack", arg(dir / "src"), "-o", arg(output)});
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(arg(output) + ": cannot be written"), std::string::npos) << r.err;
      if (existed) {
        EXPECT_EQ(test::read_file(output), old_package);
        EXPECT_NE(r.err.find("the existing package is unchanged"), std::string::npos) << r.err;
      } else {
        EXPECT_FALSE(fs::exists(output));
      }
      // Nothing else is left beside it.
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(output.parent_path())) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, existed ? std::vector<std::string>{"p.dat"} : std::vector<std::string>{});
    }
  }
#endif
}

#ifndef _WIN32
// Trees deeper than a path the system takes in one call: made, read and removed a folder at a
// time, `levels` folders named "ab", one inside the other, below `root`.
void make_deep(const fs::path& root, int levels, const std::string& content) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    ::mkdirat(fd, "ab", 0777);
    const int next = ::openat(fd, "ab", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  const int file = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(file);
  ::close(fd);
}

std::optional<std::string> read_deep(const fs::path& root, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    const int next = ::openat(fd, "ab", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  const int file = fd < 0 ? -1 : ::openat(fd, "deep.txt", O_RDONLY);
  if (fd >= 0) ::close(fd);
  if (file < 0) return std::nullopt;
  std::string content(4096, '\0');
  const ssize_t n = ::read(file, content.data(), content.size());
  ::close(file);
  content.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return content;
}

// Removes the deep folders from the bottom up (the test folder's own cleanup walks by path).
void remove_deep(const fs::path& root, int levels) {
  std::vector<int> fds{::open(root.c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < levels && fds.back() >= 0; ++i) fds.push_back(::openat(fds.back(), "ab", O_RDONLY | O_DIRECTORY));
  if (fds.back() >= 0) ::unlinkat(fds.back(), "deep.txt", 0);
  for (std::size_t i = fds.size() - 1; i > 0; --i) {
    if (fds[i] >= 0) ::close(fds[i]);
    if (fds[i - 1] >= 0) ::unlinkat(fds[i - 1], "ab", AT_REMOVEDIR);
  }
  if (fds[0] >= 0) ::close(fds[0]);
}
#endif

TEST(KvpakPack, ReachesFilesAtAnyDepth) {
#ifdef _WIN32
  GTEST_SKIP() << "paths beyond what one POSIX call takes; wine passes Windows paths on as such";
#else
  // 2000 folders: the deepest file's path is about 6000 bytes.
  test::temp_dir dir;
  dir.write("src/top.txt", "at the top");
  make_deep(dir / "src", 2000, "the deepest file");
  std::string deep_name;
  for (int i = 0; i < 2000; ++i) deep_name += "ab/";
  deep_name += "deep.txt";

  const result by_kvpack = run(kvpack_program, {arg(dir / "src"), arg(dir / "k.dat")});
  ASSERT_EQ(by_kvpack.status, 0);
  const result by_kvpak = kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat"), "-q"});
  ASSERT_EQ(by_kvpak.status, 0) << by_kvpak.err;
  EXPECT_EQ(by_kvpak.err, "");
  EXPECT_EQ(test::read_file(dir / "k.dat"), test::read_file(dir / "p.dat"));
  std::string listed = kvpak({"list", "-q", arg(dir / "p.dat")}).out;
  std::replace(listed.begin(), listed.end(), '\\', '/');
  EXPECT_EQ(listed, deep_name + "\ntop.txt\n");
  EXPECT_EQ(kvpak({"cat", arg(dir / "p.dat"), deep_name}).out, "the deepest file");

  // 3000 folders, packed and extracted: the deepest file is written.
  make_deep(dir / "src3", 3000, "deeper still");
  ASSERT_EQ(kvpak({"pack", arg(dir / "src3"), "-o", arg(dir / "p3.dat"), "-q"}).status, 0);
  const result extracted = kvpak({"extract", arg(dir / "p3.dat"), "-C", arg(dir / "x")});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(read_deep(dir / "x", 3000), "deeper still");

  remove_deep(dir / "src", 2000);
  remove_deep(dir / "src3", 3000);
  remove_deep(dir / "x", 3000);
#endif
}

TEST(KvpakPack, AFolderThatCannotBeListedIsNamed) {
#ifdef _WIN32
  GTEST_SKIP() << "the folder is made unreadable with POSIX permissions";
#else
  // Permissions do not stop root: then the tools run as an ordinary user.
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    as_user = {"--reuid", "65534", "--regid", "65534", "--clear-groups"};
  }
  auto pack = [&](std::vector<std::string> args) {
    if (as_user.empty()) return kvpak(args);
    std::vector<std::string> all = as_user;
    all.push_back(arg(kvpak_program));
    all.insert(all.end(), args.begin(), args.end());
    return run("/usr/bin/setpriv", all);
  };
  test::temp_dir dir;
  dir.write("src/plain.txt", "plain");
  dir.write("src/locked/inside.txt", "cannot be listed");
  dir.mkdir("out");
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "out", fs::perms::all);
  fs::permissions(dir / "src" / "locked", fs::perms::none);
  const std::string package = arg(dir / "out" / "p.dat");

  const result lenient = pack({"pack", arg(dir / "src"), "-o", package, "-q"});
  EXPECT_EQ(lenient.status, 0) << lenient.err;
  EXPECT_NE(lenient.err.find("src/locked: cannot be listed (access denied); the files in it are left out"),
            std::string::npos) << lenient.err;
  EXPECT_EQ(kvpak({"list", "-q", package}).out, "plain.txt\n");

  const result strict = pack({"pack", arg(dir / "src"), "-o", arg(dir / "out" / "s.dat"), "--strict"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("src/locked: cannot be listed"), std::string::npos) << strict.err;
  EXPECT_FALSE(fs::exists(dir / "out" / "s.dat"));

  // Left out by a pattern, it is no loss to speak of.
  const result excluded = pack({"pack", arg(dir / "src"), "-o", package, "-q", "--exclude", "locked"});
  EXPECT_EQ(excluded.status, 0);
  EXPECT_EQ(excluded.err, "");
  fs::permissions(dir / "src" / "locked", fs::perms::owner_all);
#endif
}

TEST(KvpakPack, AFullDiskIsNamedWhicheverThreadMeetsIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the failure comes from a file-size limit (ulimit -f), which Windows lacks";
#else
  // Sources large enough that each is written on its own by whichever worker made it, rather
  // than gathered and written by the caller's thread at the end; the limit stops the second.
  test::temp_dir dir;
  std::uint32_t x = 99;
  for (int f = 0; f < 12; ++f) {
    std::string noise(600 << 10, '\0');
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    dir.write(fs::path("src") / ("n" + std::to_string(f) + ".bin"), noise);
  }
  const std::string script = "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\"";
  for (const char* jobs : {"1", "8", "8", "8", "8", "8", "8"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const result r = run("/bin/sh", {"-c", script, arg(kvpak_program), "pack", arg(dir / "src"), "-o",
                                     arg(dir / "p.dat"), "--jobs", jobs, "-q"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot be written: the disk is full"), std::string::npos) << r.err;
  }
#endif
}

#ifndef _WIN32
std::string run_on_terminal(const std::vector<std::string>& args, int& status) {
  return test::run_on_terminal(kvpak_program, args, status);
}
#endif

TEST(KvpakPack, ShowsAProgressBarOnATerminalOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "the test drives a POSIX pseudo-terminal";
#else
  test::temp_dir dir;
  make_tree(dir, "src");
  for (fmt f : {fmt::pak0, fmt::pak2}) {
    SCOPED_TRACE(name_of(f));
    int status = -1;
    const std::string seen =
        run_on_terminal({"pack", arg(dir / "src"), "-o", arg(dir / "t.dat"), "--format", name_of(f)}, status);
    EXPECT_EQ(status, 0) << seen;
    EXPECT_NE(seen.find('\r'), std::string::npos) << seen;
    // Into a file the package is written in one pass, whatever the format.
    EXPECT_NE(seen.find("writing"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("pass "), std::string::npos) << seen;
    EXPECT_NE(seen.find("packed 5 files"), std::string::npos) << seen;

    // --quiet: neither bar nor summary, even on a terminal.
    const std::string quiet =
        run_on_terminal({"pack", arg(dir / "src"), "-o", arg(dir / "q.dat"), "--format", name_of(f), "-q"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(quiet, "");
  }
  // stderr not a terminal: no bar, just the summary on stdout.
  const result r = kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "n.dat")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.rfind("packed 5 files", 0), 0u) << r.out;
#endif
}

// ---------------------------------------------------------------------------------------------
// extract

TEST(KvpakExtract, RefusesHostileNamesAndStillExtractsTheRest) {
  test::temp_dir dir;
  const fs::path sandbox = dir / "sandbox";
  const fs::path target = sandbox / "one" / "two" / "target";
  fs::create_directories(target);
  dir.write("sandbox/one/keep.txt", "untouched");

  // An absolute name that points into the sandbox, so that a fault would show there.
  std::u16string absolute = test::u16(sandbox / "escaped-absolute");
  struct hostile {
    std::u16string name;
    bool refused_here;  // some names are plain file names on POSIX
  };
  std::vector<hostile> names = {
      {u"..\\..\\x", true},
      {u"../../y", true},
      {u"a\\..\\..\\..\\z", true},
      {u"/etc/kvpak-test-x", true},
      {u"\\abs", true},
      {u"C:\\x", true},
      {u"c:x", true},
      {absolute, true},
      {std::u16string(u"nul\0byte", 8), true},
      {u"dir\\", true},
      {u"a\\\\b", true},
      {u"dots\\.\\c", true},
      {std::u16string(65535, u'n'), true},
      {std::u16string(256, u'l') + u"\\f.txt", true},
#ifdef _WIN32
      {u"colon:stream", true},
      {u"aux.txt", true},
      {u"trailing.", true},
#else
      {u"colon:name", false},
#endif
  };
  std::vector<crafted> entries = {{u"first.txt", "first"}};
  for (const auto& h : names) entries.push_back({h.name, "HOSTILE"});
  entries.push_back({u"sub\\last.txt", "last"});

  for (fmt f : {fmt::pak0, fmt::pak1, fmt::pak2}) {
    SCOPED_TRACE(name_of(f));
    const fs::path package = dir / (std::string(name_of(f)) + ".dat");
    dir.write(package.filename(), craft(f, entries));
    const auto before = snapshot(sandbox, target);

    const result r = kvpak({"extract", arg(package), "-C", arg(target)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(snapshot(sandbox, target), before) << "something was written outside the target folder";
    EXPECT_FALSE(fs::exists("/etc/kvpak-test-x"));
    EXPECT_EQ(test::read_file(target / "first.txt"), "first");
    EXPECT_EQ(test::read_file(target / "sub" / "last.txt"), "last");

    std::size_t refused = 0;
    for (const auto& h : names) refused += h.refused_here;
    EXPECT_EQ(occurrences(r.err, ": refused: "), refused) << r.err;
    EXPECT_NE(r.err.find(shown("entry '..\\..\\x': refused: it has a '..' component")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(shown("entry 'C:\\x': refused: it begins with a drive letter")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(shown("entry '\\abs': refused: it is an absolute name")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("entry 'nul{U+0000}byte': refused: its name holds a NUL"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nnn': refused: a component is 65535"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(std::to_string(refused) + " refused"), std::string::npos) << r.out;
#ifndef _WIN32
    EXPECT_EQ(test::read_file(target / "colon:name"), "HOSTILE");
#endif
    // Nothing but what was extracted stands in the target folder.
    for (const auto& e : fs::recursive_directory_iterator(target)) {
      const std::string rel = key(fs::relative(e.path(), target));
      EXPECT_TRUE(rel == "first.txt" || rel == "sub" || rel == "sub/last.txt" || rel == "colon:name")
          << rel;
    }
    fs::remove_all(target);
    fs::create_directory(target);
  }
}

TEST(KvpakExtract, NeverWritesThroughALinkInsideTheTargetFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "making symbolic links on Windows needs a privilege the tests do not assume";
#else
  test::temp_dir dir;
  dir.write("outside/victim.txt", "precious");
  dir.mkdir("target");
  fs::create_directory_symlink(dir / "outside", dir / "target" / "linkdir");
  fs::create_symlink(dir / "outside" / "victim.txt", dir / "target" / "linkfile");
  fs::create_symlink(dir / "outside" / "created-through-dangling", dir / "target" / "dangling");
  dir.write("ok.dat", craft(fmt::pak2, {
                                           {u"linkdir\\planted.txt", "via folder link"},
                                           {u"linkfile", "via file link"},
                                           {u"dangling", "via dangling link"},
                                           {u"linkdir\\deeper\\planted.txt", "via folder link"},
                                           {u"fine\\ok.txt", "ok"},
                                       }));
  const auto outside = snapshot(dir / "outside");
  for (const char* force : {"", "--force"}) {
    SCOPED_TRACE(force);
    std::vector<std::string> args = {"extract", arg(dir / "ok.dat"), "-C", arg(dir / "target")};
    if (*force) args.push_back(force);
    const result r = kvpak(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(snapshot(dir / "outside"), outside);
    EXPECT_EQ(test::read_file(dir / "outside" / "victim.txt"), "precious");
    EXPECT_EQ(test::read_file(dir / "target" / "fine" / "ok.txt"), "ok");
    EXPECT_EQ(occurrences(r.err, "is a link"), 4u) << r.err;
    for (const char* name : {"linkdir\\planted.txt", "linkfile", "dangling", "linkdir\\deeper\\planted.txt"})
      EXPECT_NE(r.err.find("entry '" + shown(name) + "': not extracted"), std::string::npos) << name << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "target" / "linkfile"));
  }
#endif
}

TEST(KvpakExtract, KeepsExistingFilesUnlessForcedAndTakesNamedEntries) {
  test::temp_dir dir;
  dir.write("src/a.txt", "new a");
  dir.write("src/docs/x.txt", "new x");
  dir.write("src/docs/y.txt", "new y");
  dir.write("src/other/z.txt", "new z");
  ASSERT_EQ(kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat"), "-q"}).status, 0);
  dir.write("out/a.txt", "old a");

  result r = kvpak({"extract", arg(dir / "p.dat"), "-C", arg(dir / "out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("entry 'a.txt': not extracted: 'a.txt' exists already"), std::string::npos) << r.err;
  EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "old a");
  EXPECT_EQ(test::read_file(dir / "out" / "docs" / "y.txt"), "new y");  // the rest came out

  r = kvpak({"extract", arg(dir / "p.dat"), "-C", arg(dir / "out"), "--force", "A.TXT"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "new a");

  // A folder name takes what lies below it; a name that matches nothing is an error.
  r = kvpak({"extract", arg(dir / "p.dat"), "-C", arg(dir / "sel"), "docs", "no-such"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no entry named 'no-such'"), std::string::npos) << r.err;
  EXPECT_EQ(read_tree(dir / "sel"),
            (std::map<std::string, std::string>{{"docs/x.txt", "new x"}, {"docs/y.txt", "new y"}}));
}

// ---------------------------------------------------------------------------------------------
// Damaged packages

TEST(KvpakDamaged, EveryCommandReportsAPackageReadersRefuse) {
  test::temp_dir dir;
  make_tree(dir, "src");
  ASSERT_EQ(kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "good.dat"), "-q"}).status, 0);
  const std::string good = test::read_file(dir / "good.dat");
  std::string huge_count = std::string("kv pak2") + std::string(25, '\0');
  put32(huge_count, 0xFFFFFFFFu);
  dir.write("truncated.dat", good.substr(0, good.size() - 1));
  dir.write("cut-in-index.dat", good.substr(0, 150));  // the count fits, the names do not
  dir.write("huge-count.dat", huge_count);
  dir.write("trailing.dat", craft(fmt::pak1, {}) + "x");
  const std::pair<const char*, const char*> cases[] = {
      {"truncated.dat", "its last entry ends past the end of the file"},
      {"cut-in-index.dat", "the file ends inside its index"},
      {"huge-count.dat", "more than the rest of the file can hold"},
      {"trailing.dat", "1 bytes follow its empty index"},
  };
  for (const auto& [name, finding] : cases) {
    SCOPED_TRACE(name);
    const std::string path = arg(dir / name);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list", path}, {"info", path}, {"cat", path, "a.txt"}, {"extract", path, "-C", arg(dir / "x")}}) {
      const result r = kvpak(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_NE(r.err.find(path + ": is a damaged package"), std::string::npos) << args[0] << ": " << r.err;
    }
    const result v = kvpak({"verify", path});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.out.rfind(path + ": ", 0), 0u) << v.out;
    EXPECT_NE(v.out.find(finding), std::string::npos) << v.out;
  }
}

TEST(KvpakDamaged, VerifyNamesTheEntryOfEveryProblem) {
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "some text to compress " + std::to_string(i) + "\n";
    return s;
  }();
  const auto stream_size = static_cast<std::uint32_t>(test::zlib_compress(lines).size());
  const std::size_t third_size = test::zlib_compress("third").size();
  // Flips bits of the byte `from_end` bytes before the end.
  const auto flipped = [](std::string package, std::size_t from_end) {
    package[package.size() - from_end] = static_cast<char>(package[package.size() - from_end] ^ 0x5A);
    return package;
  };
  const std::uint32_t pak0_data = 36 + 3 * 12 + 2 * (5 + 5 + 5);  // three names of five units
  const std::string clean = craft(fmt::pak2, {{u"a.txt", "first"}, {u"b.txt", lines}, {u"c.txt", "third"}});
  struct {
    const char* what;
    std::string package;
    std::string entry, finding;
  } cases[] = {
      {"a wrong Adler-32 trailer", flipped(clean, third_size + 1), "b.txt",
       "its restored content does not match the stream's Adler-32 checksum"},
      {"a damaged stream", flipped(clean, third_size + stream_size / 2), "b.txt", ""},
      {"a stream cut short",
       craft(fmt::pak2, {{u"a.txt", "first"}, crafted(u"b.txt", lines).with_size(stream_size - 4), {u"c.txt", "third"}}), "b.txt",
       "its zlib stream is cut short"},
      {"bytes after a stream",
       craft(fmt::pak2, {{u"a.txt", "first"}, crafted(u"b.txt", lines).with_size(stream_size + 3), {u"c.txt", "third"}}), "b.txt",
       "3 stored bytes follow the end of its zlib stream"},
      {"a wrong stored hash",
       craft(fmt::pak2, {{u"a.txt", "first"}, crafted(u"b.txt", lines).with_hash(0x12345678u), {u"c.txt", "third"}}), "b.txt",
       "its stored hash 12345678 is not its name's hash"},
      {"names equal ignoring case", craft(fmt::pak1, {{u"a.txt", "first"}, {u"A.TXT", "again"}, {u"c.txt", "third"}}),
       "A.TXT", "has the same name as 'a.txt' ignoring case"},
      {"a gap", craft(fmt::pak0, {{u"a.txt", "first"}, crafted(u"b.txt", "second").with_gap(2), {u"c.txt", "third"}}),
       "b.txt", "2 bytes before it belong to no entry"},
      {"an overlap", craft(fmt::pak0, {{u"a.txt", "first"}, crafted(u"b.txt", "second").with_offset(pak0_data + 2), {u"c.txt", "third"}}),
       "b.txt", "its bytes overlap the previous entry's by 3 bytes"},
      {"bytes past the end", craft(fmt::pak1, {{u"a.txt", "first"}, crafted(u"b.txt", "second").with_size(9000), {u"c.txt", "third"}}),
       "b.txt", "its bytes ("},
      {"an unsafe name", craft(fmt::pak1, {{u"a.txt", "first"}, {u"..\\bx", "second"}, {u"c.txt", "third"}}), "..\\bx",
       "unsafe name: it has a '..' component"},
      // Readers find it; no file system can hold it, so extract cannot write it.
      {"a name longer than a file name can be",
       craft(fmt::pak1, {{u"a.txt", "first"}, {std::u16string(65535, u'n'), "second"}, {u"c.txt", "third"}}),
       std::string(65535, 'n'), "unsafe name: a component is 65535"},
  };
  test::temp_dir dir;
  dir.write("clean.dat", clean);
  EXPECT_EQ(kvpak({"verify", arg(dir / "clean.dat")}).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("bad.dat", c.package);
    const result r = kvpak({"verify", arg(dir / "bad.dat")});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string prefix = arg(dir / "bad.dat") + ": entry '" + shown(c.entry) + "': ";
    EXPECT_NE(r.out.find(prefix + c.finding), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("found"), std::string::npos) << r.out;
  }
}

// Bytes that readers pass over but no writer leaves: after a complete stream inside its entry's
// range (the entry reads as the stream's content), and after the last entry (a tail such as a
// longer package that a second writer left behind). Readers take both; verify reports both.
TEST(KvpakDamaged, VerifyReportsBytesThatNoReaderReads) {
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "a line to compress " + std::to_string(i) + "\n";
    return s;
  }();
  const std::string first = craft(fmt::pak2, {{u"a.txt", "first"}, crafted(u"b.txt", lines).with_stored(test::zlib_compress(lines) + "xyz"),
                                              {u"c.txt", "third"}});
  const std::string second = craft(fmt::pak2, {{u"a.txt", "first"}, {u"b.txt", lines}, {u"c.txt", "third"}}) + "a tail";
  test::temp_dir dir;
  dir.write("followed.dat", first);
  dir.write("tail.dat", second);
  const struct {
    const char* file;
    std::string finding;
  } cases[] = {
      {"followed.dat", ": entry 'b.txt': 3 stored bytes follow the end of its zlib stream\n"},
      {"tail.dat", ": 6 bytes after the last entry's belong to no entry\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = arg(dir / c.file);
    const result v = kvpak({"verify", path});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find(path + c.finding), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("1 problem found"), std::string::npos) << v.out;
    EXPECT_EQ(kvpak({"cat", path, "b.txt"}).out, lines);
    EXPECT_EQ(kvpak({"list", path, "--long"}).status, 0);
    fs::remove_all(dir / "x");
    EXPECT_EQ(kvpak({"extract", path, "-C", arg(dir / "x")}).status, 0);
    EXPECT_EQ(read_tree(dir / "x"), (std::map<std::string, std::string>{{"a.txt", "first"}, {"b.txt", lines}, {"c.txt", "third"}}));
  }
}

// The zlib stream of `mebibytes` MiB that repeat `pattern` (whose length divides 1 MiB), made
// without compressing them all: the deflate blocks of one MiB, flushed so that they refer to
// nothing before them, are repeated, and the stream is closed by an empty final block and the
// Adler-32 of the whole.
std::string repeating_stream(const std::string& pattern, std::uint32_t mebibytes) {
  std::string mebibyte;
  while (mebibyte.size() < (1u << 20)) mebibyte += pattern;
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return {};
  std::string blocks(compressBound(static_cast<uLong>(mebibyte.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(mebibyte.data());
  z.avail_in = static_cast<uInt>(mebibyte.size());
  z.next_out = reinterpret_cast<Bytef*>(blocks.data());
  z.avail_out = static_cast<uInt>(blocks.size());
  const bool flushed = deflate(&z, Z_FULL_FLUSH) == Z_OK && z.avail_in == 0 && z.avail_out > 0;
  blocks.resize(blocks.size() - z.avail_out);
  deflateEnd(&z);
  if (!flushed) return {};
  const std::string unit = blocks.substr(2);  // after the two bytes of the zlib header
  const uLong unit_adler = adler32(1, reinterpret_cast<const Bytef*>(mebibyte.data()), static_cast<uInt>(mebibyte.size()));
  std::string stream = blocks.substr(0, 2);
  stream.reserve(2 + unit.size() * mebibytes + 9);
  uLong adler = 1;
  for (std::uint32_t i = 0; i < mebibytes; ++i) {
    stream += unit;
    adler = adler32_combine(adler, unit_adler, static_cast<z_off_t>(mebibyte.size()));
  }
  stream += std::string("\x01\x00\x00\xFF\xFF", 5);  // a final stored block of no bytes
  for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>(adler >> shift);
  return stream;
}

TEST(KvpakDamaged, VerifyRefusesAnEntryThatRestoresToMoreThanReadersDeliver) {
  // Runs of a short pattern restore several times faster than zeros (zlib copies the bytes of
  // a match one by one, and with zeros each depends on the one just written) at a third of the
  // ratio: 4 GiB + 1 MiB from about 12 MB.
  std::string pattern;
  for (int i = 0; i < 64; ++i) pattern += static_cast<char>(i * 37 + 11);
  test::temp_dir dir;
  // The making of the fixture, checked on a stream of 3 MiB.
  dir.write("small.dat", craft(fmt::pak2, {crafted(u"runs", "").with_stored(repeating_stream(pattern, 3))}));
  const result fine = kvpak({"verify", arg(dir / "small.dat")});
  EXPECT_EQ(fine.status, 0) << fine.out;
  EXPECT_NE(fine.out.find("3.00 MiB restored"), std::string::npos) << fine.out;

  const std::string bomb = repeating_stream(pattern, 4097);
  ASSERT_LT(bomb.size(), 16u << 20);
  dir.write("bomb.dat", craft(fmt::pak2, {{u"a.txt", "first"}, crafted(u"runs", "").with_stored(bomb)}));
  const std::string path = arg(dir / "bomb.dat");
  const result r = kvpak({"verify", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(path + ": entry 'runs': its stream restores to more than 4,294,967,295 bytes, which readers refuse"),
            std::string::npos)
      << r.out;
}

TEST(KvpakHostile, ADecompressionBombTakesLittleMemoryWhereverItIsRead) {
#ifdef _WIN32
  GTEST_SKIP() << "the peak memory of a child comes from wait4, which Windows lacks";
#else
  // 1 GiB of zeros in a stream of about a megabyte: cat, extract and list --long restore it
  // piece by piece, so each stays far below what the entry restores to: within 64 MiB of what
  // a plain list (which restores nothing) takes, so that a sanitizer's runtime counts for none.
  constexpr std::uint64_t restored = std::uint64_t{1} << 30;
  test::temp_dir dir;
  dir.write("bomb.dat", craft(fmt::pak2, {crafted(u"small.txt", "small"),
                                          crafted(u"bomb", "").with_stored(test::zlib_zeros(restored))}));
  const std::string path = arg(dir / "bomb.dat");
  const std::vector<std::vector<std::string>> commands = {
      {"cat", path, "bomb"}, {"extract", path, "-C", arg(dir / "out"), "--jobs", "2"}, {"list", path, "--long"}};
  std::vector<result> results(commands.size());
  std::vector<std::thread> runs;
  for (std::size_t k = 0; k < commands.size(); ++k)
    runs.emplace_back([&, k] { results[k] = kvpak(commands[k], k == 0); });
  for (auto& t : runs) t.join();
  const result plain = kvpak({"list", path});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_GT(plain.peak_memory, 0u);
  const std::uint64_t most = plain.peak_memory + (std::uint64_t{64} << 20);
  for (std::size_t k = 0; k < commands.size(); ++k) {
    SCOPED_TRACE(commands[k][0]);
    EXPECT_EQ(results[k].status, 0) << results[k].err;
    EXPECT_LT(results[k].peak_memory, most);
  }
  EXPECT_NE(results[2].out.find("1,073,741,824"), std::string::npos) << results[2].out;
  EXPECT_EQ(fs::file_size(dir / "out" / "bomb"), restored);
#endif
}

TEST(KvpakDamaged, AnEntryThatCannotBeRestoredFailsAloneWhereverItIsRead) {
  test::temp_dir dir;
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "row " + std::to_string(i) + "\n";
  std::string package = craft(fmt::pak2, {{u"ok\\1.txt", "fine"}, {u"bad.txt", lines}, {u"ok\\2.txt", "also fine"}});
  const std::size_t bad_at = package.size() - test::zlib_compress("also fine").size() - test::zlib_compress(lines).size() / 2;
  package[bad_at] = static_cast<char>(package[bad_at] ^ 0x5A);
  dir.write("p.dat", package);
  const std::string path = arg(dir / "p.dat");
  const std::string complaint = path + ": entry 'bad.txt': cannot be restored";

  EXPECT_EQ(kvpak({"list", path}).status, 0);  // listing reads no contents
  result r = kvpak({"list", path, "--long"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(complaint), std::string::npos) << r.err;
  r = kvpak({"info", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(complaint), std::string::npos) << r.err;
  // Named one by one, and matched by a pattern (restored on several threads, written in order).
  for (const std::vector<std::string>& names : {std::vector<std::string>{"ok/1.txt", "bad.txt", "ok/2.txt"},
                                                 std::vector<std::string>{"**"}}) {
    std::vector<std::string> args{"cat", path};
    args.insert(args.end(), names.begin(), names.end());
    r = kvpak(args);
    EXPECT_EQ(r.status, 1) << names[0];
    EXPECT_EQ(r.out, "finealso fine") << names[0];
    EXPECT_NE(r.err.find(complaint), std::string::npos) << r.err;
  }
  r = kvpak({"extract", path, "-C", arg(dir / "out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(complaint), std::string::npos) << r.err;
  EXPECT_EQ(test::read_file(dir / "out" / "ok" / "2.txt"), "also fine");
  EXPECT_FALSE(fs::exists(dir / "out" / "bad.txt"));
}

TEST(KvpakCat, ManyEntriesComeOutInIndexOrder) {
  // Enough entries, of sizes far apart, for many threads to restore them out of order.
  test::temp_dir dir;
  std::vector<crafted> entries;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::string content = "entry " + std::to_string(i) + ";";
    if (i % 37 == 0) content += std::string(200000 + i, static_cast<char>('a' + i % 26));
    entries.push_back({u"e" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                           std::u16string(1, static_cast<char16_t>(u'a' + i % 26)), content});
    expected += content;
  }
  dir.write("p.dat", craft(fmt::pak2, entries));
  const result r = kvpak({"cat", arg(dir / "p.dat"), "**"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes, " << expected.size() << " expected";
}

TEST(KvpakDamaged, DuplicateAndMismatchedEntriesAreNotTakenForEachOther) {
  // Readers find the later of two names equal ignoring case, and cannot find an entry whose
  // stored hash is wrong; extracting must not write one entry's bytes under another's name.
  test::temp_dir dir;
  dir.write("p.dat", craft(fmt::pak1, {{u"same.txt", "earlier"},
                                       {u"SAME.txt", "later"},
                                       crafted(u"lost.txt", "lost").with_hash(0xDEADBEEFu),
                                       {u"fine.txt", "fine"}}));
  const result r = kvpak({"extract", arg(dir / "p.dat"), "-C", arg(dir / "out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("entry 'same.txt': cannot be read: a later entry, 'SAME.txt'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("entry 'lost.txt': cannot be read: its stored hash does not match"), std::string::npos) << r.err;
  EXPECT_EQ(test::read_file(dir / "out" / "fine.txt"), "fine");
  EXPECT_FALSE(fs::exists(dir / "out" / "lost.txt"));
  // Whatever the file system makes of the two names, only the later entry's bytes are there.
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    if (e.path().filename() != "fine.txt") {
      EXPECT_EQ(test::read_file(e.path()), "later") << e.path();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// --jobs

// extract and verify on one thread and on four: the same files, the same messages in the same
// order, the same exit status. The package mixes good entries in several folders with refused
// names, a stream that cannot be restored, names equal ignoring case, a file standing where a
// later entry needs a folder, and a file that exists already in the target folder; the problems
// are spread over the index, so that their messages would come out of order if they could.
TEST(KvpakJobs, OneThreadAndFourGiveTheSameFilesMessagesAndStatus) {
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "damaged row " + std::to_string(i) + "\n";
  std::vector<crafted> entries = {{u"Twice.txt", "earlier"}};
  for (int i = 0; i < 48; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back({u"dir" + std::u16string(1, char16_t(u'0' + i % 4)) + u"\\f" + std::u16string(n.begin(), n.end()) + u".txt",
                       std::string(static_cast<std::size_t>(i) * 400, static_cast<char>('a' + i % 26)) + n});
    if (i == 10) entries.push_back({u"..\\escape", "HOSTILE"});
    if (i == 20) entries.push_back({u"C:\\drive", "HOSTILE"});
    if (i == 25) entries.push_back({u"exists.txt", "new"});
    if (i == 30) entries.push_back({u"bad.txt", lines});
    if (i == 37) entries.push_back({u"TWICE.TXT", "later"});
    if (i == 44) entries.push_back({u"caf\u00e9\\x.txt", "beyond ASCII"});
  }
  // The file "meet" ends the first quarter of the index and the entry that needs it as a folder
  // begins the second: with four threads the folder would often be made before the file's turn
  // came, if the tool did not keep the two in order.
  const std::size_t quarter = (entries.size() + 2) / 4;
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(quarter - 1), {{u"meet", "a file, not a folder"}, {u"meet\\inner.txt", "needs a folder"}});
  std::string package = craft(fmt::pak2, entries);
  // The stream's header is damaged, whatever zlib made of the rows.
  const std::size_t bad_at = package.find(test::zlib_compress(lines)) + 1;
  package[bad_at] = static_cast<char>(package[bad_at] ^ 0x5A);

  test::temp_dir dir;
  dir.write("p.dat", package);
  const std::string path = arg(dir / "p.dat"), target = arg(dir / "out");
  struct {
    std::vector<std::string> args;
    std::vector<std::string> said;  // what the one-thread run says, to show the case does its work
  } cases[] = {
      {{"extract", path, "-C", target},
       {"entry '..\\escape': refused", "entry 'bad.txt': cannot be restored", "entry 'Twice.txt': cannot be read",
        "entry 'meet\\inner.txt': not extracted: 'meet' is a file", "entry 'exists.txt': not extracted"}},
      {{"extract", path, "-C", target, "--force"}, {"entry 'C:\\drive': refused", "entry 'meet\\inner.txt': not extracted"}},
      {{"extract", path, "-C", target, "dir2", "meet", "bad.txt"}, {"entry 'bad.txt': cannot be restored"}},
      {{"verify", path}, {"entry 'bad.txt': its zlib stream is damaged", "entry 'TWICE.TXT': has the same name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    struct outcome {
      result r;
      std::map<std::string, std::int64_t> paths;
      std::map<std::string, std::string> files;
    } runs[2];
    for (int k = 0; k < 2; ++k) {
      fs::remove_all(dir / "out");
      dir.write("out/exists.txt", "old");
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--jobs", k == 0 ? "1" : "4"});
      runs[k] = {kvpak(args), snapshot(dir / "out"), read_tree(dir / "out")};
    }
    EXPECT_EQ(runs[0].r.status, 1);
    const std::string said = runs[0].r.out + runs[0].r.err;
    for (const auto& words : c.said) EXPECT_NE(said.find(shown(words)), std::string::npos) << words << "\n" << said;
    EXPECT_EQ(runs[1].r.status, runs[0].r.status);
    EXPECT_EQ(runs[1].r.out, runs[0].r.out);
    EXPECT_EQ(runs[1].r.err, runs[0].r.err);
    EXPECT_EQ(runs[1].paths, runs[0].paths);
    EXPECT_EQ(runs[1].files, runs[0].files);
  }
}

// ---------------------------------------------------------------------------------------------
// Choosing files, repacking what changed, comparing packages

// The entry names a dry run would pack, in its order (the lines before its totals).
std::vector<std::string> dry_run_names(const result& r) {
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = r.out.substr(at, end - at);
    if (line.rfind("would pack", 0) == 0) break;
    names.push_back(line.substr(16));
  }
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(KvpakChoose, HiddenNamesAsKvpackSkippedOrKept) {
  test::temp_dir dir;
  // "-dash.txt" sorts before ".git", so kvpack walks ".git" here; in "sub" ".git" comes first.
  for (const char* rel : {"src/-dash.txt", "src/.git/config", "src/.git/.keep", "src/.env", "src/a.txt",
                          "src/sub/.git/HEAD", "src/sub/x.txt"})
    dir.write(rel, rel);
  ASSERT_EQ(run(kvpack_program, {arg(dir / "src"), arg(dir / "kvpack.dat")}).status, 0);
  ASSERT_EQ(kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "default.dat"), "-q"}).status, 0);
  EXPECT_EQ(test::read_file(dir / "default.dat"), test::read_file(dir / "kvpack.dat"));

  const result skip = kvpak({"pack", arg(dir / "src"), "--hidden=skip", "--dry-run"});
  ASSERT_EQ(skip.status, 0) << skip.err;
  EXPECT_EQ(sorted(dry_run_names(skip)), shown({"-dash.txt", "a.txt", "sub\\x.txt"}));
  const result keep = kvpak({"pack", arg(dir / "src"), "--hidden", "keep", "--dry-run"});
  ASSERT_EQ(keep.status, 0) << keep.err;
  EXPECT_EQ(sorted(dry_run_names(keep)),
            shown({"-dash.txt", ".env", ".git\\.keep", ".git\\config", "a.txt", "sub\\.git\\HEAD", "sub\\x.txt"}));
  EXPECT_NE(keep.out.find("would pack 7 files"), std::string::npos) << keep.out;
#ifndef _WIN32
  const result as_kvpack = kvpak({"pack", arg(dir / "src"), "--dry-run"});
  EXPECT_EQ(dry_run_names(as_kvpack), shown({"-dash.txt", ".git\\config", "a.txt", "sub\\x.txt"}));
#endif
  // A dry run writes nothing.
  EXPECT_FALSE(fs::exists(dir / "src.dat"));
  EXPECT_EQ(kvpak({"pack", arg(dir / "src"), "--hidden=maybe"}).status, 2);
}

TEST(KvpakChoose, ExcludeAndIncludeInOrderTheLastMatchDecides) {
  test::temp_dir dir;
  for (const char* rel : {"src/a.txt", "src/b.TMP", "src/build/o.o", "src/build/keep.txt", "src/img/ui/x.png",
                          "src/img/y.png", "src/img/y.psd"})
    dir.write(rel, rel);
  dir.write("rules", "# what a build leaves behind\n\n**/*.tmp\r\nbuild   \n");
  struct {
    std::vector<std::string> options;
    std::vector<std::string> names;
  } cases[] = {
      {{"--exclude", "build", "--include", "build/keep.txt", "--exclude", "**/*.tmp"},
       {"a.txt", "build\\keep.txt", "img\\ui\\x.png", "img\\y.png", "img\\y.psd"}},
      {{"--include", "build/keep.txt", "--exclude", "build"}, {}},  // include first: only it, then excluded
      {{"--include", "**/*.PNG"}, {"img\\ui\\x.png", "img\\y.png"}},
      {{"--exclude", "img/*.p?[dn]"}, {"a.txt", "b.TMP", "build\\keep.txt", "build\\o.o", "img\\ui\\x.png", "img\\y.png"}},
      // Without '/', at any depth; with one, from the top.
      {{"--exclude", "*.PSD", "--exclude", "*.png"}, {"a.txt", "b.TMP", "build\\keep.txt", "build\\o.o"}},
      {{"--exclude", "/*.png", "--exclude", "/img/*.png"}, {"a.txt", "b.TMP", "build\\keep.txt", "build\\o.o", "img\\ui\\x.png", "img\\y.psd"}},
      {{"--exclude-from", arg(dir / "rules"), "--include", "build/o.o"},
       {"a.txt", "build\\o.o", "img\\ui\\x.png", "img\\y.png", "img\\y.psd"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"pack", arg(dir / "src"), "-n"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const result r = kvpak(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted(dry_run_names(r)), shown(c.names)) << c.options[1];
  }
  // What is packed is what the dry run shows.
  ASSERT_EQ(kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat"), "-q", "--exclude", "img"}).status, 0);
  const auto json = nlohmann::json::parse(kvpak({"list", arg(dir / "p.dat"), "--json"}).out);
  EXPECT_EQ(json["total"]["entries"], 4);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--exclude", "[abc"},
                                              std::vector<std::string>{"--include", ""}}) {
    std::vector<std::string> args{"pack", arg(dir / "src"), "-o", arg(dir / "bad.dat")};
    args.insert(args.end(), bad.begin(), bad.end());
    const result r = kvpak(args);
    EXPECT_EQ(r.status, 2) << bad[1];
    EXPECT_NE(r.err.find("pattern '" + bad[1] + "'"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "bad.dat"));
  }
  const result missing = kvpak({"pack", arg(dir / "src"), "--exclude-from", arg(dir / "nope")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nope: cannot be read"), std::string::npos) << missing.err;
}

TEST(KvpakChoose, StrictFailsOnEveryKindOfDroppedFileAndWritesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "names equal ignoring case, ':' in names and FIFOs cannot be made on Windows";
#else
  struct {
    const char* kind;
    std::function<void(const test::temp_dir&)> make;
    std::string said;
  } cases[] = {
      {"case clash", [](const test::temp_dir& d) { d.write("src/Read.me", "1"), d.write("src/read.ME", "2"); },
       "read.ME: has the same name as 'Read.me' ignoring case"},
      {"unreadable", [](const test::temp_dir& d) { ASSERT_EQ(mkfifo((d / "src" / "pipe").c_str(), 0600), 0); },
       "src/pipe: cannot be opened"},
      {"unsafe name", [](const test::temp_dir& d) { d.write("src/time 12:30.txt", "colon"); },
       "time 12:30.txt: Windows cannot open it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    test::temp_dir dir;
    dir.write("src/plain.txt", "plain");
    c.make(dir);
    const result strict = kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat"), "--strict"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(strict.err.find(c.said), std::string::npos) << strict.err;
    EXPECT_EQ(strict.err.find("warning"), std::string::npos) << strict.err;
    EXPECT_NE(strict.err.find("not written"), std::string::npos) << strict.err;
    EXPECT_EQ(kvpak({"pack", arg(dir / "src"), "-n", "--strict"}).status, 1);
    EXPECT_FALSE(fs::exists(dir / "p.dat"));
    // Without --strict the same tree packs, with a warning.
    const result lenient = kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat")});
    EXPECT_EQ(lenient.status, 0) << lenient.err;
    EXPECT_NE(lenient.err.find("warning"), std::string::npos) << lenient.err;
  }
#endif
}

// The number in "N reused from ..." of a pack's summary.
long reused_count(const result& r) {
  const auto at = r.out.find(" reused from ");
  if (at == std::string::npos) return -1;
  const auto start = r.out.rfind(' ', at - 1) + 1;
  return std::stol(r.out.substr(start, at - start));
}

TEST(KvpakReuse, RepackingGivesTheBytesOfAFullPackWhateverChanged) {
  for (const char* format : {"pak2", "pak1"}) {
    SCOPED_TRACE(format);
    test::temp_dir dir;
    make_tree(dir, "src");
    const fs::path src = dir / "src", out = dir / "out.dat", full = dir / "full.dat";
    ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(out), "--format", format, "-q"}).status, 0);
    // Each change applied on top of the ones before; OLD is OUT itself each time.
    struct {
      const char* what;
      std::function<void()> change;
      long reused;  // the files with bytes whose name and content stayed
    } steps[] = {
        {"added", [&] { dir.write("src/added.txt", "a new file"); }, 4},
        {"removed", [&] { fs::remove(src / "a.txt"); }, 4},
        {"changed, same length", [&] { dir.write("src/added.txt", "a NEW file"); }, 3},
        {"changed, other length", [&] { dir.write("src/docs/notes.md", "short now"); }, 3},
        {"renamed", [&] { fs::rename(src / "docs" / "deep", src / "docs" / "moved"); }, 3},
        {"nothing", [] {}, 4},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.change();
      ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(full), "--format", format, "-q"}).status, 0);
      const result r = kvpak({"pack", arg(src), "-o", arg(out), "--format", format, "--reuse", arg(out), "-j", "3"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(reused_count(r), step.reused) << r.out;
      EXPECT_EQ(test::read_file(out), test::read_file(full));
    }
  }
}

TEST(KvpakReuse, ADamagedOrForeignOldPackageReusesNothingWithAWarning) {
  test::temp_dir dir;
  make_tree(dir, "src");
  const fs::path src = dir / "src";
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "full.dat"), "-q"}).status, 0);
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "p0.dat"), "--format", "pak0", "-q"}).status, 0);
  const std::string full = test::read_file(dir / "full.dat");
  dir.write("cut.dat", full.substr(0, 60));
  std::string garbled = full;  // a valid index, every stream damaged
  for (std::size_t i = garbled.size() - 100; i < garbled.size(); ++i) garbled[i] = static_cast<char>(~garbled[i]);
  dir.write("garbled.dat", garbled);
  // The first entry's stream with the header of the highest level: it restores the same, but
  // is not what a full pack writes.
  std::string level9 = full;
  const auto parsed = test::parse_package(full, true);
  ASSERT_TRUE(parsed);
  level9[parsed->records[0].offset + 1] = '\xDA';
  dir.write("level9.dat", level9);
  ASSERT_EQ(kvpak({"cat", arg(dir / "level9.dat"), "a.txt"}).out, "alpha\n");
  struct {
    const char* old;
    std::string said;
    long reused;
  } cases[] = {
      {"cut.dat", "cut.dat: is a damaged package", 0},
      {"p0.dat", "p0.dat: is a pak0 package, not pak2; nothing is reused", 0},
      {"missing.dat", "missing.dat: cannot be opened", 0},
      {"garbled.dat", "", 3},  // the entries whose stored bytes lie before the damage
      {"level9.dat", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old);
    const result r = kvpak({"pack", arg(src), "-o", arg(dir / "out.dat"), "--reuse", arg(dir / c.old)});
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.said.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    EXPECT_EQ(reused_count(r), c.reused) << r.out;
    EXPECT_EQ(test::read_file(dir / "out.dat"), full);
  }
}

// The old package is read a run of neighbouring entries at a time, large entries on their own.
// Whichever run or large entry a change, or the end of a cut-short old package, falls in, every
// other unchanged entry is taken over and the bytes are a full pack's.
TEST(KvpakReuse, EntriesAreTakenOverWhereverTheyLieInTheOldPackage) {
  test::temp_dir dir;
  const fs::path src = dir / "src";
  // Random bytes, which stay as large stored: runs of entries over several megabytes, entries of
  // many sizes on both sides of a run's end, and two of 1.5 MiB that are read alone.
  std::uint32_t x = 99;
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    return s;
  };
  const int files = 48;
  for (int i = 0; i < files; ++i) {
    const std::size_t size = i == 10 || i == 30 ? 1536 << 10 : std::size_t{29} * 1024 * (i % 9 + 1) + i;
    dir.write(src / ("f" + std::to_string(100 + i) + ".bin"), noise(size));
  }
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "old.dat"), "-q"}).status, 0);
  const std::string old = test::read_file(dir / "old.dat");
  const auto parsed = test::parse_package(old, true);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->records.size(), std::size_t{files});
  ASSERT_GT(old.size(), std::size_t{5} << 20);

  // Changed: the first file, one read alone, one in the middle of the runs, and the last.
  for (const int i : {0, 10, 23, files - 1}) dir.write(src / ("f" + std::to_string(100 + i) + ".bin"), noise(5000));
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "full.dat"), "-q"}).status, 0);
  const std::string full = test::read_file(dir / "full.dat");

  // The old package whole, and cut short at places within runs and within a large entry.
  for (const std::size_t cut : {old.size(), old.size() / 2, std::size_t{parsed->records[10].offset} + 1000,
                                std::size_t{parsed->records[31].offset} - 1}) {
    SCOPED_TRACE(cut);
    dir.write("cut.dat", old.substr(0, cut));
    long unchanged_before_cut = 0;
    for (int i = 0; i < files; ++i) {
      const auto& r = parsed->records[i];
      if (i != 0 && i != 10 && i != 23 && i != files - 1 && std::size_t{r.offset} + r.size <= cut)
        ++unchanged_before_cut;
    }
    const result r = kvpak({"pack", arg(src), "-o", arg(dir / "out.dat"), "--reuse", arg(dir / "cut.dat"), "-j", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reused_count(r), unchanged_before_cut) << r.out;
    EXPECT_EQ(test::read_file(dir / "out.dat"), full);
  }
}

// A build repacks with `--reuse OUT -o OUT`; its first pack, with no OUT yet, is a plain pack
// that warns about nothing, however OUT is spelt, also when OUT's folder does not exist yet.
TEST(KvpakReuse, TheFirstPackOfARepackIsAPlainPackWithoutWarning) {
  test::temp_dir dir;
  make_tree(dir, "src");
  const fs::path src = dir / "src";
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "full.dat"), "-q"}).status, 0);
  const std::string full = test::read_file(dir / "full.dat");
  struct {
    std::string output, reuse;
  } cases[] = {
      {arg(dir / "out.dat"), arg(dir / "out.dat")},
      {arg(dir / "out.dat"), arg(dir / "." / "src" / ".." / "out.dat")},
      {arg(dir / "new" / "out.dat"), arg(dir / "new" / "out.dat")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reuse);
    fs::remove(c.output);
    const result r = kvpak({"pack", arg(src), "-o", c.output, "--reuse", c.reuse});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_file(c.output), full);
    // The next pack reuses all of it.
    const result again = kvpak({"pack", arg(src), "-o", c.output, "--reuse", c.reuse});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_GT(reused_count(again), 0) << again.out;
  }
}

// With --level the package is not kvpack's bytes anyway, so OLD's streams are taken whatever
// level made them, as long as they restore to the file; without it, only streams a full pack
// would write are.
TEST(KvpakReuse, WithALevelStreamsOfAnyLevelAreTakenWithoutOnlyTheDefaultLevels) {
  test::temp_dir dir;
  make_tree(dir, "src");
  const fs::path src = dir / "src";
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "fast.dat"), "--level", "1", "-q"}).status, 0);
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "full.dat"), "-q"}).status, 0);
  dir.write("src/docs/notes.md", "changed since fast.dat was packed");
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "full.dat"), "-q"}).status, 0);

  const result leveled = kvpak({"pack", arg(src), "-o", arg(dir / "small.dat"), "--level", "12", "--reuse",
                                arg(dir / "fast.dat"), "-j", "3"});
  ASSERT_EQ(leveled.status, 0) << leveled.err;
  EXPECT_EQ(reused_count(leveled), 3) << leveled.out;
  const std::string fast = test::read_file(dir / "fast.dat"), small = test::read_file(dir / "small.dat");
  const auto old_index = test::parse_package(fast, true), new_index = test::parse_package(small, true);
  ASSERT_TRUE(old_index && new_index);
  ASSERT_EQ(new_index->records.size(), old_index->records.size());
  const auto files = read_tree(src);
  for (std::size_t i = 0; i < new_index->records.size(); ++i) {
    const auto& r = new_index->records[i];
    std::u16string name = r.name;
    std::replace(name.begin(), name.end(), u'\\', u'/');
    const std::string content = files.at(key(fs::path(name)));
    SCOPED_TRACE(content.substr(0, 20));
    if (content.empty()) continue;
    const std::string_view stored = test::stored_bytes(small, r);
    EXPECT_EQ(test::zlib_restore(stored, content.size()), content);
    // The changed file was compressed again; every other one is fast.dat's stream.
    EXPECT_EQ(stored == test::stored_bytes(fast, old_index->records[i]), content.find("changed") != 0);
  }

  const result plain = kvpak({"pack", arg(src), "-o", arg(dir / "plain.dat"), "--reuse", arg(dir / "fast.dat")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(reused_count(plain), 0) << plain.out;
  EXPECT_EQ(test::read_file(dir / "plain.dat"), test::read_file(dir / "full.dat"));
}

TEST(KvpakPack, LevelIsForCompressedPackagesOnly) {
  test::temp_dir dir;
  make_tree(dir, "src");
  for (const char* format : {"pak0", "pak1"}) {
    const result r = kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat"), "--format", format, "--level", "3"});
    EXPECT_EQ(r.status, 2) << format;
    EXPECT_NE(r.err.find("--level compresses pak2 packages"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "p.dat"));
  }
  for (const char* level : {"0", "13", "x"})
    EXPECT_EQ(kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat"), "--level", level}).status, 2) << level;
}

TEST(KvpakDiff, NamesWhatWasAddedRemovedAndChangedAcrossFormats) {
  test::temp_dir dir;
  make_tree(dir, "src");
  const fs::path src = dir / "src";
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "before.dat"), "-q"}).status, 0);
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "before0.dat"), "--format", "pak0", "-q"}).status, 0);
  result same = kvpak({"diff", arg(dir / "before.dat"), arg(dir / "before0.dat")});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("hold the same 5 entries"), std::string::npos) << same.out;

  dir.write("src/added.txt", "a new file");
  fs::remove(src / "a.txt");
  dir.write("src/docs/notes.md", "short now");                                        // other length
  dir.write(src / fs::path(u8"caf\u00e9.txt"), "UNICODE NAME");                     // same length
  fs::rename(src / "docs" / "deep", src / "docs" / "moved");                         // renamed
  ASSERT_EQ(kvpak({"pack", arg(src), "-o", arg(dir / "after.dat"), "--format", "pak1", "-q"}).status, 0);
  const result r = kvpak({"diff", arg(dir / "before.dat"), arg(dir / "after.dat")});
  EXPECT_EQ(r.status, 1) << r.err;
  // Each difference on a line: a mark, the restored size (or both), the name.
  const struct {
    char mark;
    std::string sizes, name;
  } lines[] = {
      {'-', "6", "a.txt"},           {'-', "70,000", "docs\\deep\\er\\noise.bin"},
      {'~', "48,890 -> 9", "docs\\notes.md"}, {'~', "12 -> 12", "caf\u00e9.txt"},
      {'+', "10", "added.txt"},      {'+', "70,000", "docs\\moved\\er\\noise.bin"},
  };
  for (const auto& l : lines) {
    const auto end = r.out.find(" " + l.sizes + "  " + shown(l.name) + "\n");
    ASSERT_NE(end, std::string::npos) << l.name << "\n" << r.out;
    EXPECT_EQ(r.out[r.out.rfind('\n', end) + 1], l.mark) << l.name;
  }
  EXPECT_NE(r.out.find("differ: 2 only in"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 changed, 1 the same"), std::string::npos) << r.out;

  const auto json = nlohmann::json::parse(kvpak({"diff", arg(dir / "before.dat"), arg(dir / "after.dat"), "--json"}).out);
  EXPECT_EQ(json["schema"], 1);
  EXPECT_EQ(json["only_in_a"].size(), 2u);
  EXPECT_EQ(json["only_in_b"][0]["name"], "added.txt");
  EXPECT_EQ(json["only_in_b"][0]["size"], 10);
  EXPECT_EQ(json["changed"][1]["name"], "docs\\notes.md");  // in index order
  EXPECT_EQ(json["changed"][1]["size_b"], 9);
  EXPECT_EQ(json["same"], 1);

  // An entry that cannot be restored, or a package that cannot be read, is trouble: status 2.
  dir.write("bad.dat", craft(fmt::pak2, {{u"a.txt", "alpha\n"}, crafted(u"empty", "x").with_size(3)}));
  EXPECT_EQ(kvpak({"diff", arg(dir / "bad.dat"), arg(dir / "before.dat")}).status, 2);
  // Entries whose stored bytes are the same in both are the same without being restored twice;
  // a damaged one is still trouble, even against a copy of its own package.
  fs::copy_file(dir / "bad.dat", dir / "bad copy.dat");
  const result self = kvpak({"diff", arg(dir / "bad.dat"), arg(dir / "bad copy.dat"), "-v"});
  EXPECT_EQ(self.status, 2);
  EXPECT_NE(self.err.find("entry 'empty'"), std::string::npos) << self.err;
  const auto same_line = self.out.find(" 6  a.txt\n");
  ASSERT_NE(same_line, std::string::npos) << self.out;
  EXPECT_EQ(self.out[self.out.rfind('\n', same_line) + 1], '=') << self.out;
  const result missing = kvpak({"diff", arg(dir / "before.dat"), arg(dir / "missing.dat")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("missing.dat"), std::string::npos) << missing.err;
}

TEST(KvpakPatterns, ListCatAndExtractTakeThemWhereTheyTookNames) {
  test::temp_dir dir;
  for (const char* rel : {"src/a.txt", "src/b.md", "src/docs/x.txt", "src/docs/deep/y.txt", "src/img/z.png", "src/a[1].txt"})
    dir.write(rel, rel);
  ASSERT_EQ(kvpak({"pack", arg(dir / "src"), "-o", arg(dir / "p.dat"), "-q"}).status, 0);
  const std::string p = arg(dir / "p.dat");

  auto listed = [&](std::vector<std::string> patterns) {
    std::vector<std::string> args{"list", p, "--json"};
    args.insert(args.end(), patterns.begin(), patterns.end());
    const auto json = nlohmann::json::parse(kvpak(args).out);
    std::vector<std::string> names;
    for (const auto& e : json["entries"]) names.push_back(e["name"]);
    return sorted(names);
  };
  // Wildcards without '/' take the last component at any depth; a '/' anchors at the top.
  EXPECT_EQ(listed({"*.txt"}), (std::vector<std::string>{"a.txt", "a[1].txt", "docs\\deep\\y.txt", "docs\\x.txt"}));
  EXPECT_EQ(listed({"/*.txt"}), (std::vector<std::string>{"a.txt", "a[1].txt"}));
  EXPECT_EQ(listed({"*.PNG"}), (std::vector<std::string>{"img\\z.png"}));
  EXPECT_EQ(listed({"docs/*.txt"}), (std::vector<std::string>{"docs\\x.txt"}));
  EXPECT_EQ(listed({"deep"}), (std::vector<std::string>{}));  // a plain name: the top entry or folder only
  EXPECT_EQ(listed({"**/*.TXT"}),
            (std::vector<std::string>{"a.txt", "a[1].txt", "docs\\deep\\y.txt", "docs\\x.txt"}));
  EXPECT_EQ(listed({"docs", "img/"}), (std::vector<std::string>{"docs\\deep\\y.txt", "docs\\x.txt", "img\\z.png"}));
  EXPECT_EQ(listed({"a[1].txt"}), (std::vector<std::string>{"a[1].txt"}));  // the name itself still counts
  EXPECT_EQ(listed({"[ab].*"}), (std::vector<std::string>{"a.txt", "b.md"}));

  EXPECT_EQ(kvpak({"cat", p, "docs/*.txt", "b.md"}).out, "src/docs/x.txtsrc/b.md");
  EXPECT_EQ(kvpak({"cat", p, "**/y.txt"}).out, "src/docs/deep/y.txt");
  EXPECT_EQ(kvpak({"cat", p, "y.t?t"}).out, "src/docs/deep/y.txt");
  // A folder's name: every entry below it, in index order, as list and extract take it.
  const result folder = kvpak({"cat", p, "DOCS", "-v"});
  EXPECT_EQ(folder.status, 0) << folder.err;
  EXPECT_EQ(folder.out, "src/docs/deep/y.txtsrc/docs/x.txt");
  std::string said = folder.err;
  said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());  // a Windows text stream's line ends
  EXPECT_EQ(said, shown("docs\\deep\\y.txt: 19 bytes\ndocs\\x.txt: 14 bytes\n"));
  const result none = kvpak({"cat", p, "doc"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("has no entry named 'doc'"), std::string::npos) << none.err;

  const result r = kvpak({"extract", p, "-C", arg(dir / "out"), "**/*.txt", "*.gif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("has no entry matching '*.gif'"), std::string::npos) << r.err;
  EXPECT_EQ(sorted([&] {
              std::vector<std::string> v;
              for (const auto& [name, content] : read_tree(dir / "out")) v.push_back(name);
              return v;
            }()),
            (std::vector<std::string>{"a.txt", "a[1].txt", "docs/deep/y.txt", "docs/x.txt"}));
  for (const char* command : {"list", "cat", "extract"}) EXPECT_EQ(kvpak({command, p, "[oops"}).status, 2) << command;
}

}  // namespace
