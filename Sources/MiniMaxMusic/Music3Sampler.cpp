/*
 * Turns seeded noise into latents by walking down a list of noise levels. euler scales the noise
 * by the first level, then asks its callback for a clean estimate at each level and steps along
 * the slope it implies. guided computes such an estimate from one or two model passes.
 */
#include "MiniMaxMusic/Music3Sampler.hpp"

#include "MiniMaxMusic/Music3DiT.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FlowSchedule.hpp"
#include "VelmoraCore/TorchGenerator.hpp"

namespace music3::Music3Sampler {

// Shift 1 leaves the flow time as it is: table entry j is (j + 1) / 1000.
std::vector<float> sigmas(int64_t steps) {
  return core::FlowSchedule::pick(core::FlowSchedule::shiftTable(1.0f, 1000), steps);
}

at::Tensor noise(uint64_t seed, int64_t length) {
  core::TorchGenerator generator(seed);
  std::vector<float> values = generator.randn(Music3DiT::latentChannels * length);
  return at::tensor(values, at::kFloat).view({Music3DiT::latentChannels, length});
}

at::Tensor euler(const at::Tensor& noise, const std::vector<float>& sigmas, const Denoiser& denoised,
                 const StepCallback& step) {
  at::Tensor x = noise * sigmas.front();
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    const int64_t index = static_cast<int64_t>(i);
    at::Tensor d0 = denoised(x, sigmas[i], index);
    // From x 1.0, d0 0.2 and sigma 0.8 to 0.4, the slope is 1.0 and x becomes 0.6. Each sigma but
    // the last divides, so it must be nonzero.
    x = x + ((x - d0) / sigmas[i]) * (sigmas[i + 1] - sigmas[i]);
    core::eval(x);
    if (step) step(index, x);
  }
  return x;
}

at::Tensor guided(const Music3DiT& dit, const at::Tensor& x, float sigma, const at::Tensor& condition, float cfg) {
  at::Tensor xh = x.to(at::kHalf);
  const float t = 1.0f - sigma;
  at::Tensor dc = x - dit(xh, t, condition).to(at::kFloat) * sigma;
  // At cfg 1 the blend equals dc, so the unconditioned pass is skipped.
  if (cfg == 1.0f) return dc;
  at::Tensor du = x - dit(xh, t, std::nullopt).to(at::kFloat) * sigma;
  return du + (dc - du) * cfg;
}

}  // namespace music3::Music3Sampler
