#include "cli/package_file.h"

#include <new>
#include <stdexcept>

#include "cli/os.h"
#include "cli/report.h"
#include "cli/text.h"

namespace cli {

std::optional<package_file> open_package_file(std::string_view path) {
  package_file file;
  file.input = package_input::open(path);
  if (!file.input) return std::nullopt;
  file.shown = file.input->shown();
  file.path = file.input->path();
  const std::u16string& wide = file.path;
  kvpak::open_status status = kvpak::open_status::cannot_open;
  try {
    file.package = kvpak::open_package(wide.c_str(), &status);
  } catch (const std::bad_alloc&) {
    // A damaged index can ask for more than there is; the library lets that pass up to us.
    status = kvpak::open_status::refused;
  } catch (const std::length_error&) {
    status = kvpak::open_status::refused;
  }
  if (!file.package) {
    std::string cause = kvpak::describe(status);
    if (status == kvpak::open_status::refused) cause += "; 'kvpak verify' tells more";
    if (status == kvpak::open_status::cannot_open) {
      if (os::kind_of(wide) == os::kind::folder)
        cause = "is a folder, not a package";
      else if (const std::string why = os::why_unreadable(wide); !why.empty())
        cause += ": " + why;
    }
    error(file.shown, cause);
    return std::nullopt;
  }
  std::string why;
  auto index = read_raw_index(wide, why);
  if (!index) {
    error(file.shown, why);
    return std::nullopt;
  }
  file.index = std::move(*index);
  file.unreadable = unreadable_reasons(file.index);
  return file;
}

bool read_by_name(package_file& file, const std::u16string& name, std::vector<unsigned char>& content) {
  content.clear();
  ult::variable_length_array_dst<std::vector<unsigned char>> dst(&content);
  return file.package->read(name.c_str(), dst);
}

kvpak::package_ptr open_again(const package_file& file) {
  try {
    return kvpak::open_package(file.path.c_str());
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return nullptr;
}

std::optional<std::string> read_entry_failure(const package_file& file, IKvFilePackage& package, std::size_t i,
                                              std::vector<unsigned char>& content) {
  content.clear();
  if (file.unreadable[i]) return "cannot be read: " + *file.unreadable[i];
  ult::variable_length_array_dst<std::vector<unsigned char>> dst(&content);
  if (package.read(file.index.entries[i].name.c_str(), dst)) return std::nullopt;
  return file.index.compressed() ? "cannot be restored: its stored bytes are damaged"
                                 : "cannot be read: its bytes lie outside the file";
}

bool read_entry(package_file& file, std::size_t i, std::vector<unsigned char>& content) {
  const auto failure = read_entry_failure(file, *file.package, i, content);
  if (failure) error(file.shown + ": entry '" + display(file.index.entries[i].name) + "'", *failure);
  return !failure;
}

}  // namespace cli
