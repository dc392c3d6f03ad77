#pragma once
// The uniforms and exponentials the reference framework's GPU generator draws for a seed,
// reproduced on the CPU: one Philox4x32-10 block per element, the call count in the offset.
#include <array>
#include <cstdint>
#include <vector>

namespace core {

namespace Philox {
std::array<uint32_t, 4> block(std::array<uint32_t, 4> counter, std::array<uint32_t, 2> key);
}

class TorchCUDAGenerator {
 public:
  explicit TorchCUDAGenerator(uint64_t seed) : seed_(seed) {}

  // n values in (0, 1], 1 <= n <= 65536; advances the offset by 4. Throws std::invalid_argument
  // outside that range and std::overflow_error when the offset is used up.
  std::vector<float> uniforms(int64_t n);
  // Rate-1 exponential variates of the given uniforms.
  static std::vector<float> exponential(const std::vector<float>& uniforms);

  uint64_t seed() const { return seed_; }
  uint64_t offset() const { return offset_; }

 private:
  uint64_t seed_;
  uint64_t offset_ = 0;
};

}  // namespace core
