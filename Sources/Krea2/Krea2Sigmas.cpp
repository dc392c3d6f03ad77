/*
 * Supplies the sampler's fixed data and its uses: a time-shifted sigma table thinned to the wanted
 * steps, and the per-channel statistics that rescale a finished latent.
 */
#include "Krea2/Krea2Sampler.hpp"
#include "VelmoraCore/FlowSchedule.hpp"

namespace krea2 {

const std::array<float, 16> Krea2Sampler::latentsMean = {
    -0.7571f, -0.7089f, -0.9113f, 0.1075f, -0.1745f, 0.9653f, -0.1517f, 1.5508f,
    0.4134f,  -0.0715f, 0.5517f,  -0.3632f, -0.1922f, -0.9497f, 0.2503f, -0.2921f};
const std::array<float, 16> Krea2Sampler::latentsStd = {
    2.8184f, 1.4541f, 2.3275f, 2.6558f, 1.2196f, 1.7708f, 2.6052f, 2.0743f,
    3.2687f, 2.1526f, 2.8652f, 1.5579f, 1.6382f, 1.1253f, 2.8251f, 1.9160f};

std::vector<float> Krea2Sampler::sigmas(int64_t steps, float shift) {
  return core::FlowSchedule::pick(core::FlowSchedule::timeShiftTable(shift, 10'000), steps);
}

at::Tensor Krea2Sampler::denormalize(const at::Tensor& x) {
  // Shape [16, 1, 1] broadcasts over height and width; in channel 0 a latent value of 1 becomes
  // 2.8184 - 0.7571 = 2.0613.
  at::Tensor mean = at::tensor(at::ArrayRef<float>(latentsMean.data(), 16)).reshape({-1, 1, 1});
  at::Tensor std = at::tensor(at::ArrayRef<float>(latentsStd.data(), 16)).reshape({-1, 1, 1});
  return x * std + mean;
}

}  // namespace krea2
