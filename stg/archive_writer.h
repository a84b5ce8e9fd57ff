#pragma once

#include "platform/win32.h"
#include "stg/archive.h"
#include "stg/stream_length_error.h"

namespace tzn::stg {

// Writes every transfer straight to a file, unbuffered; a short write raises
// stream_length_error and leaves what was written in the file.
template <class File>
class archive_writer final : public archive {
 public:
  explicit archive_writer(File* file) : file_(file) {}

  void transfer(void* data, std::uint32_t size) override {
    if (size == 0) return;
    DWORD written = 0;
    if (!platform::WriteFile(file_->handle(), data, size, &written, nullptr))
      throw stream_length_error(platform::GetLastError());
    if (written != size) throw stream_length_error();
  }
  bool is_loading() const override { return false; }

 private:
  File* file_;
};

}  // namespace tzn::stg
