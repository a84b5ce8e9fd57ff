// A file written to replace another: it is made under a temporary name in the destination's
// folder and renamed over the destination only once complete. Until then whatever stands at
// the destination stays as it was, and so it does for good when the writing fails.
#pragma once

#include <string>

#include "stg/bin_file.h"

namespace tzn::stg {

class replacement_file {
 public:
  replacement_file() = default;
  replacement_file(const replacement_file&) = delete;
  replacement_file& operator=(const replacement_file&) = delete;
  // Removes the temporary file unless it was put in place.
  ~replacement_file() { discard(); }

  // Creates the temporary file, new and empty, beside `destination`: its name is '.', the
  // destination's name and a suffix unique to this process and call. It never opens a file that
  // exists already. False when it cannot be created; GetLastError says why.
  bool create(const std::u16string& destination);

  bin_file& file() { return file_; }
  const std::u16string& temporary_path() const { return temporary_; }

  // Makes what was written durable and closes the file. False when either fails.
  bool finish();
  // Renames the finished file over the destination: a file there is replaced, and so is a link,
  // never the file it points to. False when it cannot be done (a folder or a read-only file
  // there, for example); the temporary file is then still there to discard.
  bool put_in_place();
  // Closes and removes the temporary file, if there is one still.
  void discard();

 private:
  std::u16string destination_;
  std::u16string temporary_;  // empty once put in place or discarded
  bin_file file_;
};

}  // namespace tzn::stg
