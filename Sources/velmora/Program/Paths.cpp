#include "velmora/Program/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora {
namespace {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

std::string Paths::modelsRoot(const char* environmentValue, const std::string& home) {
  if (environmentValue) return environmentValue;
  return home + "/Code/Models";
}

std::string Paths::home() { return homeFolder(); }

const std::string& Paths::models() {
  static const std::string root = modelsRoot(std::getenv("VELMORA_MODELS"), homeFolder());
  return root;
}

}  // namespace velmora
