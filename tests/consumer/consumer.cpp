// A user of the installed kvpak library: makes a folder of test files, builds packages of it
// with the library's builders, and checks packages against the folder they were made from.
//
//   consumer make-tree DIR
//   consumer build 0|1|2 SOURCE OUTPUT
//   consumer check PACKAGE SOURCE 0|1|2
//
// It includes nothing but the installed headers, and checks the files with the standard library
// alone. Exit status 0 when everything held, 1 otherwise (with the reasons on stderr).
#include <kvpak/factories.h>
#include <kvpak/platform/utf16.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Raised by fail alone. check turns it into its exit status at the end, so one run can report
// several differences.
int failures = 0;

// Counts and prints but does not stop: the caller decides whether to return at once or go on with
// the next check.
void fail(const std::string& what) {
  std::fprintf(stderr, "consumer: %s\n", what.c_str());
  ++failures;
}

// Windows paths already hold UTF-16. Elsewhere a path is plain bytes and must be converted before
// the library can take it.
std::u16string text(const fs::path& p) {
#ifdef _WIN32
  return p.u16string();
#else
  return platform::utf16_from_bytes(p.native());
#endif
}

std::string shown(const std::u16string& s) { return platform::bytes_from_utf16(s).value_or("(not UTF-16)"); }

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent folders first, because an ofstream does not create them. Binary mode keeps
// Windows from changing line ends, which would alter the bytes.
void write_whole(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int make_tree(const fs::path& dir) {
  std::string all_bytes;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  std::string noise(200000, '\0');
  // A fixed seed gives the same noise on every run. The unsigned product wraps at 32 bits, and the
  // byte comes from bits 16 to 23, since the low bits of such a generator repeat quickly. The
  // first step gives 3554416254, so the first byte is 0xDC.
  std::uint32_t seed = 12345;
  for (char& c : noise) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  write_whole(dir / "a.txt", "abc");
  write_whole(dir / "empty.txt", "");
  write_whole(dir / "UPPER" / "Case.TXT", "case");
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the "c"
  // after \xAF and the "d" after \xB6 would be read as part of the escape.
  write_whole(dir / "Sub Dir" / "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9.txt", "a name beyond ASCII\n");
  write_whole(dir / "nested" / "deep" / "er" / "all-bytes.bin", all_bytes);
  write_whole(dir / "nested" / "noise.bin", noise);
  write_whole(dir / "nested" / "run.bin", std::string(1u << 20, 'z'));  // restores > 100x its stored size
  return 0;
}

int build(int format, const fs::path& source, const fs::path& output) {
  const format_magic magic(format == 0 ? "kv pak0" : format == 1 ? "kv pak1" : "kv pak2");
  pak_factory* factory = find_factory(magic);
  if (!factory) {
    fail("no factory for the format");
    return 1;
  }
  file_list list(text(source));
  tzn::stg::bin_file out(text(output).c_str(), tzn::stg::open_create);
  if (!out) {
    fail("cannot create " + output.string());
    return 1;
  }
  // Declared after the file it points to, so it is destroyed first.
  tzn::stg::archive_writer<tzn::stg::bin_file> writer(&out);
  if (!factory->build(list, writer, 0)) {
    fail("the build failed");
    return 1;
  }
  return 0;
}

// Records how the library delivers: every append, and the bytes.
class recorder final : public ult::dst_buf<unsigned char> {
 public:
  unsigned char* append(std::uint32_t n) override {
    ++appends;
    const std::size_t at = bytes.size();
    bytes.resize(at + n);
    // Points at the first of the n new bytes. The next append may move the string's storage, so
    // the pointer holds only until then.
    return reinterpret_cast<unsigned char*>(bytes.data() + at);
  }
  int appends = 0;
  std::string bytes;
};

class listing final : public ult::dst_buf<entry_info> {
 public:
  entry_info* append(std::uint32_t n) override {
    entries.resize(entries.size() + n);
    return entries.data() + entries.size() - n;
  }
  std::vector<entry_info> entries;
};

// Returns early only when the package does not open. Every later difference is counted and the
// checks go on.
int check(const fs::path& package_path, const fs::path& source, int format) {
  kvpak::open_status status;
  kvpak::package_ptr package = kvpak::open_package(text(package_path).c_str(), &status);
  if (!package) {
    fail(package_path.string() + " " + kvpak::describe(status));
    return 1;
  }

  if (package->compressed() != (format == 2)) fail("compressed() is wrong");

  recorder magic;
  if (!package->read(nullptr, magic)) fail("read(null) returned false");
  std::string expected_magic(32, '\0');
  // Replaces 7 of the 32 zero bytes with 7 characters, so the length stays 32 and the rest stays
  // zero.
  expected_magic.replace(0, 7, format == 0 ? "kv pak0" : format == 1 ? "kv pak1" : "kv pak2");
  if (magic.appends != 1 || magic.bytes != expected_magic) fail("read(null) did not deliver the magic in one piece");

  // The files of the folder under their entry names: backslashes, as found.
  std::map<std::u16string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(source)) {
    if (!item.is_regular_file()) continue;
    std::u16string name = text(fs::relative(item.path(), source));
    for (char16_t& u : name)
      if (u == u'/') u = u'\\';
    files[name] = read_whole(item.path());
  }

  listing l;
  package->list(l);
  // Keyed by name, so the count compared below is of distinct names.
  std::map<std::u16string, std::uint32_t> listed;
  for (const entry_info& e : l.entries) listed[e.name] = e.size;
  if (listed.size() != files.size()) fail("the package lists " + std::to_string(listed.size()) + " entries for " +
                                          std::to_string(files.size()) + " files");

  for (const auto& [name, content] : files) {
    const auto found = listed.find(name);
    if (found == listed.end()) {
      fail("not listed: " + shown(name));
      continue;
    }
    // Formats 0 and 1 must list the exact content size. For format 2 only emptiness is compared:
    // the 1048576 bytes of run.bin may be listed with any size but 0.
    if (format != 2 ? found->second != content.size() : (found->second == 0) != content.empty())
      fail("listed size of " + shown(name) + " is " + std::to_string(found->second));

    // As listed, in upper case with '/', in lower case.
    std::u16string upper = name, lower = name;
    // Only ASCII letters change case here; others, such as those in the "Sub Dir" file name, stay
    // as they are in all three spellings.
    for (char16_t& u : upper) {
      if (u >= u'a' && u <= u'z') u = static_cast<char16_t>(u - 32);
      if (u == u'\\') u = u'/';
    }
    for (char16_t& u : lower)
      if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + 32);
    for (const std::u16string& asked : {name, upper, lower}) {
      recorder got;
      if (!package->read(asked.c_str(), got)) {
        fail("cannot read " + shown(asked));
      } else if (got.bytes != content) {
        // Content of format 2 must arrive in a single append, and an empty entry in none. The
        // other formats may deliver in any number of pieces.
        fail("content of " + shown(asked) + " differs from the file");
      } else if (format == 2 && got.appends != (content.empty() ? 0 : 1)) {
        fail(shown(asked) + " arrived in " + std::to_string(got.appends) + " appends");
      }
    }
  }
  // A failed read must also leave the destination untouched, so the appends are checked along with
  // the result.
  recorder none;
  if (package->read(u"no such entry", none) || none.appends != 0) fail("an absent name was read");

  if (failures == 0) std::printf("%s: %zu entries as packed\n", package_path.string().c_str(), files.size());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "make-tree") return make_tree(args[1]);
  if (args.size() == 4 && args[0] == "build") return build(std::stoi(args[1]), args[2], args[3]);
  if (args.size() == 4 && args[0] == "check") return check(args[1], args[2], std::stoi(args[3]));
  std::fprintf(stderr, "usage: consumer make-tree DIR | build 0|1|2 SOURCE OUTPUT | check PACKAGE SOURCE 0|1|2\n");
  // Status 2 sets a wrong call apart from a check or build that failed with 1.
  return 2;
}
