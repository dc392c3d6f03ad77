#pragma once
// The int8 row quantiser (with its block Hadamard rotation) and the scaled int8 GEMM, in a
// portable form and an AVX-512 VNNI form with identical results.

#include <ATen/ATen.h>

#include <optional>
#include <utility>

namespace core::int8 {

enum class Path { portable, vnni };

// Whether this CPU has the instructions of the VNNI path (AVX-512 F, BW and VNNI).
bool cpuHasVnni();

// x bfloat16 [rows, K] with K a multiple of 256 in [256, 16384], group 4, 16, 64 or 256: the
// rotated rows as int8 codes [rows, K] and float32 row scales [rows]. Throws std::invalid_argument.
std::pair<at::Tensor, at::Tensor> quantizeRows(const at::Tensor& x, int64_t group);

// out[m, n] = outDtype(float(sum_k xq[m,k] w[n,k]) * (xs[m] * ws[n])) (+ bias in outDtype).
// Throws std::invalid_argument for operands the kernel cannot take.
at::Tensor scaledGemm(const at::Tensor& xq, const at::Tensor& w, const at::Tensor& xs,
                      const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                      at::ScalarType outDtype, Path path);

}  // namespace core::int8
