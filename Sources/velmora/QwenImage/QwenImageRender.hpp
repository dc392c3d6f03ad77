#pragma once
// The "qwen-image" command and worker job: text to image, or an edit of one to three pictures,
// through the Qwen3-VL 8B text and vision towers, the Qwen-Image VAE encoder, one shared
// text-and-reference prefix, the DiT's Euler loop and the Qwen-Image VAE decoder to RGBA PNGs.
#include <ATen/ATen.h>

#include <string>
#include <vector>

#include "QwenImage/QwenImageSampler.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/ImageFamily/FamilyOptions.hpp"

namespace velmora {

class QwenImageModels;

namespace QwenImageRender {

struct Options : ImageRender::FamilyOptions {
  qwenimage::QwenImageSampler::Mode mode = qwenimage::QwenImageSampler::Mode::turbo;
  std::vector<std::string> images;
  at::ScalarType vaeDtype = at::kBFloat16;
  core::Int8Storage storage = core::Int8Storage::int8;

  // The DiT of the mode under the models root.
  std::string unet() const;
};

extern const char* const usage;

inline constexpr const char* kTextEncoder = "/text_encoders/qwen3vl_8b_int8_convrot.safetensors";
inline constexpr const char* kVAE = "/vae/qwen_image_2.1_vae_bf16.safetensors";

Options parse(const std::vector<std::string>& args);
void render(const Options& options, QwenImageModels& models, const H3Render::ProgressCallback& progress);
void run(const std::vector<std::string>& args);

}  // namespace QwenImageRender
}  // namespace velmora
