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

  // Closes the file, first making what was written durable when something stands at the
  // destination: the rename must not be able to reach the disk before the bytes that replace
  // it, or a crash could leave neither the old file nor the new one. A new destination puts
  // nothing at stake, and is left to the system's own write-back as other tools leave theirs
  // (waiting for the disk would cost more than the writing on large packages). False when the
  // flush or the close fails.
  bool finish();
  // Renames the finished file over the destination: a file there is replaced, and so is a link,
  // never the file it points to; a replacement is made durable. False when it cannot be done (a
  // folder or a read-only file there, for example); the temporary file is then still there to
  // discard.
  bool put_in_place();
  // Closes and removes the temporary file, if there is one still.
  void discard();

 private:
  std::u16string destination_;
  std::u16string temporary_;  // empty once put in place or discarded
  bool replaces_ = false;      // something stood at the destination when the file was finished
  bin_file file_;
};

}  // namespace tzn::stg
