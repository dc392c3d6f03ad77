#pragma once
// The `pan2` command and worker job: a prompt, and optionally a first-frame image, to a 24 fps
// H.264 clip. Each model is loaded when its stage starts and dropped before the next loads:
// text encoder, VAE encoder (with a first frame), transformer, VAE decoder streaming frames
// into an ffmpeg child.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/H3/H3RenderProgress.hpp"

namespace at {
class Tensor;
}

namespace velmora::PAN2Render {

inline const char* kDiTFile = "diffusion_models/pan2/pan2_int8_convrot.safetensors";
inline const char* kTextEncoderFile = "text_encoders/qwen3.5_9b_int8_convrot.safetensors";
inline const char* kVAEFile = "vae/pan2_wan2.2_vae.safetensors";
inline constexpr double kFps = 24;

enum class VAEDType { bfloat16, float32 };

struct Options {
  std::string prompt;
  std::string out;
  std::optional<std::string> negative;
  int64_t width = 1248;
  int64_t height = 704;
  int64_t frames = 241;
  int64_t steps = 50;
  float cfg = 2.5f;
  float shift = 9;
  uint64_t seed = 123;
  std::string unet, clip, vae;  // under the models root
  std::optional<std::string> image;
  core::Int8Storage storage = core::Int8Storage::int8;
  VAEDType vaeDType = VAEDType::bfloat16;
  int64_t crf = 19;
  bool saveLatents = false;
  // The files the prompts came from, so that no output replaces them.
  std::optional<std::string> promptFile, negativeFile;

  Options();
};

extern const char* const kUsage;

// Throws SmokeError with the usage and validation messages, or the prompt file reader's error.
Options parse(const std::vector<std::string>& args);
// `out` itself, or its render.mp4 when `out` is a folder.
std::string outputPath(const std::string& out);
// The image scaled to cover width x height (Lanczos), centre-cropped, as [height, width, 3] in [-1, 1].
at::Tensor firstFrame(const std::string& path, int64_t width, int64_t height);
// Writes the video (and with saveLatents the latents beside it). The text encoder's width is
// checked against the DiT's before any model loads; latents or frames that are not finite fail
// the render; the video is encoded through the video writer, so a failed or cancelled render
// leaves whatever stood at the output path as it was.
void render(const Options& options,
            const H3Render::ProgressCallback& progress = [](const H3Render::Progress&) {});
void run(const std::vector<std::string>& args);

}  // namespace velmora::PAN2Render
