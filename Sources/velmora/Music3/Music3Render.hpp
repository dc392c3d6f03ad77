#pragma once
// The `music3` command and worker job: caption and lyrics to a stereo song at 44.1 kHz in
// audio.wav, audio.mp3 and run.json, through the code model, the latent DiT and the decoder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/H3/H3RenderProgress.hpp"

namespace at {
class Tensor;
}

namespace velmora {

class Music3Models;

namespace Music3Render {

struct Options {
  std::string caption;
  std::string lyrics;
  std::string out;
  double duration = 120;
  int64_t steps = 30;
  float cfg = 1.7f;
  int64_t topK = 50;
  uint64_t seed = 0;
  std::optional<core::Int8Storage> storage;
  std::string models;  // the models root unless --models
  std::optional<std::string> condDump;
};

extern const char* const kUsage;
inline const char* kEncoderFile = "/text_encoders/minimax_music3_text_encoder_pruned_int8_convrot.safetensors";
inline const char* kDiTFile = "/diffusion_models/minimax_music3_dit_int8_convrot.safetensors";
inline const char* kDAVFile = "/vae/minimax_music3_dav.safetensors";

// Throws SmokeError with the usage and validation messages.
Options parse(const std::vector<std::string>& args);
// round(duration × 25), ties to even, clamped to 1...9000.
int64_t maxFrames(double duration);
// "  frame n/limit (r frames/s)", r being `frames` (made since the last line) per second.
std::string frameLine(int64_t n, int64_t limit, int64_t frames, double seconds);
void render(const Options& options, Music3Models& models,
            const H3Render::ProgressCallback& progress = [](const H3Render::Progress&) {});
// waveform [channels, samples] as 32-bit float WAV.
void writeWAV(const at::Tensor& waveform, int64_t rate, const std::string& path);
// True when dir/audio.mp3 was made and ffprobe finds `seconds` of audio in it; else no audio.mp3
// stays. Never fails (a cancel while ffmpeg runs is Cancelled).
bool encodeMP3(const std::string& dir, double seconds);
void run(const std::vector<std::string>& args);

}  // namespace Music3Render
}  // namespace velmora
