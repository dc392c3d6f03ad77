/*
 * Generates 32-bit words from a state of 624, refilled in bulk by twist, and shapes them into
 * normal noise. randn draws uniforms first and transforms them in blocks of 16, so the order of
 * draws determines the result.
 */
#include "VelmoraCore/TorchGenerator.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace core {

namespace {
constexpr int kN = 624;
constexpr int kM = 397;

float uniform24(uint32_t word) {
  // 24 bits fit a float exactly, giving values from 0 up to but not including 1.
  return static_cast<float>(word & 0xFFFFFFu) * (1.0f / 16777216.0f);
}
}  // namespace

TorchGenerator::TorchGenerator(uint64_t seed) {
  state_[0] = static_cast<uint32_t>(seed);
  for (int i = 1; i < kN; ++i) {
    uint32_t prev = state_[i - 1];
    state_[i] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<uint32_t>(i);
  }
  // Marks the state as used up, so the first random() call twists before reading.
  index_ = kN;
}

void TorchGenerator::twist() {
  // Works in place and in order: from i = 227 on, the word kM ahead wraps round to one already
  // renewed.
  for (int i = 0; i < kN; ++i) {
    uint32_t y = (state_[i] & 0x80000000u) | (state_[(i + 1) % kN] & 0x7FFFFFFFu);
    state_[i] = state_[(i + kM) % kN] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
  }
  index_ = 0;
}

uint32_t TorchGenerator::random() {
  if (index_ >= kN) twist();
  uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

void TorchGenerator::fill16(float* x) {
  for (int j = 0; j < 8; ++j) {
    // Moves the range to above 0 and up to 1, so the logarithm never sees 0.
    float u1 = 1.0f - x[j];
    float u2 = x[j + 8];
    float radius = std::sqrt(-2.0f * std::log(u1));
    float theta = static_cast<float>(6.283185307179586 * static_cast<double>(u2));
    x[j] = radius * std::cos(theta);
    x[j + 8] = radius * std::sin(theta);
  }
}

std::vector<float> TorchGenerator::randn(int64_t n) {
  if (n < 16)
    throw std::invalid_argument("TorchGenerator.randn needs at least 16 values, got " +
                                std::to_string(n));
  std::vector<float> out(static_cast<size_t>(n));
  for (auto& v : out) v = uniform24(random());
  for (int64_t b = 0; b + 16 <= n; b += 16) fill16(out.data() + b);
  // Redraws the whole last block: for n = 20, values 4 to 19 are replaced, including 12 already
  // transformed.
  if (n % 16 != 0) {
    float* tail = out.data() + (n - 16);
    for (int k = 0; k < 16; ++k) tail[k] = uniform24(random());
    fill16(tail);
  }
  return out;
}

}  // namespace core
