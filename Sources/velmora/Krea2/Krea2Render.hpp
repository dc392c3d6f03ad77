#pragma once
// The "krea2" command and worker job: text to PNGs with Krea 2 Turbo, through the fp8 Qwen3-VL
// text encoder, one int8 DiT in eight unguided steps and the Wan 2.1 VAE decoder.
#include <ATen/core/ScalarType.h>

#include <string>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/ImageFamily/FamilyOptions.hpp"

namespace velmora {

class Krea2Models;

namespace Krea2Render {

struct Options : ImageRender::FamilyOptions {
  core::Int8Storage storage = core::Int8Storage::int8;
  at::ScalarType vaeDtype = at::kBFloat16;
};

extern const char* const usage;

// Model files under the models root.
inline constexpr const char* kTextEncoder = "/text_encoders/qwen3vl_4b_fp8_scaled.safetensors";
inline constexpr const char* kDiT = "/diffusion_models/krea2/krea2_turbo_int8_convrot.safetensors";
inline constexpr const char* kVAE = "/vae/qwen_image_vae.safetensors";

// The family's prompt-file rule: UTF-8 text without trailing line breaks.
std::string readPrompt(const std::string& path);

Options parse(const std::vector<std::string>& args);
void render(const Options& options, Krea2Models& models, const H3Render::ProgressCallback& progress);
void run(const std::vector<std::string>& args);

}  // namespace Krea2Render
}  // namespace velmora
