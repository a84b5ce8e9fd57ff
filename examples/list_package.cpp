// kvpak_example PACKAGE [ENTRY]  (the calling-order interface; new programs: read_package.cpp)
//
// A small tour of the kvpak library: opens a package, prints its format and the name and stored
// size of every entry, and then prints the content of one entry (ENTRY, or the first one). Entry
// names may be given with '/' or '\' and in any ASCII case.
//
// Build it against an installed library with
//   find_package(kvpak REQUIRED)  and  target_link_libraries(app PRIVATE kvpak::kvpak)
// or with  c++ -std=c++20 list_package.cpp $(pkg-config --cflags --libs kvpak).
#include <kvpak/factories.h>
#include <kvpak/platform/utf16.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The library's text is UTF-16 (char16_t). For the console it becomes UTF-8; a name that is not
// valid UTF-16 (possible on POSIX, where any bytes make a name) is shown with '?'.
std::string printable(const char16_t* text) {
  if (auto bytes = platform::bytes_from_utf16(text)) return *bytes;
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// Destinations decide where the library's output goes: these two append to a vector.
class entry_listing final : public ult::dst_buf<entry_info> {
 public:
  entry_info* append(std::uint32_t n) override {
    const std::size_t at = entries.size();
    entries.resize(at + n);
    return entries.data() + at;
  }
  std::vector<entry_info> entries;
};

int run(const std::vector<std::u16string>& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: kvpak_example PACKAGE [ENTRY]\n");
    return 2;
  }

  // Open the file, read its format magic, find the factory, open the package: one call.
  kvpak::open_status status;
  kvpak::package_ptr package = kvpak::open_package(args[1].c_str(), &status);
  if (!package) {
    std::fprintf(stderr, "%s %s\n", printable(args[1].c_str()).c_str(), kvpak::describe(status));
    return 1;
  }

  // read(nullptr, ...) delivers the 32-byte format magic: "kv pak0", "kv pak1" or "kv pak2".
  std::vector<unsigned char> magic;
  ult::variable_length_array_dst magic_dst(&magic);
  package->read(nullptr, magic_dst);
  const std::string format(magic.begin(), std::find(magic.begin(), magic.end(), 0));
  std::printf("format: %s (%s)\n", format.c_str(),
              package->compressed() ? "compressed entries; sizes are stored sizes" : "stored as they are");

  // The listing's names point into the package and stay valid until it is released.
  entry_listing listing;
  package->list(listing);
  std::printf("%zu entries:\n", listing.entries.size());
  for (const entry_info& e : listing.entries)
    std::printf("%12u  %s\n", static_cast<unsigned>(e.size), printable(e.name).c_str());
  if (listing.entries.empty()) return 0;

  // Read one entry by name into a growable vector.
  const std::u16string name = args.size() > 2 ? args[2] : std::u16string(listing.entries.front().name);
  std::vector<unsigned char> content;
  ult::variable_length_array_dst content_dst(&content);
  if (!package->read(name.c_str(), content_dst)) {
    std::fprintf(stderr, "%s: no such entry, or its bytes are damaged\n", printable(name.c_str()).c_str());
    return 1;
  }
  std::printf("\n%s (%zu bytes):\n", printable(name.c_str()).c_str(), content.size());
  std::fwrite(content.data(), 1, content.size(), stdout);
  // Leaving the scope of `package` releases the package and closes its file.
  return 0;
}

}  // namespace

#ifdef _WIN32
// On Windows the arguments arrive as UTF-16 already (link with -municode under mingw).
int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return run(args);
}
#else
// On POSIX the arguments are bytes (UTF-8 as a rule); utf16_from_bytes maps any bytes to the
// UTF-16 text the library takes, and back to the same bytes when a file is opened.
int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(platform::utf16_from_bytes(argv[i]));
  return run(args);
}
#endif
