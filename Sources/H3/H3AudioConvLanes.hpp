#pragma once
// The audio VAE's stride-1 one-dimensional convolutions on 16 AVX-512 float32 lanes along time
// (blocks of 4 output channels x 96 samples held in 24 accumulators, each weight broadcast once
// per 6 multiply-adds), or on 8 AVX2 lanes where the class stops there (4 x 24 in 12), over a
// zero-padded copy of the input panel a thread works on; both give the same bits. Float32
// products and sums as the library convolution's, in another order (the bound is stated by its
// test against float64).
#include <cstdint>
#include <vector>

namespace h3::audioconvlanes {

// Output channels per weight block.
inline constexpr int64_t kBlockRows = 4;

// weight [out, in, k] as the lanes read it: per block of 4 output channels, [in][k][4] (out
// rounded up to 4 with zero rows).
std::vector<float> pack(const float* weight, int64_t out, int64_t in, int64_t k);

// A transposed convolution's weight [in, out, k] with stride s as s plain ones, one per residue
// j0 of the taps modulo s: taps j0, j0 + s, ... in reverse order, packed as pack() packs
// (empty where j0 >= k).
std::vector<std::vector<float>> packTransposed(const float* weight, int64_t in, int64_t out, int64_t k,
                                               int64_t stride);

struct Shape {
  int64_t batch, in, out, length;  // x [batch, in, length]
  int64_t k, padding, dilation;    // output t's taps read x[t - padding + j dilation]
  int64_t outLength;               // y [batch, out, outLength]
  static int64_t plainLength(int64_t length, int64_t k, int64_t padding, int64_t dilation) {
    return length + 2 * padding - dilation * (k - 1);
  }
};

// y = the convolution of x with the packed weight, plus bias [out] (or none), plus residual
// [batch, out, outLength] (or none) after the bias; zeros stand for x outside [0, length). Runs
// only where the CPU class has AVX2; shares its work among the intra-op threads.
void convolve(const Shape& s, const float* x, const float* packed, const float* bias, const float* residual,
              float* y);

}  // namespace h3::audioconvlanes
