// The folder that `kvpak extract` writes into, and the only way it writes there.
//
// Names from a package are untrusted: unsafe_reason() (name_rules.h) has already refused those
// that climb out, but a link that stands inside the folder could still lead out of it. So every
// folder on the way is entered without following links (on POSIX one component at a time
// through descriptors, with O_NOFOLLOW), a link found on the way ends the write, and files are
// created so that they never open through a link either.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

class target_dir {
 public:
  // Opens the folder at `path` (following a link there: it is the user's own choice),
  // creating it and missing folders above it. Null, with the cause in `error`, on failure.
  static std::unique_ptr<target_dir> open(const std::u16string& path, std::string& error);
  ~target_dir();

  // What one thread keeps from one write to the next: the folders on the way to its last file,
  // held open, so that the next file in the same folder is not walked down to again (on POSIX;
  // elsewhere it holds nothing). Writes from several threads are safe, each with its own trail.
  // At most `levels` folders are held: every thread's trail takes descriptors from one limit.
  class trail {
   public:
    explicit trail(std::size_t levels = 16);
    ~trail();
    trail(trail&&) noexcept;
    trail& operator=(trail&&) noexcept;

   private:
    friend class target_dir;
    struct held;
    std::unique_ptr<held> held_;
  };

  // What becomes of a file that exists already where one is written.
  enum class existing { refuse, replace, keep };

  // Where a file's bytes come from as it is written: read() gives up to `size` bytes, 0 at the
  // end. What it throws ends the write, removes the file and passes on to the caller.
  class content {
   public:
    virtual std::size_t read(unsigned char* buffer, std::size_t size) = 0;

   protected:
    ~content() = default;
  };

  // Writes what `from` gives as the file `parts` (its folders, then its name) below the folder,
  // creating missing folders; a folder that another thread makes at the same moment is just
  // used. An existing file is refused, replaced (in one step, never through a link) or kept
  // as it is, as `policy` says; `kept` tells whether it was kept. A link or a folder in the
  // file's place is always refused. Nothing on success, else the cause in words.
  std::optional<std::string> write(trail& t, const std::vector<std::u16string_view>& parts, content& from,
                                   existing policy, bool& kept);

 private:
  struct state;
  explicit target_dir(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

}  // namespace cli
