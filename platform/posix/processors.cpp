#include "platform/processors.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace platform {
namespace {

#ifdef __linux__
// The processor count that the cgroup v2 quota of this process allows, or 0 when none is set.
// /proc/self/cgroup names the group ("0::/path"); its cpu.max holds "max" or "QUOTA PERIOD".
unsigned quota_processors() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(groups, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return 0;
  // Every group from this one up to the root may set a quota; the tightest one holds.
  unsigned tightest = 0;
  for (;;) {
    std::ifstream max("/sys/fs/cgroup" + path + (path == "/" ? "" : "/") + "cpu.max");
    std::string quota;
    long long period = 0;
    if (max >> quota >> period && quota != "max" && period > 0) {
      const long long q = std::stoll(quota);
      const auto n = static_cast<unsigned>(q <= 0 ? 1 : (q + period - 1) / period);
      if (tightest == 0 || n < tightest) tightest = n;
    }
    if (path == "/" || path.empty()) break;
    const auto slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return tightest;
}
#endif

}  // namespace

unsigned usable_processors() {
  unsigned n = 0;
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  try {
    if (const unsigned q = quota_processors(); q != 0 && (n == 0 || q < n)) n = q;
  } catch (...) {
    // An unreadable quota leaves the affinity count.
  }
#endif
  if (n == 0) n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace platform
