#pragma once
// The "h3-image" command and worker job: one still with the H3 transformer in image mode, as
// MiniMax H3 Image (flow Euler over the checkpoint's own sigma grid) or as P-H3 (an H3 video
// tower with the P-H3 LoRA, ER-SDE over a fixed list), optionally editing reference images,
// into image_1.png and run.json.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/H3/H3RenderProgress.hpp"

namespace velmora {

class H3Models;

namespace H3ImageRender {

enum class Model { minimax, pH3 };
const char* rawValue(Model model);

struct Options {
  Model model = Model::minimax;
  std::string prompt;
  std::string out;
  int64_t width = 0, height = 0;  // 0: from the first reference, else the model's default
  uint64_t seed = 0;
  std::vector<std::string> images;
  std::optional<core::Int8Storage> storageChoice;  // resident when none
  std::string models;                              // Paths::models() unless given
  std::optional<std::string> unetPath, loraPath, clipPath, vaePath;

  // The flag's value, else the model's default file under `models`.
  std::string unet() const;
  std::string lora() const;
  std::string clip() const;
  std::string vae() const;
};

// One reference image: the picture for the text encoder's vision tower and the one for the VAE.
struct Reference {
  at::Tensor vision;  // float32 [H, W, 3]
  at::Tensor pixels;  // float32 [H, W, 3]
};

extern const char* const usage;

Options parse(const std::vector<std::string>& args);
std::vector<Reference> references(const Options& options);
// (width, height): the options' when set, else the first reference's VAE picture's, else
// 2048 (minimax) or 2912 (p-h3) square.
std::pair<int64_t, int64_t> outputSize(const Options& options, const std::vector<Reference>& refs);
void render(const Options& options, H3Models& models, const H3Render::ProgressCallback& progress);
void run(const std::vector<std::string>& args);

}  // namespace H3ImageRender
}  // namespace velmora
