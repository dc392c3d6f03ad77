#pragma once
// `h3-metal-check`: the acceptance test of the fast int8 path of the two big H3 layer shapes
// (the row quantiser, the scaled GEMM, the layers that route through them and the scoped
// switch), after the shared-text, diagnostics, block-trace and precision self-checks. Every
// input is an integer formula; each group that passes prints its PASS line and the first check
// that fails throws SmokeError. Off the fast kernels' gate it refuses before printing anything.
#include <ATen/ATen.h>

namespace velmora::H3MetalCheck {

void run();

// The eligible layer's inputs, from their formulas: x bfloat16 [512, 5376], the int8 weight
// [21504, 5376], its float32 scale and its bfloat16 bias (21504 each).
struct EligibleInputs {
  at::Tensor x, weight, scale, bias;
};
EligibleInputs eligibleInputs();

}  // namespace velmora::H3MetalCheck
