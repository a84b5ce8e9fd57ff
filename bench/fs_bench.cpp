// Lookups in a kvpak::file_system over many packages against a lookup in one package.
//
//   kvpak_fs_bench [PACKAGES] [ENTRIES]      default: 20 packages of 2000 entries each
//
// Builds PACKAGES pak2 packages of ENTRIES small files each (a tree like a game's: folders of
// assets, the same names in several packages as patches have), then times finding every name:
//   one package     kvpak::package::find over the names of the first package
//   fs, 1 mount     kvpak::file_system::stat over the same names
//   fs, N mounts    kvpak::file_system::stat over the names of all packages, N mounted
// and prints nanoseconds per lookup and the ratio N mounts / one package (the goal: at most 2).
#include <kvpak/file_system.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package/kvpak.h"

namespace {

namespace stdfs = std::filesystem;

std::u16string u16(const stdfs::path& p) {
  const std::string s = p.string();
  return std::u16string(s.begin(), s.end());  // the paths made here are ASCII
}

void build(const stdfs::path& source, const stdfs::path& out) {
  file_list list(u16(source));
  tzn::stg::bin_file file(u16(out).c_str(), tzn::stg::open_create);
  tzn::stg::archive_writer<tzn::stg::bin_file> writer(&file);
  if (!file || !find_factory(format_magic("kv pak2"))->build(list, writer, 0)) {
    std::fprintf(stderr, "cannot build %s\n", out.string().c_str());
    std::exit(1);
  }
}

// Best nanoseconds per call of `lookup` over `names`, of several rounds.
template <class F>
double time_lookups(const std::vector<std::string>& names, F&& lookup) {
  double best = 1e30;
  std::size_t found = 0;
  for (int round = 0; round < 15; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& n : names) found += lookup(n) ? 1 : 0;
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / static_cast<double>(names.size()));
  }
  if (found != names.size() * 15) {
    std::fprintf(stderr, "a lookup failed\n");
    std::exit(1);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int packages = argc > 1 ? std::atoi(argv[1]) : 20;
  const int entries = argc > 2 ? std::atoi(argv[2]) : 2000;
  const stdfs::path dir = stdfs::temp_directory_path() / ("kvpak-fs-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::vector<std::vector<std::string>> names(static_cast<std::size_t>(packages));
  for (int p = 0; p < packages; ++p) {
    const stdfs::path source = dir / ("src" + std::to_string(p));
    for (int e = 0; e < entries; ++e) {
      // Half the names are shared by every package (a patch replaces them), half are its own.
      const std::string name = "data/" + std::string(e % 2 ? "shared" : "own" + std::to_string(p)) + "/folder" +
                               std::to_string(e % 37) + "/asset" + std::to_string(e) + ".png";
      stdfs::create_directories((source / name).parent_path());
      std::ofstream(source / name) << name;
      names[static_cast<std::size_t>(p)].push_back(name);
    }
    build(source, dir / ("p" + std::to_string(p) + ".dat"));
  }
  std::vector<std::string> all;
  for (const auto& n : names) all.insert(all.end(), n.begin(), n.end());

  const kvpak::package one = kvpak::package::open(dir / "p0.dat");
  kvpak::file_system fs1, fsn;
  fs1.mount(dir / "p0.dat");
  for (int p = 0; p < packages; ++p) fsn.mount(dir / ("p" + std::to_string(p) + ".dat"));

  const double in_package = time_lookups(names[0], [&](const std::string& n) { return one.find(n) != nullptr; });
  const double in_fs1 = time_lookups(names[0], [&](const std::string& n) { return fs1.stat(n).has_value(); });
  const double in_fsn = time_lookups(all, [&](const std::string& n) { return fsn.stat(n).has_value(); });
  std::printf("lookup, one package (package::find):        %8.1f ns\n", in_package);
  std::printf("lookup, file system with 1 mount (stat):    %8.1f ns\n", in_fs1);
  std::printf("lookup, file system with %d mounts (stat):  %8.1f ns\n", packages, in_fsn);
  std::printf("ratio %d mounts / one package: %.2f (goal: at most 2)\n", packages, in_fsn / in_package);
  stdfs::remove_all(dir);
  return 0;
}
