#include "lib/cpu/cache_sizes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trela {
namespace {

// Size in bytes of the data or unified cache at `level` as /sys reports it
// for cpu0 ("48K", "2048K", "32M"), or 0.
std::size_t sys_cache_bytes(int level) {
  for (int index = 0; index < 8; ++index) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", index);
    std::FILE* f = std::fopen(path, "r");
    // The index directories are numbered without gaps, so the first missing one ends the search.
    if (f == nullptr) return 0;
    int got = 0;
    const bool read_level = std::fscanf(f, "%d", &got) == 1;
    std::fclose(f);
    if (!read_level || got != level) continue;
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/type", index);
    f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char type[32] = {0};
    const bool read_type = std::fscanf(f, "%31s", type) == 1;
    std::fclose(f);
    // Level 1 usually has separate data and instruction entries, so matching the level alone could
    // return the wrong one.
    if (!read_type || std::strcmp(type, "Instruction") == 0) continue;
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
    f = std::fopen(path, "r");
    if (f == nullptr) continue;
    unsigned long value = 0;
    char unit = 0;
    const int n = std::fscanf(f, "%lu%c", &value, &unit);
    std::fclose(f);
    if (n < 1) continue;
    // "48K" gives 48 << 10 = 49152; a bare number keeps its value as bytes.
    if (n == 2 && (unit == 'K' || unit == 'k')) value <<= 10;
    if (n == 2 && (unit == 'M' || unit == 'm')) value <<= 20;
    return value;
  }
  return 0;
}

// /sys first: it describes one instance of each level as the kernel sees
// it, where glibc's sysconf may not (a 15-core guest of an AMD EPYC host got
// 384 MiB for its L3 from sysconf, 32 MiB from /sys).
std::size_t probe(int sysconf_name, int level, std::size_t fallback) {
  const std::size_t s = sys_cache_bytes(level);
  if (s > 0) return s;
  const long v = sysconf(sysconf_name);
  return v > 0 ? static_cast<std::size_t>(v) : fallback;
}

}  // namespace

const CacheSizes& cache_sizes() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const CacheSizes sizes = {
      probe(_SC_LEVEL1_DCACHE_SIZE, 1, std::size_t{32} << 10),
      probe(_SC_LEVEL2_CACHE_SIZE, 2, std::size_t{512} << 10),
      probe(_SC_LEVEL3_CACHE_SIZE, 3, std::size_t{8} << 20),
  };
  return sizes;
}

}  // namespace trela
