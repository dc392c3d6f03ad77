/*
 * Settles the models root on first use and keeps it, together with whether the environment
 * supplied it, so both accessors answer from the same reading.
 */
#include "velmora/Program/Paths.hpp"

#include <cstdlib>

#include "Support/UserFolders.hpp"

namespace velmora {

std::string Paths::modelsRoot(const char* environmentValue, const std::string& home) {
  if (environmentValue) return environmentValue;
  return home + "/Code/Models";
}

std::string Paths::home() { return support::homeFolder(); }

namespace {

struct ModelsChoice {
  std::string root;
  bool fromEnvironment;
};

const ModelsChoice& modelsChoice() {
  // Initialised once, even with several threads calling; a later change to VELMORA_MODELS has no
  // effect.
  static const ModelsChoice choice = [] {
    const char* variable = std::getenv("VELMORA_MODELS");
    return ModelsChoice{Paths::modelsRoot(variable, support::homeFolder()), variable != nullptr};
  }();
  return choice;
}

}  // namespace

const std::string& Paths::models() { return modelsChoice().root; }

bool Paths::modelsFromEnvironment() { return modelsChoice().fromEnvironment; }

}  // namespace velmora
