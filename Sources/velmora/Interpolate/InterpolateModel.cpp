#include <cstdlib>
#include <filesystem>

#include "velmora/Interpolate/Interpolate.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/SmokeError.hpp"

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

void requireModel(const std::string& model) {
  std::error_code error;
  if (std::filesystem::exists(model, error)) return;
  const std::string underRoot = Paths::models() + kFile;
  // The fallback outside the models root is a second place looked at; the root is where it goes.
  if (model != underRoot && model == Paths::home() + kFallbackModels + kFile && !std::getenv("VELMORA_FILM_MODEL")) {
    throw SmokeError(ModelFiles::missing(underRoot) + " (nor is it at " + model + ")");
  }
  ModelFiles::require(model);
}

const std::string& defaultModel() {
  static const std::string model = defaultModelRule(std::getenv("VELMORA_FILM_MODEL"), Paths::models(), Paths::home());
  return model;
}

}  // namespace velmora::Interpolate
