#pragma once
// The models root: $VELMORA_MODELS when the environment holds it (even empty), else
// "$HOME/Code/Models". Computed once per process.
#include <string>

namespace velmora {

struct Paths {
  static const std::string& models();
  // Whether models() came from $VELMORA_MODELS rather than the default.
  static bool modelsFromEnvironment();
  // $HOME, else the user database's home folder.
  static std::string home();
  // The rule itself, for a given environment value and home folder.
  static std::string modelsRoot(const char* environmentValue, const std::string& home);
};

}  // namespace velmora
