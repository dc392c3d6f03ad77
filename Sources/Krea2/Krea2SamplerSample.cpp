#include "Krea2/Krea2Sampler.hpp"
#include "Krea2/Krea2Transformer.hpp"

namespace krea2 {

at::Tensor Krea2Sampler::sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                                const at::Tensor& context, const OnStep& onStep) const {
  auto call = [&](const at::Tensor& x, float sigma) { return model(x, sigma, context, nullptr); };
  return denormalize(euler(noise, sigmas, call, onStep));
}

}  // namespace krea2
