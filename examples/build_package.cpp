// build_package FOLDER OUTPUT
//
// Making packages: OUTPUT from every file below FOLDER (pak2, as kvpack packs it, on every
// processor, with a progress line), and OUTPUT.patch.dat entry by entry, from a file of the
// folder and from bytes in memory. The folder build says which files it left out and why.
#include <kvpak/build.h>
#include <kvpak/kvpak.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: build_package FOLDER OUTPUT\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1], output = argv[2];
  try {
    kvpak::build_options options;
    options.exclude("**/*.tmp");  // patterns as `kvpak pack --exclude` takes them
    options.on_progress = [](const kvpak::progress& p) {
      std::fprintf(stderr, "\r%llu of %llu files", static_cast<unsigned long long>(p.files_done),
                   static_cast<unsigned long long>(p.files_total));
      return true;  // false would cancel: nothing would be written
    };
    const kvpak::build_report report = kvpak::build_folder(folder, output, options);
    std::fprintf(stderr, "\n");
    std::printf("%zu entries, %llu bytes\n", report.entries.size(),
                static_cast<unsigned long long>(report.package_size));
    for (const kvpak::left_out_file& f : report.left_out)
      std::printf("not packed: %s (%s)\n", f.name.c_str(), f.detail.c_str());

    // Entry by entry: any names, in the order added.
    kvpak::build_options patch_options;
    patch_options.format = kvpak::format::pak1;
    kvpak::package_writer writer(std::filesystem::path(output).concat(".patch.dat"), patch_options);
    const std::string version = "build 42\n";
    writer.add("version.txt", version.data(), version.size());
    if (!report.entries.empty()) {
      const std::string& first = report.entries.front();
      writer.add(std::string("copy/").append(first), folder / first);
    }
    writer.finish();  // without it, nothing would be written

    const kvpak::package patch = kvpak::package::open(std::filesystem::path(output).concat(".patch.dat"));
    for (const kvpak::entry& e : patch.entries()) std::printf("patch: %s\n", e.name.c_str());
    return 0;
  } catch (const kvpak::error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
