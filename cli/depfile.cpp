#include "cli/depfile.h"

#include <algorithm>
#include <cctype>

#include "cli/os.h"
#include "cli/text.h"

namespace cli {

std::optional<std::string> depfile_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  std::size_t backslashes = 0;  // in a row, just before the character at hand
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
#ifdef _WIN32
    // A drive's colon, which both read as part of the path as they always have.
    if (c == ':' && i == 1 && std::isalpha(static_cast<unsigned char>(path[0]))) {
      out += c;
      continue;
    }
#endif
    switch (c) {
      case '\n':
      case '\r':
      case '\t':
        return std::nullopt;
      case ' ':
        // 2N backslashes and '\ ' read as N backslashes and a space that belongs to the path.
        out.append(backslashes, '\\');
        out += '\\';
        break;
      case '#':
      case ':':
      case '$':
        // After a backslash Make and Ninja read these differently, whatever the escape.
        if (backslashes) return std::nullopt;
        out += c == '$' ? '$' : '\\';
        break;
      default:
        break;
    }
    out += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  // So they read a backslash at the end: Ninja as escaping the separator that follows.
  if (backslashes) return std::nullopt;
  return out;
}

std::optional<std::string> depfile_text(const std::vector<std::string>& targets,
                                        const std::vector<std::string>& prerequisites, std::string& unnamable) {
  std::vector<std::string> escaped;
  escaped.reserve(prerequisites.size());
  std::string text;
  for (const std::string& target : targets) {
    const auto path = depfile_path(target);
    if (!path) return unnamable = target, std::nullopt;
    text += (text.empty() ? "" : " ") + *path;
  }
  text += ':';
  for (const std::string& prerequisite : prerequisites) {
    const auto path = depfile_path(prerequisite);
    if (!path) return unnamable = prerequisite, std::nullopt;
    text += " \\\n  " + *path;
    escaped.push_back(*path);
  }
  text += '\n';
  for (const std::string& path : escaped) text += '\n' + path + ":\n";
  return text;
}

std::optional<std::string> write_depfile(const std::u16string& path, const std::string& text) {
  if (const auto cut = path.find_last_of(u"/\\"); cut != std::u16string::npos && cut > 0) {
    if (auto why = os::make_folders(path.substr(0, cut))) return "its folder cannot be created: " + *why;
  }
  // Written under a name of this process's beside it and renamed over it once complete.
  const std::u16string temporary = path + u16_from_arg("." + std::to_string(os::process_id()) + ".tmp");
  os::file out(platform::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return "cannot create a temporary file beside it: " + os::last_error_text();
  auto fail = [&](const std::string& what) {
    const std::string why = what + os::last_error_text();
    out.close();
    platform::DeleteFileW(temporary.c_str());
    return why;
  };
  DWORD written = 0;
  const char* data = text.data();
  for (std::size_t left = text.size(); left > 0; left -= written, data += written) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, std::size_t{1} << 30));
    if (!platform::WriteFile(out.handle(), data, chunk, &written, nullptr) || written == 0)
      return fail("cannot be written: ");
  }
  if (!platform::CloseHandle(out.release())) return fail("cannot be written: ");
  if (!platform::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail("cannot be put in place: ");
  return std::nullopt;
}

}  // namespace cli
