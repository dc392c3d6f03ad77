#include "Support/UserFolders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace support {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "";
}

namespace {

// The variable's value when it is an absolute path, else the home folder followed by `fallback`.
std::string xdgFolder(const char* variable, const char* fallback) {
  if (const char* folder = std::getenv(variable); folder && folder[0] == '/') return folder;
  return homeFolder() + fallback;
}

}  // namespace

std::string cacheFolder() { return xdgFolder("XDG_CACHE_HOME", "/.cache"); }

std::string dataFolder() { return xdgFolder("XDG_DATA_HOME", "/.local/share"); }

}  // namespace support
