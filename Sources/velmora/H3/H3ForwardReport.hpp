#pragma once
// Agreement figures of a parity command: one report line per compared stage.

#include <ATen/ATen.h>

#include <string>

namespace velmora::H3Forward {

// "  <name>: rel max err %.3e, cosine %.6f", or "  <name>: shape mismatch [a] vs [b]" when the
// element counts differ. `result` is the system's array, `reference` the dump's.
std::string reportLine(const std::string& name, const at::Tensor& result,
                       const at::Tensor& reference);
// Prints reportLine to standard output.
void report(const std::string& name, const at::Tensor& result, const at::Tensor& reference);
// dot / (|a| |b| + 1e-30) in float32, not clamped.
float cosine(const at::Tensor& a, const at::Tensor& b);

}  // namespace velmora::H3Forward
