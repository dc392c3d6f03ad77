#pragma once
// Memory probes for the runner: the worker's process group from /proc, GPU memory per process
// from nvidia-smi, and the host's total and available memory. Probes never throw; a source that
// cannot be read gives no figure.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct ProcessMemory {
  struct Group {
    int64_t total = 0;  // resident bytes of the group
    int64_t file = 0;   // file-backed part of it
    int64_t gpu = 0;    // GPU bytes of the group's processes
  };
  struct System {
    int64_t total = 0;
    int64_t available = 0;
  };

  static std::optional<Group> group(pid_t pgid);
  static std::map<pid_t, int64_t> gpuBytes();
  // The numbers of a /proc/<pid>/status text ("RssAnon:  123 kB" gives RssAnon -> 123).
  static std::map<std::string, int64_t> keyValues(std::string_view text);
  // Host memory: physical total and available bytes (here from /proc/meminfo's MemTotal and
  // MemAvailable, the Linux equivalent of the virtual-memory statistics).
  static std::optional<System> darwinSystem();

  // Pure parsers behind the probes, for tests on captured samples.
  static std::map<pid_t, int64_t> parseGpuApps(std::string_view csv);
  static std::optional<System> parseMeminfo(std::string_view text);
  // Fields after the last ")" of a /proc/<pid>/stat line.
  static std::vector<std::string> statFields(std::string_view stat);
};

}  // namespace server
