/*
 * Integrates the model's predicted velocity from noise down to sigma 0. sample gets its levels
 * from schedule, builds the rotary table once, and makes one or two model passes per step.
 */
#include "PAN2/PAN2Sampler.hpp"

#include <stdexcept>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"

namespace pan2 {

PAN2Sampler::Schedule PAN2Sampler::schedule(int64_t steps, float shift) {
  if (steps < 0) throw std::invalid_argument("the step count is negative");
  Schedule s;
  for (int64_t j = 0; j < steps; ++j) {
    const float b = static_cast<float>(1.0 - static_cast<double>(j) / static_cast<double>(steps));
    // With 4 steps and shift 3 the sigmas are 1, 0.9, 0.75, 0.5 and the final 0. That extra entry
    // lets sample read i + 1 on its last step.
    const float sigma = (shift * b) / (((shift - 1.0f) * b) + 1.0f);
    s.sigmas.push_back(sigma);
    s.timesteps.push_back(sigma * 1000.0f);
  }
  s.sigmas.push_back(0.0f);
  return s;
}

at::Tensor PAN2Sampler::sample(const PAN2Transformer& model, const Inputs& in, const StepCallback& onStep) {
  const Schedule s = schedule(in.steps, in.shift);
  at::Tensor x = in.noise.to(at::kFloat);
  const int64_t T = x.size(1), H = x.size(2), W = x.size(3);
  const PAN2Transformer::Rope rope = model.rope(T, H / 2, W / 2);
  const at::Tensor cond = in.condition.to(at::kBFloat16);
  const bool guided = in.cfg > 1 && in.negative.has_value();
  for (int64_t i = 0; i < in.steps; ++i) {
    core::Cancellation::check();
    const at::Tensor input = at::cat({x.to(at::kBFloat16), cond}, 0);
    const at::Tensor pos = model(input, s.timesteps[i], in.positive, rope).to(at::kBFloat16);
    at::Tensor v = pos;
    if (guided) {
      const at::Tensor neg = model(input, s.timesteps[i], *in.negative, rope).to(at::kBFloat16);
      v = neg + (pos - neg) * in.cfg;
      if (in.conditionFrames > 0) {
        // The leading condition frames keep the positive prediction without guidance. v is a new
        // tensor here, so pos is not overwritten.
        const int64_t n = std::min(in.conditionFrames, T);
        v.narrow(1, 0, n).copy_(pos.narrow(1, 0, n));
      }
    }
    v = v.to(at::kFloat);
    core::eval(v);
    if (onStep) onStep(i, x, v);
    // Sigmas fall, so the factor is negative and x moves against v.
    x = x + (s.sigmas[i + 1] - s.sigmas[i]) * v;
    core::eval(x);
  }
  return x;
}

}  // namespace pan2
