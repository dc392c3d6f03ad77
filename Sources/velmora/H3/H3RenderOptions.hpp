#pragma once
// The options of an H3 video render, one field per option of `velmora h3` (and of an H3 video
// worker job, which carries the same list without the command word), with its default. Built
// only by H3Render::parse; read by the render and its stages.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "H3/H3References.hpp"
#include "VelmoraCore/Int8Storage.hpp"

namespace velmora::H3Render {

// A file with a weight, written file[:strength].
struct WeightedFile {
  std::string path;
  float strength = 1;
};

// A LoRA value: split at the last ":" only when a number follows it; else the whole value is the
// path, at strength 1.
WeightedFile loraFile(const std::string& value);

// A picture pinned at a frame, written picture@frame (a negative keyframe index counts from
// the end).
struct PictureAt {
  std::string path;
  int64_t frame = 0;
};

struct RefineWindowOption {
  double seconds = 0, overlap = 0;
};
struct WindowOption {
  double seconds = 0, overlap = 0, anchor = 0;
};
struct WindowRampOption {
  double video = 0, audio = 0;
};
struct WindowLateOption {
  int64_t overlapOff = 0, anchorOff = 0;  // 1-based steps; 0 is never
};

struct Options {
  // Prompt, size and schedule.
  std::string prompt;
  std::string promptFile;  // the file --prompt-file read, which the render must not write
  std::vector<std::string> refs;
  std::vector<std::string> refAudio;
  int64_t width = 0;
  int64_t height = 0;
  int64_t length = 0;
  int64_t steps = 30;
  uint64_t seed = 0;
  float shiftVideo = 10.0f;
  float shiftAudio = 3.0f;
  std::string scheduler = "bong_tangent";
  std::optional<std::vector<float>> sigmasOverride;
  std::string sampler = "euler";

  // Adapter, storage, attention and memory.
  std::optional<WeightedFile> adapter;
  bool dwd = false;
  std::string refineMode = "adapter";
  h3::H3References::Sizing refImageSize = h3::H3References::Sizing::match;
  core::Int8Storage storage = core::Int8Storage::resident;
  std::string attention = "vsa";
  std::string denseAttention = "int8";
  bool promptCache = true;
  std::optional<double> memoryGB;
  float firstBlockCache = 0;
  double vsaKeep = 10.0;
  double vsaStart = 0.2;
  std::string out;

  // Refine pass and outputs.
  bool refine = false;
  int64_t refineWidth = 0;
  int64_t refineHeight = 0;
  std::vector<float> refineSigmas{0.8583f, 0.5333f, 0.0f};
  double fps = 24.0;
  std::optional<std::string> latentsDir;
  std::optional<std::string> interpolateFrom;
  std::optional<uint64_t> refineSeed;
  std::string upscaler;  // under the models root unless given
  std::optional<std::string> baseLatents;

  // Guides, image to video, pose control and lipsync.
  std::optional<std::string> firstFrame;
  int64_t guideFrames = 1;
  bool guideAudio = false;
  std::optional<std::string> i2vFirst;
  std::optional<std::string> i2vLast;
  std::vector<PictureAt> keyframeImages;
  std::vector<PictureAt> poseImages;
  std::optional<std::string> control;
  std::optional<std::vector<float>> poseWeights;
  float poseStrength = 1.0f;
  std::optional<std::string> lipsync;
  double lipsyncStart = 0;
  std::optional<double> lipsyncDuration;
  std::string lipsyncAudio = "original";
  std::optional<std::string> refineLastFrame;

  // Windows.
  std::optional<RefineWindowOption> refineWindow;
  std::optional<WindowOption> window;
  std::optional<WindowRampOption> windowRamp;
  std::optional<WindowLateOption> windowLate;
  bool keepRaw = true;

  // Developer diagnostics, previews, LoRAs and PDD.
  std::optional<std::string> captureSteps;
  std::optional<std::string> previewDir;
  std::string previewWeights;  // under the models root unless given
  std::optional<std::string> teacher;
  std::optional<std::string> compare;
  std::optional<std::string> svdPlan;
  std::vector<WeightedFile> loras;
  std::optional<std::string> pdd;
  std::optional<int64_t> pddNfe;
  float pddLoraStrength = 1.0f;
  float pddHeadStrength = 1.0f;
  bool pddRefine = false;
  std::string pddCheck = "error";
  std::set<std::string> given;  // every option name that appeared
  std::optional<std::string> sweep;
  std::vector<int64_t> sweepSteps{0, 3, 6, 8};
  std::string models;  // the models root

  // The defaults under the models root of Paths::models().
  Options();
  // The same under another models root (tests).
  explicit Options(std::string modelsRoot);

  // The model files: the option's value, else the default under `models`, computed at the
  // first read and kept, so that every read returns the same path.
  const std::string& unet() const;
  const std::string& clip() const;
  const std::string& vae() const;
  const std::string& audioVAE() const;
  void setUnet(std::string path) { unet_ = std::move(path); }
  void setClip(std::string path) { clip_ = std::move(path); }
  void setVAE(std::string path) { vae_ = std::move(path); }
  void setAudioVAE(std::string path) { audioVAE_ = std::move(path); }

 private:
  mutable std::optional<std::string> unet_, clip_, vae_, audioVAE_;
};

// The default model files, relative to the models root.
inline const char* kUnetFile = "/diffusion_models/h3/corvane_00001-int8-convrot.safetensors";
inline const char* kVAEFile = "/vae/minimax_h3_video_vae_fp16.safetensors";
inline const char* kAudioVAEFile = "/vae/minimax_h3_audio_vae_fp32.safetensors";
inline const char* kUpscalerFile = "/latent_upscale_models/h3_upscaler_lms_v0.1.safetensors";
inline const char* kPreviewWeightsFile = "/vae_approx/taeh3.safetensors";

// The usage text of `velmora h3`, 28 lines without a final line feed.
extern const char* const kUsage;

// The option list (without a command word) as options, or a SmokeError with the refusal; a
// missing value, an unknown option and a missing required option carry the usage text. Reads
// no file but --prompt-file's.
Options parse(const std::vector<std::string>& args);

}  // namespace velmora::H3Render
