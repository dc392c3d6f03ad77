#include <cstdlib>
#include <filesystem>

#include "velmora/Interpolate/Interpolate.hpp"
#include "velmora/Program/Paths.hpp"

namespace velmora::Interpolate {
namespace {

const char* const kFile = "/frame_interpolation/film_net_fp16.safetensors";
// Below the home folder when neither the environment nor the models root has the file.
const char* const kFallbackModels = "/Code/Models";

}  // namespace

std::string defaultModelRule(const char* environmentValue, const std::string& modelsRoot, const std::string& home) {
  if (environmentValue) return environmentValue;
  const std::string underRoot = modelsRoot + kFile;
  std::error_code error;
  if (std::filesystem::exists(underRoot, error)) return underRoot;
  return home + kFallbackModels + kFile;
}

const std::string& defaultModel() {
  static const std::string model = defaultModelRule(std::getenv("VELMORA_FILM_MODEL"), Paths::models(), Paths::home());
  return model;
}

}  // namespace velmora::Interpolate
