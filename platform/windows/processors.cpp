#include "platform/processors.h"

#include <bit>
#include <thread>

#include "platform/win32.h"

namespace platform {

unsigned usable_processors() {
  DWORD_PTR process = 0, system = 0;
  unsigned n = 0;
  // The mask covers the process's processor group (up to 64 processors).
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system))
    n = static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  if (n == 0) n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace platform
