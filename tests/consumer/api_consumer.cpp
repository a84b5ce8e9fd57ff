// A user of the installed public API that brings names of its own, as an engine does, before
// and after the library's header (own_names.h: a type DWORD, macros TRUE and FALSE, enumerators
// FILE_BEGIN and MAX_PATH, a struct file_list, classes inflater, paged_file, file_finder...).
// With own_names.cpp it must compile with -std=c++17 -Wall -Wextra -Wpedantic -Werror and link
// against the static library and against the shared one.
//
//   api_consumer PACKAGE SOURCE   reads every entry and compares it with the file below SOURCE
//   api_consumer build FORMAT JOBS SOURCE OUTPUT
//                                 packs SOURCE with build_folder (FORMAT 0, 1 or 2)
//   api_consumer writer SOURCE OUTPUT
//                                 writes OUTPUT with package_writer from a file of SOURCE and from
//                                 memory, reads it back, and checks that a cancelled build and a
//                                 writer left unfinished change nothing at OUTPUT
//
// Exit status 0 when everything held, 1 otherwise (with the reasons on stderr).
#include "own_names.h"

#include <kvpak/build.h>
#include <kvpak/kvpak.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static_assert(KVPAK_VERSION_MAJOR >= 0 && KVPAK_VERSION_MINOR >= 0 && KVPAK_VERSION_PATCH >= 0, "version macros");

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

int build(const char* format, const char* jobs, const char* source, const char* output) {
  kvpak::build_options options;
  options.format = static_cast<kvpak::format>(std::stoi(format));
  options.jobs = static_cast<unsigned>(std::stoul(jobs));
  std::error_code ec;
  const kvpak::build_report r = kvpak::build_folder(source, output, options, ec);
  if (ec) {
    std::fprintf(stderr, "api_consumer: %s: %s\n", source, ec.message().c_str());
    return 1;
  }
  std::printf("api_consumer: built %s: %zu entries\n", output, r.entries.size());
  return 0;
}

int write(const std::string& source, const std::string& output) {
  int failures = 0;
  auto expect = [&](bool held, const char* what) {
    if (!held) {
      std::fprintf(stderr, "api_consumer: %s\n", what);
      ++failures;
    }
  };
  const std::string memory = "bytes from memory";
  {
    kvpak::package_writer w(output);
    w.add("from/memory.txt", memory.data(), memory.size());
    w.add("from/file.bin", std::filesystem::path(source + "/nested/noise.bin"));
    std::error_code ec;
    w.add("FROM/Memory.TXT", "x", 1, ec);
    expect(ec == kvpak::errc::name_taken, "a name equal but for case was not refused at add");
    w.finish();
  }
  const kvpak::package pak = kvpak::package::open(output);
  expect(pak.entries().size() == 2 && pak.entries()[0].name == "from/memory.txt", "the entries are not as added");
  expect(text_of(pak.read("from/memory.txt")) == memory, "the entry from memory differs");
  expect(text_of(pak.read("from/file.bin")) == file_bytes(source + "/nested/noise.bin"), "the entry from a file differs");

  const std::string before = file_bytes(output);
  kvpak::build_options cancel;
  cancel.on_progress = [](const kvpak::progress& p) { return p.files_done == 0; };
  std::error_code ec;
  kvpak::build_folder(source, output, cancel, ec);
  expect(ec == kvpak::errc::cancelled, "the build was not cancelled");
  {
    kvpak::package_writer unfinished(output);
    unfinished.add("a", "a", 1);
  }
  expect(file_bytes(output) == before, "a cancelled build or an unfinished writer changed the output");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(output).parent_path()))
    files += e.path().filename().string().find(std::filesystem::path(output).filename().string()) != std::string::npos;
  expect(files == 1, "a temporary file was left beside the output");
  std::printf("api_consumer: package_writer and cancel checked\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "build") return build(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && std::string(argv[1]) == "writer") return write(argv[2], argv[3]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: api_consumer PACKAGE SOURCE\n");
    return 2;
  }
  int failures = own_names_check();
  if (failures != 0) std::fprintf(stderr, "api_consumer: the program's own names do not work as defined\n");
  std::error_code ec;
  const kvpak::package pak = kvpak::package::open(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "api_consumer: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  for (const kvpak::entry& e : pak.entries()) {
    std::ifstream in(std::string(argv[2]) + "/" + e.name, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::byte> got = pak.read(e.name);
    kvpak::entry_reader streamed = pak.open_entry(e);
    std::string pieces(got.size() + 1, '\0');
    pieces.resize(streamed.read(pieces.data(), pieces.size()));
    if (!in || std::string(reinterpret_cast<const char*>(got.data()), got.size()) != expected || pieces != expected) {
      std::fprintf(stderr, "api_consumer: %s: entry '%s' differs from its file\n", argv[1], e.name.c_str());
      ++failures;
    }
  }
  std::printf("api_consumer: %s: %zu entries checked\n", argv[1], pak.entries().size());
  return failures == 0 ? 0 : 1;
}
