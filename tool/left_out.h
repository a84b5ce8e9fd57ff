#pragma once

#include <cstdio>
#include <string>
#include <unordered_set>

#include "package/parallel_build.h"

namespace kvpak::detail {
struct file_list;
}
using kvpak::detail::file_list;

// What kvpack tells a person at a terminal about the listed files the package does not hold as
// they are: a name equal to an earlier one ignoring case is left out, and a file that cannot be
// opened gets an entry without bytes. In a pipeline kvpack says nothing and keeps none of this.
class left_out_files {
 public:
  // For the build's on_entry: an entry as it is written.
  void written(const kvpak::detail::build_event& e);
  // After a build that succeeded: a line on `to` for each such file, in listing order, naming
  // it by its path as the person would type it.
  void tell(const file_list& list, std::FILE* to) const;

 private:
  std::unordered_set<std::u16string> written_;
  std::unordered_set<std::u16string> unopened_;
};
