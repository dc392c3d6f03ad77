#pragma once
// The models root: $VELMORA_MODELS when the environment holds it (even empty), else
// "$HOME/Code/Models". Computed once per process.
#include <string>

namespace velmora {

struct Paths {
  static const std::string& models();
  // The rule itself, for a given environment value and home folder.
  static std::string modelsRoot(const char* environmentValue, const std::string& home);
};

}  // namespace velmora
