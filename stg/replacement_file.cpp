#include "stg/replacement_file.h"

#include <atomic>

namespace tzn::stg {
namespace {

// Where the file name begins in `path`: after the last separator (or drive colon on Windows).
std::size_t name_start(const std::u16string& path) {
#ifdef _WIN32
  const auto cut = path.find_last_of(u"\\/:");
#else
  const auto cut = path.find_last_of(u"\\/");
#endif
  return cut == std::u16string::npos ? 0 : cut + 1;
}

void append_number(std::u16string& text, unsigned long long n) {
  for (char c : std::to_string(n)) text += static_cast<char16_t>(c);
}

}  // namespace

bool replacement_file::create(const std::u16string& destination) {
  discard();
  destination_ = destination;
  const std::size_t start = name_start(destination);
  // The destination's name only helps people tell what the file is; a long one is shortened so
  // that the temporary name stays within what file systems allow (without splitting a pair).
  std::u16string name = destination.substr(start, 64);
  if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();
  static std::atomic<unsigned long long> counter{0};
  // A name that exists already, left by a run that ended abruptly or taken by another process at
  // this moment, is passed over for the next.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::u16string path = destination.substr(0, start) + u'.' + name + u'.';
    append_number(path, platform::GetCurrentProcessId());
    path += u'-';
    append_number(path, counter++);
    path += u".tmp";
    file_ = bin_file(path.c_str(), open_create_new);
    if (file_) {
      temporary_ = std::move(path);
      return true;
    }
    const DWORD code = platform::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool replacement_file::finish() {
  if (!file_) return false;
  replaces_ = platform::GetFileAttributesW(destination_.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (replaces_ && !platform::FlushFileBuffers(file_.handle())) {
    file_.close();  // a close that succeeds leaves GetLastError as the flush set it
    return false;
  }
  return platform::CloseHandle(file_.release());
}

bool replacement_file::put_in_place() {
  if (temporary_.empty() || file_) return false;
  const DWORD durable = replaces_ ? MOVEFILE_WRITE_THROUGH : 0;
  if (!platform::MoveFileExW(temporary_.c_str(), destination_.c_str(), MOVEFILE_REPLACE_EXISTING | durable))
    return false;
  temporary_.clear();
  return true;
}

void replacement_file::discard() {
  file_.close();
  if (temporary_.empty()) return;
  platform::DeleteFileW(temporary_.c_str());
  temporary_.clear();
}

}  // namespace tzn::stg
