// Lookups in a kvpak::file_system over many packages against a lookup in one package.
//
//   kvpak_fs_bench [PACKAGES] [ENTRIES]      default: 20 packages of 2000 entries each
//
// Builds PACKAGES pak2 packages of ENTRIES small files each (a tree like a game's: folders of
// assets, the same names in several packages as patches have), then times finding every name:
//   one package     kvpak::package::find over the names of the first package
//   fs, 1 mount     kvpak::file_system::exists over the same names
//   fs, N mounts    kvpak::file_system::exists and ::stat with N packages mounted
// all over the names of the first package (half of them are in every package), and for scale the
// same names probed package by package, latest first, as a search path without a merged index
// would. Prints nanoseconds per lookup and the ratio N mounts / one package (goal: at most 2).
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

  const kvpak::package one = kvpak::package::open(dir / "p0.dat");
  kvpak::file_system fs1, fsn;
  fs1.mount(dir / "p0.dat");
  for (int p = 0; p < packages; ++p) fsn.mount(dir / ("p" + std::to_string(p) + ".dat"));

  std::vector<kvpak::package> opened;
  for (int p = 0; p < packages; ++p) opened.push_back(kvpak::package::open(dir / ("p" + std::to_string(p) + ".dat")));
  // The same names everywhere: those of the first package (half of them in every package).
  const auto& query = names[0];
  const double in_package = time_lookups(query, [&](const std::string& n) { return one.find(n) != nullptr; });
  const double probes = time_lookups(query, [&](const std::string& n) {
    for (auto p = opened.rbegin(); p != opened.rend(); ++p)
      if (p->find(n)) return true;
    return false;
  });
  const double exists1 = time_lookups(query, [&](const std::string& n) { return fs1.exists(n); });
  const double existsn = time_lookups(query, [&](const std::string& n) { return fsn.exists(n); });
  const double statn = time_lookups(query, [&](const std::string& n) { return fsn.stat(n).has_value(); });
  std::printf("one package, package::find:                   %8.1f ns\n", in_package);
  std::printf("%2d packages probed latest first (no index):   %8.1f ns\n", packages, probes);
  std::printf("file system, 1 mount, exists:                 %8.1f ns\n", exists1);
  std::printf("file system, %2d mounts, exists:               %8.1f ns\n", packages, existsn);
  std::printf("file system, %2d mounts, stat:                 %8.1f ns\n", packages, statn);
  std::printf("ratio %d mounts / one package: exists %.2f, stat %.2f (goal: at most 2); probing: %.2f\n", packages,
              existsn / in_package, statn / in_package, probes / in_package);
  stdfs::remove_all(dir);
  return 0;
}
