#pragma once
// The render every image family shares, from the output folder to run.json: the three stages
// with their reports and log lines, one noise draw for the batch, the step callback across the
// batch, one PNG per image and the record. Members plug in through the hooks of `Member`.
#include <ATen/ATen.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VelmoraCore/UnitProgress.hpp"
#include "velmora/ImageFamily/FamilyOptions.hpp"
#include "velmora/Worker/FamilyCache.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/Program/ProgressLine.hpp"

namespace velmora::ImageRender {

// Wall-clock seconds since construction.
class Timer {
 public:
  Timer() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Called by a member's sampler once per finished step, with the step's 0-based index.
using StepDone = std::function<void(int64_t index)>;

struct Member {
  // Family values of the options.
  std::string word;  // the command word: "model" in the record, the final line's prefix
  std::string out;
  int64_t width = 0, height = 0;
  uint64_t seed = 0;
  int64_t batch = 1;
  // The noise: `channels` at 1 / `downscale` of the image size.
  int64_t channels = 0;
  int64_t downscale = 16;
  std::string encoderPath;
  // Read off the files' headers before any model loads, when the files exist: the width of the
  // states the encoder at `encoderPath` writes and the width each DiT of `ditPaths` reads (each
  // nothing when its file does not say).
  std::vector<std::string> ditPaths;
  std::function<std::optional<int64_t>(const std::string& path)> encoderWidth, ditTextWidth;
  // The cache's room rule for the text encoder at `encoderPath`.
  std::function<void(const std::string& encoderPath)> makeRoom;

  // Before stage "text encoder" (the edit images of Qwen-Image); optional.
  std::function<void()> beforeTextEncoder;
  // Stage "text encoder": open, build, tokenize, encode and evaluate the context, print the
  // member's line with the stage timer's seconds, release the encoder.
  std::function<void(const Timer& stage)> encode;
  // After the text encoder is released, before stage "DiT" (Qwen-Image's VAE encode); optional.
  std::function<void()> afterTextEncoder;
  // Stage "DiT": get the DiT from the cache, build the sampler, return the sigma list.
  std::function<std::vector<float>()> loadDiT;
  // One image from its noise [C, h, w] with the sigma list.
  std::function<at::Tensor(const at::Tensor& noise, const std::vector<float>& sigmas,
                           const StepDone& onStep)>
      sample;
  // Stage "decode": get the decoder from the cache; then one image per latent, each reporting
  // its `decodeUnits` blocks as they are done.
  std::function<void()> loadDecoder;
  std::function<at::Tensor(const at::Tensor& latent, const core::UnitProgress& progress)> decode;
  int64_t decodeUnits = 1;
  // Writes one decoded image; an 8-bit RGB PNG when unset.
  std::function<void(const at::Tensor& image, const std::string& path)> writeImage;
  // The member's record keys beside the family's.
  nlohmann::json record = nlohmann::json::object();
};

// A member with the family fields of `o` and the cache's room rule for the text encoder at
// `encoderPath`; the render then sets the stage hooks.
template <typename Models>
Member member(std::string word, const FamilyOptions& o, Models& models, int64_t channels, int64_t downscale,
              std::string encoderPath) {
  Member m;
  m.word = std::move(word);
  m.out = o.out;
  m.width = o.width;
  m.height = o.height;
  m.seed = o.seed;
  m.batch = o.batch;
  m.channels = channels;
  m.downscale = downscale;
  m.encoderPath = std::move(encoderPath);
  m.makeRoom = [&models](const std::string& path) { models.makeRoom(path); };
  return m;
}

// A sampler's step callback that reports each finished step's index.
inline auto stepIndex(const StepDone& onStep) {
  return [&onStep](const auto& step) { onStep(step.index); };
}

// Stage "decode" through the cache's decoder: `load` returns it when the stage starts, and every
// latent decodes with its `decode`, which reports the decoder's `decodeUnits`.
template <typename Load>
void decodeWith(Member& m, Load load) {
  using VAE = std::remove_cvref_t<decltype(load())>;
  auto vae = std::make_shared<const VAE*>(nullptr);
  m.loadDecoder = [vae, load] { *vae = &load(); };
  m.decode = [vae](const at::Tensor& latent, const core::UnitProgress& progress) {
    return (*vae)->decode(latent, progress);
  };
  m.decodeUnits = VAE::decodeUnits;
}

// Throws SmokeError "the text encoder <encoder> writes states <written> wide; the DiT <dit>
// reads <read>" when the widths differ.
void checkTextWidth(const std::string& encoder, int64_t written, const std::string& dit, int64_t read);

// The 16-step sequence. `cache` supplies `keep` and the DiT slot's release. A latent or image
// that is not finite fails the render ("non-finite values after DiT" / "after decode") before
// any PNG or run.json is written.
void render(const Member& member, FamilyCache& cache, const std::function<void()>& dropDiT,
            const H3Render::ProgressCallback& progress);

// The line that names the images image_<n>.png of an earlier render that a render of `batch`
// images into `out` leaves beside its own ("out holds image_3.png, image_4.png of an earlier
// render"); nothing when there are none.
std::optional<std::string> earlierImages(const std::string& out, int64_t batch);

// The batch's noise: batch x C x h x w normals from one generator call, [batch, C, h, w].
at::Tensor noise(uint64_t seed, int64_t batch, int64_t channels, int64_t h, int64_t w);

// The step line "  step k/total s.ss" with " (image i/B)" for batches of two or more.
std::string stepLine(int64_t image, int64_t index, int64_t steps, int64_t batch, double seconds);

// The command-line entry's ending: the cache released, then "peak %.1f GB".
void printPeak();

// The command-line entry: one render into a fresh cache, released before the peak line.
template <typename Models, typename Options>
void runCommand(const Options& options,
                void (*render)(const Options&, Models&, const H3Render::ProgressCallback&)) {
  {
    Models models;
    render(options, models, commandLineProgress());
  }
  printPeak();
}

// A render's output file path: the folder, "/", the name.
inline std::string outputPath(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

}  // namespace velmora::ImageRender
