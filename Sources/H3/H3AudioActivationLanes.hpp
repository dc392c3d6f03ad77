#pragma once
// The audio decoder's anti-aliased snake activation on 16 AVX-512 lanes or 8 AVX2 lanes, for a piece of one
// channel's row: the 2x upsampling as its even and odd phases, the snake with a vector sine,
// and the 2x downsampling, each read straight from the row with its edges repeated. Its sines
// differ from libm's by a few units in the last place, so it agrees with the portable loop to
// the bound its test states, not to the bit.
#include <cstdint>

namespace h3::audiolanes {

struct Filters {
  float odd[6], even[6];  // the upsampling filter's odd and even taps, times 2
  float down[12];         // the downsampling filter
};

// Floats of scratch a piece of n outputs needs.
constexpr int64_t scratchFloats(int64_t n) { return 3 * (n + 64); }

// Outputs [n0, n1) of a row x of l samples; alpha and inv (1 / (beta + 1e-9)) are its channel's.
// Runs only where the CPU has AVX-512 F.
void piece(const float* x, int64_t l, const Filters& f, float alpha, float inv, int64_t n0, int64_t n1,
           float* scratch, float* out);
// The same on 8 lanes (its sine the library's 8-lane one); runs only where the CPU has AVX2 and FMA.
void piece8(const float* x, int64_t l, const Filters& f, float alpha, float inv, int64_t n0, int64_t n1,
            float* scratch, float* out);

}  // namespace h3::audiolanes
