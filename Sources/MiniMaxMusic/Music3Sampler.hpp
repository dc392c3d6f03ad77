#pragma once
// What the Music 3 render samples latents with: the sigma schedule, the seeded noise, the Euler
// loop and the guided denoiser.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace music3 {

class Music3DiT;

namespace Music3Sampler {

using Denoiser = std::function<at::Tensor(const at::Tensor& latents, float sigma, int64_t step)>;
using StepCallback = std::function<void(int64_t step, const at::Tensor& latents)>;

// The most steps a render takes.
constexpr int64_t kMaxSteps = 200;

std::vector<float> sigmas(int64_t steps);
// float32 [128, length], the reference CPU generator's normals for that seed.
at::Tensor noise(uint64_t seed, int64_t length);
at::Tensor euler(const at::Tensor& noise, const std::vector<float>& sigmas, const Denoiser& denoised,
                 const StepCallback& step = nullptr);
at::Tensor guided(const Music3DiT& dit, const at::Tensor& x, float sigma, const at::Tensor& condition, float cfg);

}  // namespace Music3Sampler
}  // namespace music3
