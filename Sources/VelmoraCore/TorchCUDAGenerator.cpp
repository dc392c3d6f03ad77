/*
 * Computes each random value from the seed, the call number and the element's index alone.
 * TorchCUDAGenerator keeps only the seed and an offset between calls, and passes them to
 * Philox::block as key and counter; exponential then transforms finished uniforms without touching
 * that state.
 */
#include "VelmoraCore/TorchCUDAGenerator.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace core {

// Each round multiplies two counter words to 64 bits, then mixes the high halves with the other
// words and the key. The key changes after every round.
std::array<uint32_t, 4> Philox::block(std::array<uint32_t, 4> c, std::array<uint32_t, 2> k) {
  constexpr uint64_t kM0 = 0xD2511F53u, kM1 = 0xCD9E8D57u;
  constexpr uint32_t kW0 = 0x9E3779B9u, kW1 = 0xBB67AE85u;
  for (int round = 0; round < 10; ++round) {
    uint64_t p0 = kM0 * c[0];
    uint64_t p1 = kM1 * c[2];
    c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k[0], static_cast<uint32_t>(p1),
         static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k[1], static_cast<uint32_t>(p0)};
    k[0] += kW0;
    k[1] += kW1;
  }
  return c;
}

std::vector<float> TorchCUDAGenerator::uniforms(int64_t n) {
  if (n < 1 || n > 65536)
    throw std::invalid_argument("TorchCUDAGenerator.uniforms needs 1 to 65536 values, got " +
                                std::to_string(n));
  if (offset_ > std::numeric_limits<uint64_t>::max() - 4)
    throw std::overflow_error("TorchCUDAGenerator offset is used up");
  // Offsets 0, 4 and 8 give calls 0, 1 and 2.
  uint64_t call = offset_ / 4;
  offset_ += 4;
  std::array<uint32_t, 2> key{static_cast<uint32_t>(seed_), static_cast<uint32_t>(seed_ >> 32)};
  std::vector<float> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    uint64_t index = static_cast<uint64_t>(i);
    auto word = Philox::block({static_cast<uint32_t>(call), static_cast<uint32_t>(call >> 32),
                               static_cast<uint32_t>(index), static_cast<uint32_t>(index >> 32)},
                              key)[0];
    // Word 0 yields 2^-33, never zero, so its logarithm stays finite; the largest words round up
    // to exactly 1.
    float scaled = static_cast<float>(word) * 2.3283064365386963e-10f;  // 2^-32
    out[static_cast<size_t>(i)] = scaled + 1.1641532182693481e-10f;     // 2^-33
  }
  return out;
}

std::vector<float> TorchCUDAGenerator::exponential(const std::vector<float>& uniforms) {
  std::vector<float> out(uniforms.size());
  for (size_t i = 0; i < uniforms.size(); ++i) {
    float u = uniforms[i];
    // A uniform of 1 would give zero; this floor, 2^-24, keeps the result positive.
    out[i] = u >= 0.99999994f ? 5.9604645e-8f : -std::log(u);
  }
  return out;
}

}  // namespace core
