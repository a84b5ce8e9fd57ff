#include "package/file_list.h"

#include <algorithm>

#include "stg/bin_file.h"
#include "package/file_finder.h"

namespace {

// What identifies a folder however it is reached: through a link, a junction or its own path.
struct folder_id {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
  bool operator==(const folder_id&) const = default;
};

bool identify(const std::u16string& folder, folder_id& id) {
  tzn::stg::bin_file dir(platform::CreateFileW(folder.c_str(), 0,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                               nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!dir || !platform::GetFileInformationByHandle(dir.handle(), &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

bool is_dot_or_dot_dot(const char16_t* name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// `walk` holds the folders from the root down to `folder`'s parent. A folder already among
// them is a link back up the tree: entering it again would never end.
void scan(file_list& list, const std::u16string& folder, const std::u16string& prefix, hidden_names hidden,
          std::vector<folder_id>& walk) {
  folder_id id;
  const bool known = identify(folder, id);
  if (known && std::find(walk.begin(), walk.end(), id) != walk.end()) return;
  if (known) walk.push_back(id);

  kvpak::detail::file_finder finder;
  const bool as_kvpack = hidden == hidden_names::as_kvpack;
  for (finder.first((folder + u'*').c_str(), as_kvpack); finder.is_open(); finder.next()) {
    const char16_t* name = finder.name();
    if (is_dot_or_dot_dot(name)) continue;
    const bool is_hidden = (finder.attributes() & FILE_ATTRIBUTE_HIDDEN) || name[0] == u'.';
    if (is_hidden && hidden == hidden_names::skip) continue;
    if (finder.attributes() & FILE_ATTRIBUTE_DIRECTORY) {
      scan(list, folder + name + u'\\', prefix + name + u'\\', hidden, walk);
    } else if (!(as_kvpack && (finder.attributes() & FILE_ATTRIBUTE_HIDDEN))) {
      list.names.push_back(prefix + name);
    }
  }
  if (known) walk.pop_back();
}

}  // namespace

file_list::file_list(std::u16string root_path, hidden_names hidden) : root(std::move(root_path)) {
  names.reserve(2048);
  // An empty root names no folder; with a separator appended it would name the file system's root.
  if (root.empty()) return;
  if (root.back() != u'\\' && root.back() != u'/') root += u'\\';
  scan_folder(*this, root, u"", hidden);
}

void scan_folder(file_list& list, const std::u16string& folder, const std::u16string& prefix,
                 hidden_names hidden) {
  std::vector<folder_id> walk;
  scan(list, folder, prefix, hidden, walk);
}
