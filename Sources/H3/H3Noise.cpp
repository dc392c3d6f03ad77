/*
 * Draws seeded float32 starting noise and packs reference latents into rows, blended with noise
 * when aug is below 1. The starting video and audio share one generator, video first, so the
 * video's element count shifts the audio's noise. References each start a new generator instead.
 */
#include "H3/H3Noise.hpp"

#include <functional>

#include "H3/H3Pack.hpp"
#include "VelmoraCore/TorchGenerator.hpp"

namespace h3 {
namespace {

at::Tensor draw(core::TorchGenerator& gen, at::IntArrayRef shape) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  // An empty shape draws nothing, so the stream goes on as if it were absent.
  if (count == 0) return at::empty(shape, at::kFloat);
  std::vector<float> values = gen.randn(count);
  // from_blob only borrows the vector's memory, so the clone must be made before values goes out
  // of scope.
  return at::from_blob(values.data(), shape, at::kFloat).clone();
}

std::optional<at::Tensor> mixedRows(const std::vector<at::Tensor>& references, uint64_t seed, double aug,
                                    const std::function<at::Tensor(const at::Tensor&)>& pack) {
  if (references.empty()) return std::nullopt;
  std::vector<at::Tensor> rows;
  for (const at::Tensor& ref : references) {
    at::Tensor r = pack(ref.to(at::kFloat));
    if (aug < 1) {
      // Restarting from the seed makes a reference's noise independent of its place in the list.
      // With aug 0.9 the row is 0.9 of the reference plus 0.1 of noise.
      core::TorchGenerator gen(seed);
      const at::Tensor noise = draw(gen, r.sizes());
      r = static_cast<float>(aug) * r + static_cast<float>(1.0 - aug) * noise;
    }
    rows.push_back(r);
  }
  return at::cat(rows, 0);
}

}  // namespace

std::pair<at::Tensor, at::Tensor> H3Noise::initial(uint64_t seed, const std::vector<int64_t>& videoShape,
                                                   const std::vector<int64_t>& audioShape) {
  core::TorchGenerator gen(seed);
  at::Tensor video = draw(gen, videoShape);
  at::Tensor audio = draw(gen, audioShape);
  return {video, audio};
}

std::optional<at::Tensor> H3Noise::refVideoRows(const std::vector<at::Tensor>& references, uint64_t seed,
                                                double aug) {
  return mixedRows(references, seed, aug, [](const at::Tensor& x) { return H3Pack::patchify(x); });
}

std::optional<at::Tensor> H3Noise::refAudioRows(const std::vector<at::Tensor>& references, uint64_t seed,
                                                double aug) {
  // The next seed keeps audio references off the noise stream the video references use.
  return mixedRows(references, seed + 1, aug, [](const at::Tensor& x) { return H3Pack::packAudio(x); });
}

}  // namespace h3
