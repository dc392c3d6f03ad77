#pragma once
// The "zimage" command and worker job: a text prompt to PNGs with Z-Image Turbo, through its
// Qwen3 text encoder, 8 unguided steps of its DiT and the Flux 1 VAE.
#include <ATen/core/ScalarType.h>

#include <string>
#include <vector>

#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/ImageFamily/FamilyOptions.hpp"

namespace velmora {

class ZImageModels;

namespace ZImageRender {

struct Options : ImageRender::FamilyOptions {
  at::ScalarType vaeDtype = at::kBFloat16;
};

extern const char* const usage;

// Model files under the models root.
inline constexpr const char* kTextEncoder = "/text_encoders/qwen_3_4b.safetensors";
inline constexpr const char* kDiT = "/diffusion_models/zit/z_image_turbo_bf16.safetensors";
inline constexpr const char* kVAE = "/vae/ae.safetensors";

// The prompt file's text without its trailing line breaks; throws the file error.
std::string readPrompt(const std::string& path);

Options parse(const std::vector<std::string>& args);
void render(const Options& options, ZImageModels& models, const H3Render::ProgressCallback& progress);
void run(const std::vector<std::string>& args);

}  // namespace ZImageRender
}  // namespace velmora
