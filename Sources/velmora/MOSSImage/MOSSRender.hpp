#pragma once
// The "moss-image" command and worker job: a prompt and a negative prompt through the Qwen3.5
// text encoder, the MOSS Image DiT with guidance and skip-layer guidance, and the small Flux 2
// VAE decoder, to PNGs.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/ImageFamily/FamilyOptions.hpp"

namespace velmora {

class MOSSModels;

namespace MOSSRender {

struct Options : ImageRender::FamilyOptions {
  std::string negative = "worst quality, bad anatomy, watermark, jpeg artifact";
  std::string checkpoint = "base";
  std::string mode = "quality";
  core::Int8Storage storage = core::Int8Storage::int8;
  std::optional<std::string> unetOverride;
  std::optional<std::string> vaeOverride;

  // The override, else the checkpoint's file under diffusion_models/moss/, else directly under
  // diffusion_models/, else the first of the two.
  std::string unet() const;
  std::string vae() const;
};

extern const char* const usage;

inline constexpr const char* kTextEncoder = "/text_encoders/qwen3.5_9b_int8_convrot.safetensors";
inline constexpr const char* kVAE = "/vae/flux2-vae_small.safetensors";

// The per-step noise of the stochastic sampler: its own generator seeded with seed + 1 (the
// largest seed wraps to 0). Row s is the generator's (s + 1)-th draw of batch images' noise,
// whatever order the steps are asked in; later images reuse the rows the first one drew.
class StepNoise {
 public:
  StepNoise(uint64_t seed, int64_t batch, std::vector<int64_t> shape);
  // The noise of `step` for image `item`, float32 of `shape`; each entry is handed out once.
  at::Tensor operator()(int64_t step, int64_t item);
  int64_t rows() const { return static_cast<int64_t>(drawn_.size()); }

 private:
  core::TorchGenerator generator_;
  int64_t batch_;
  std::vector<int64_t> shape_;
  std::vector<std::vector<std::optional<at::Tensor>>> drawn_;
};

Options parse(const std::vector<std::string>& args);
void render(const Options& options, MOSSModels& models, const H3Render::ProgressCallback& progress);
void run(const std::vector<std::string>& args);

}  // namespace MOSSRender
}  // namespace velmora
