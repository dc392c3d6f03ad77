#pragma once
// How this CPU class computes arrays stored in 16 bits: the one choice every model's convolutions,
// norms and activations follow, and the helper that takes the float32 detour where it is chosen.

#include <ATen/ATen.h>

#include <functional>
#include <vector>

namespace core {

// The type arrays stored as `storage` compute in: float32 for float16 (ATen's CPU kernels have next
// to none for it) and for bfloat16 below the AVX-512 BF16 class (where oneDNN emulates bfloat16 at
// a fraction of float32's rate); the stored type itself otherwise.
at::ScalarType computeType(at::ScalarType storage);

using ArrayOp = std::function<at::Tensor(const std::vector<at::Tensor>&)>;

// `op` on the inputs with those of a 16-bit type whose computeType is float32 widened to float32
// (exactly), and its result rounded back to that 16-bit type once; otherwise `op` runs as is. One
// operation so computed keeps the stored type's rounding: ATen's own 16-bit kernels compute in
// float32 and round their result once.
at::Tensor storageCompute(const std::vector<at::Tensor>& inputs, const ArrayOp& op);

// Float32 x rounded in place to the precision of `storage` (float16 or bfloat16: nearest, ties to
// even; float32: nothing), kept float32: the storage's rounding, for a network that holds its
// 16-bit values in float32 where computeType chose float32, and so never converts them.
void roundInPlace(at::Tensor& x, at::ScalarType storage);

}  // namespace core
