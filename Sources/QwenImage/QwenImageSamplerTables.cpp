// The fixed tables of Qwen-Image sampling and the latent normalisation built on them.
#include "QwenImage/QwenImageSampler.hpp"

namespace qwenimage {

// Nine values falling from 1 to 0 make eight intervals. The order matters, since the list goes to
// the sampling loop as it stands.
const std::vector<float> QwenImageSampler::turboSigmas{1.0f,     0.978453f, 0.95418f,  0.926626f, 0.89508f,
                                                       0.845148f, 0.704534f, 0.414568f, 0.0f};

// Entry i belongs to latent channel i, here and in latentsStd, so the two tables must keep the
// same order and length.
const std::array<float, 64> QwenImageSampler::latentsMean{
    0.5126f,  0.7721f,  -0.0631f, 1.3506f,  -0.7855f, -2.1025f, -0.3458f, 1.3722f,  1.8873f,  -1.7177f,
    -0.651f,  0.2732f,  0.7562f,  -0.6163f, -1.0277f, 3.8363f,  2.021f,   0.0472f,  0.932f,   2.0087f,
    2.4954f,  -0.1391f, -1.4249f, 1.8464f,  -0.5236f, 1.2826f,  3.7046f,  -1.3035f, 2.7286f,  -1.4518f,
    -1.9036f, -1.9955f, -0.0342f, -1.0265f, -0.7636f, 3.0555f,  0.0746f,  -3.0751f, -0.1076f, 1.7376f,
    -1.0914f, -1.9435f, -0.2784f, -1.368f,  0.4809f,  -0.4433f, 0.3764f,  0.5729f,  -2.0595f, 1.096f,
    -1.326f,  -2.0211f, -5.0179f, 0.5275f,  4.0162f,  1.8505f,  0.3026f,  1.9373f,  1.4937f,  0.2632f,
    0.5547f,  -1.7121f, -0.1562f, 0.0304f};

const std::array<float, 64> QwenImageSampler::latentsStd{
    3.2001f, 3.2936f, 3.4321f, 3.0091f, 3.1061f, 4.0379f, 4.0705f, 3.791f,  3.0785f, 3.65f,
    3.9308f, 3.0904f, 2.8778f, 3.7675f, 3.732f,  5.0756f, 3.2864f, 4.0397f, 3.1317f, 4.0443f,
    2.9249f, 3.9454f, 3.0988f, 4.2489f, 3.4896f, 3.8513f, 3.9323f, 3.4719f, 3.7498f, 4.283f,
    3.5694f, 4.2467f, 3.9037f, 3.2947f, 5.077f,  3.5075f, 3.27f,   3.4767f, 2.8063f, 5.1125f,
    3.5327f, 4.7833f, 3.1286f, 4.1819f, 3.8527f, 3.8312f, 3.5605f, 4.3875f, 3.9624f, 4.0168f,
    3.5643f, 4.055f,  5.5614f, 4.2963f, 4.408f,  3.4959f, 3.8747f, 3.7608f, 3.5735f, 3.149f,
    3.7662f, 3.6746f, 3.4563f, 3.8161f};

namespace {

// The shape [64, 1, 1] broadcasts one value over each channel's height and width. The const_cast
// only satisfies from_blob, and the clone gives the result its own memory, so later writes cannot
// reach the constant table.
at::Tensor column(const std::array<float, 64>& values) {
  return at::from_blob(const_cast<float*>(values.data()), {64, 1, 1}, at::kFloat).clone();
}

}  // namespace

// The comparison is exact and case-sensitive: "Turbo" or an empty word gives nullopt, leaving the
// caller to decide what to do.
std::optional<QwenImageSampler::Mode> QwenImageSampler::mode(const std::string& word) {
  if (word == "turbo") return Mode::turbo;
  if (word == "base") return Mode::base;
  return std::nullopt;
}

const char* QwenImageSampler::modeName(Mode mode) { return mode == Mode::turbo ? "turbo" : "base"; }

// In channel 0 a value of 3.7127 becomes (3.7127 - 0.5126) / 3.2001 = 1. The conversion to float32
// comes first, so half-precision input is not normalised in half precision.
at::Tensor QwenImageSampler::latentIn(const at::Tensor& x) {
  return (x.to(at::kFloat) - column(latentsMean)) / column(latentsStd);
}

// Scales before adding the mean, the reverse order of latentIn: 1 in channel 0 gives 1 * 3.2001 +
// 0.5126 = 3.7127.
at::Tensor QwenImageSampler::latentOut(const at::Tensor& x) {
  return x.to(at::kFloat) * column(latentsStd) + column(latentsMean);
}

}  // namespace qwenimage
