#pragma once
// The fast operations every model shares: attention, norms, rotary embeddings, affine group
// quantisation, fp8/nvfp4 decode and the float rounding helpers. One implementation each.

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace core {

// ---- attention -------------------------------------------------------------------------------

enum class AttentionMask {
  none,
  causal,  // query i sees keys j <= i + (keys - queries): aligned to the key end
  array,   // `mask` holds a boolean (true = attend) or additive float mask
};

struct AttentionOptions {
  AttentionMask kind = AttentionMask::none;
  at::Tensor mask;  // broadcastable to [B, H, Lq, Lk]; only with AttentionMask::array
};

// Queries are processed in blocks of this many rows.
inline constexpr int64_t kAttentionQueryBlock = 4096;

// q [B, H, Lq, D], k [B, Hk, Lk, D], v [B, Hk, Lk, Dv] with H a multiple of Hk (grouped-query
// heads share their key/value head). The softmax runs in float32 (bfloat16 inputs multiply in
// bfloat16 with float32 accumulation, other dtypes in float32); the result has q's dtype and
// shape [B, H, Lq, Dv]. A query row that may attend no key yields zeros.
at::Tensor scaledDotProductAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                     float scale, const AttentionOptions& options = {});

// t as a contiguous array of `type`: t itself where it already is one, without the ATen calls,
// which on a decoded token cost more than their arithmetic even when they change nothing.
at::Tensor contiguousAs(const at::Tensor& t, at::ScalarType type);

// ---- norms -----------------------------------------------------------------------------------

// x / sqrt(mean(x^2) + eps) * weight over the last axis, in float32; the result has x's dtype.
// An undefined weight means no weight.
at::Tensor rmsNorm(const at::Tensor& x, const at::Tensor& weight, float eps);

// (x - mean) / sqrt(var + eps) * weight + bias over the last axis, in float32 (biased variance);
// weight and bias may each be undefined. The result has x's dtype.
at::Tensor layerNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                     float eps);

// ---- activations -----------------------------------------------------------------------------

// 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x x x))) in float32 with std::tanh, products taken left
// to right, returned in x's dtype (float16 and other types through float32). A bfloat16 input
// reads a table of that chain's result for every bfloat16 value, so it equals the chain bit for bit.
at::Tensor geluTanh(const at::Tensor& x);
// The same written over x (a non-contiguous x is computed aside and copied back).
void geluTanhInPlace(at::Tensor& x);

// ---- rotary embeddings -----------------------------------------------------------------------

// Rotate-half form on the first `rotaryDim` channels of the last axis (0 = all of them):
// with x1, x2 the two halves, y = x * cos + concat(-x2, x1) * sin; the channels past rotaryDim
// pass through. cos and sin broadcast against x[..., :rotaryDim] and carry either rotaryDim or
// rotaryDim / 2 channels (then used for both halves). Computed in float32, returned in x's dtype.
at::Tensor ropeRotateHalf(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                          int64_t rotaryDim = 0);

// Interleaved-pair form: channels (2i, 2i+1) rotate by angle i; cos and sin carry D / 2
// channels and broadcast against x[..., ::2]. Computed in float32, returned in x's dtype.
at::Tensor ropeInterleaved(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);

// cos and sin tables [positions.size(0), dims / 2] of angle position * theta^(-2i / dims),
// inverse frequencies in float32 through powf.
std::pair<at::Tensor, at::Tensor> ropeTable(const at::Tensor& positions, int64_t dims,
                                            float theta);

// ---- affine group quantisation ---------------------------------------------------------------

// Codes of `bits` bits (2, 4 or 8) packed into uint32 words along the last axis, the first code in
// the lowest bits; per group of `groupSize` inputs a scale and a bias: value = code * scale + bias.
struct AffineQuantized {
  at::Tensor codes;   // int32 (the uint32 bit pattern) [..., in * bits / 32]
  at::Tensor scales;  // [..., in / groupSize] in the source dtype
  at::Tensor biases;  // [..., in / groupSize]
};

AffineQuantized affineQuantize(const at::Tensor& w, int64_t groupSize, int64_t bits);
at::Tensor affineDequantize(const at::Tensor& codes, const at::Tensor& scales,
                            const at::Tensor& biases, int64_t groupSize, int64_t bits);
// x [..., in] times the dequantised weight [out, in] transposed (transpose = true) or the
// dequantised [in, out] (transpose = false). Accumulates in float32; the result has x's dtype.
at::Tensor quantizedMatmul(const at::Tensor& x, const at::Tensor& codes, const at::Tensor& scales,
                           const at::Tensor& biases, bool transpose, int64_t groupSize,
                           int64_t bits);

// ---- float codes -----------------------------------------------------------------------------

// float8 e4m3fn codes (uint8) to `dtype`; 0x7F and 0xFF are NaN, there is no infinity.
float float8E4M3Value(uint8_t code);
at::Tensor decodeFloat8E4M3(const at::Tensor& codes, at::ScalarType dtype);
// E2M1 value of a 4-bit code: bit 3 the sign, code 8 is +0.
float e2m1Value(uint8_t code);
// Two E2M1 codes per byte, the high nibble first: [..., n] uint8 to [..., 2n] in `dtype`.
at::Tensor decodeE2M1(const at::Tensor& codes, at::ScalarType dtype);

// Nearest bfloat16 / float16 value (ties to even), as a float.
float roundBfloat16(float value);
float roundFloat16(float value);
// The tensor rounded to `dtype` and widened back to float32.
at::Tensor roundThrough(const at::Tensor& x, at::ScalarType dtype);

// ATen computes almost nothing in float16 on the CPU: when any input is float16, `op` runs on the
// inputs widened to float32 and its result is rounded back to float16; otherwise `op` runs as is.
// The product layers' detour; convolutions, norms and activations take the class's own choice
// for both 16-bit types (StorageCompute.hpp).
at::Tensor float16Compute(const std::vector<at::Tensor>& inputs,
                          const std::function<at::Tensor(const std::vector<at::Tensor>&)>& op);

// ---- image decoder operations ----------------------------------------------------------------

// Work (H * W * Cin * k * k) above which a convolution runs in row stripes: 2^30.
inline constexpr int64_t kConvStripeLimit = int64_t{1} << 30;

// Channel-last convolution, stride 1, same-size zero padding of k / 2, plus bias: x [B, H, W, Cin],
// weight [Cout, k, k, Cin], bias [Cout] -> [B, H, W, Cout] in x's dtype. With k >= 2 and work above
// `stripeLimit` it runs over stripes of rows (H * stripeLimit / work rows each, at least one),
// each complete before the next, with the same result as one convolution.
at::Tensor conv2dChannelsLast(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                              int64_t stripeLimit = kConvStripeLimit);

// Nearest-neighbour 2x upsampling of [B, H, W, C] to [B, 2H, 2W, C].
at::Tensor upsampleNearest2x(const at::Tensor& x);

// conv2dChannelsLast(upsampleNearest2x(x), weight, bias) with an odd k; with work above
// `stripeLimit` each stripe of output rows convolves only the upsampled rows its kernel reaches,
// so that neither the upsampled input nor a padded copy of it is ever built whole.
at::Tensor conv2dUpsampled2xChannelsLast(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                         int64_t stripeLimit = kConvStripeLimit);

// Group norm of channel-last x [B, H, W, C] (or [B, L, C]) over `groups` groups of C / groups
// consecutive channels: float32 mean, then a second float32 pass for the variance; the normalised
// value returns to x's dtype before weight and bias ([C], x's dtype) apply, and SiLU (in float32,
// with SLEEF's exp) follows when `silu` is set. The same bits on every CPU class.
at::Tensor groupNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                     int64_t groups, float eps, bool silu);

// The channel norm x / max(|x|, 1e-12) * sqrt(C) * gamma over the last axis of x [..., C]
// (bfloat16 or float32, gamma [C] of x's dtype), then x * sigmoid(x) when `silu` is set: bit for
// bit ATen's chain on a contiguous x: x in float32, sum(x^2) in ATen's order, sqrt, clamp_min,
// x / n * sqrt(C) rounded to x's dtype, times gamma, then at::silu, which rounds exp(-x),
// 1 + exp(-x) and the quotient each to x's dtype, on every CPU class. `portable` keeps off the
// vector paths.
at::Tensor channelNorm(const at::Tensor& x, const at::Tensor& gamma, bool silu, bool portable = false);

// One attention head over rows: q [Lq, C], k and v [Lk, C]; query rows in chunks of `chunkRows`,
// each finished before the next; scores scaled by 1 / sqrt(C) with a float32 softmax.
at::Tensor singleHeadAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                               int64_t chunkRows = kAttentionQueryBlock);

}  // namespace core
