#include "velmora/Program/Paths.hpp"

#include <cstdlib>

#include "Support/UserFolders.hpp"

namespace velmora {

std::string Paths::modelsRoot(const char* environmentValue, const std::string& home) {
  if (environmentValue) return environmentValue;
  return home + "/Code/Models";
}

std::string Paths::home() { return support::homeFolder(); }

const std::string& Paths::models() {
  static const std::string root = modelsRoot(std::getenv("VELMORA_MODELS"), support::homeFolder());
  return root;
}

}  // namespace velmora
