#pragma once
// The "ideogram4" command and worker job: an Ideogram JSON caption to PNGs, through the Qwen3-VL
// text encoder, two guided DiTs and the Flux 2 VAE decoder.
#include <string>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/ImageFamily/FamilyOptions.hpp"

namespace velmora {

class Ideogram4Models;

namespace Ideogram4Render {

struct Options : ImageRender::FamilyOptions {
  std::string mode = "default";
  core::Int8Storage storage = core::Int8Storage::int8;
};

extern const char* const usage;

// Model files under the models root.
inline constexpr const char* kTextEncoder = "/text_encoders/qwen3vl_8b_int8_convrot.safetensors";
inline constexpr const char* kCondDiT = "/diffusion_models/ideogram/ideogram4_int8_convrot.safetensors";
inline constexpr const char* kUncondDiT =
    "/diffusion_models/ideogram/ideogram4_unconditional_int8_convrot.safetensors";
inline constexpr const char* kVAE = "/vae/flux2-vae.safetensors";

Options parse(const std::vector<std::string>& args);
void render(const Options& options, Ideogram4Models& models, const H3Render::ProgressCallback& progress);
void run(const std::vector<std::string>& args);

}  // namespace Ideogram4Render
}  // namespace velmora
