// A real temporary folder for a test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test {

// The UTF-16 form of a path, as the platform calls take it.
std::u16string u16(const std::filesystem::path& path);

class temp_dir {
 public:
  temp_dir();
  // A new folder below `parent` rather than the system's folder for temporary files.
  explicit temp_dir(const std::filesystem::path& parent);
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  std::u16string u16() const { return test::u16(path_); }

  // Writes `bytes` to the file `rel`, creating the folders on the way.
  void write(const std::filesystem::path& rel, std::string_view bytes) const;
  void mkdir(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace test
