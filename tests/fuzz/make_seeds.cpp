// Writes the fuzzers' seed corpora: real packages of every format, made by the builders from
// small trees, so that no binary file has to be kept in the source tree.
//
//   make_seeds OUTPUT_FOLDER
//
// OUTPUT_FOLDER/open/ receives whole packages, OUTPUT_FOLDER/index/ the same packages without
// their magic (where the index region begins); open-scratch/, index-scratch/ and cli-scratch/ are left empty
// for the new inputs of short runs. Every folder is made afresh.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/sample_packages.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUTPUT_FOLDER\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path work = out / "work";
  for (const char* folder : {"open", "index", "open-scratch", "index-scratch", "cli-scratch", "work"}) {
    fs::remove_all(out / folder);
    fs::create_directories(out / folder);
  }

  // Trees: the sample tree, one file, and nothing at all.
  const auto sample = test::sample_tree();
  const std::vector<std::pair<std::string, std::vector<test::sample_file>>> trees = {
      {"sample", sample}, {"one", {sample.front()}}, {"none", {}}};
  int made = 0;
  for (const auto& [tree_name, files] : trees) {
    const fs::path src = work / tree_name;
    fs::create_directories(src);
    test::write_tree(src, files);
    for (const char* text : test::format_texts) {
      const std::string name = tree_name + "-" + std::string(text).substr(3);
      const fs::path package = work / (name + ".pak");
      if (!test::build_package_file(text, src, package)) {
        std::fprintf(stderr, "make_seeds: building %s failed\n", name.c_str());
        return 1;
      }
      const std::string bytes = slurp(package);
      put(out / "open" / name, bytes);
      put(out / "index" / name, bytes.substr(32));
      ++made;
    }
  }
  fs::remove_all(work);
  std::printf("make_seeds: %d packages in %s\n", made, out.string().c_str());
  return 0;
}
