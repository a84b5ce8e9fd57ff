// Page storage on POSIX: anonymous mappings, zero-filled like VirtualAlloc's.
#include <sys/mman.h>

#include <mutex>
#include <unordered_map>

#include "platform/fault_seam.h"
#include "platform/posix/posix_path.h"
#include "platform/win32.h"

namespace platform {
namespace {

// munmap needs the length that VirtualFree is not given.
std::mutex mutex;
// The map is built on the first call, so it is ready even for a caller that runs during static
// initialization. Hold `mutex` while using the reference.
std::unordered_map<void*, std::size_t>& lengths() {
  static std::unordered_map<void*, std::size_t> map;
  return map;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protect) {
  seam::note_call(seam::call::virtual_alloc);
  if (address != nullptr || size == 0 || allocation_type != (MEM_RESERVE | MEM_COMMIT) ||
      protect != PAGE_READWRITE) {
    posix::set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (seam::alloc_fails()) {
    posix::set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    posix::set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    std::lock_guard lock(mutex);
    // The size is kept as asked, not rounded: munmap releases every page the range touches, so
    // 5000 bytes frees two 4 KiB pages.
    lengths().emplace(p, size);
  }
  seam::note_page(1);
  return p;
}

// Releases a whole block only: `address` must be exactly what VirtualAlloc returned, as a pointer
// into the middle is not a key in the map.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type) {
  seam::note_call(seam::call::virtual_free);
  if (size != 0 || free_type != MEM_RELEASE) {
    posix::set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::size_t length;
  {
    std::lock_guard lock(mutex);
    const auto it = lengths().find(address);
    if (it == lengths().end()) {
      posix::set_last_error(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    length = it->second;
    // Erased before the unmapping: afterwards another thread's mmap may get the same address, and
    // its emplace would leave a stale length in place.
    lengths().erase(it);
  }
  ::munmap(address, length);
  seam::note_page(-1);
  return TRUE;
}

}  // namespace platform
