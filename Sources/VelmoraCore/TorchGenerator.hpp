#pragma once
// Noise equal to the reference framework's CPU generator for the same seed: MT19937 with its
// seeding, 24-bit float uniforms and the blockwise Box-Muller transform.
#include <array>
#include <cstdint>
#include <vector>

namespace core {

class TorchGenerator {
 public:
  // Only the low 32 bits of the seed take part.
  explicit TorchGenerator(uint64_t seed);

  // Next tempered 32-bit output.
  uint32_t random();
  // n standard-normal values; consumes n outputs, or n + 16 when n is not a multiple of 16.
  // Throws std::invalid_argument for n < 16.
  std::vector<float> randn(int64_t n);

 private:
  void twist();
  static void fill16(float* x);

  std::array<uint32_t, 624> state_{};
  int index_ = 624;
};

}  // namespace core
