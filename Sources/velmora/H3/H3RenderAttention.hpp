#pragma once
// The attention mode of an H3 video render's transformer: block-sparse video attention for
// "vsa", INT8 dense steps for "int8", and dense bfloat16 attention with a note when the
// machine cannot run the INT8 attention.
#include <functional>
#include <ostream>
#include <string>

namespace h3 {
class H3Transformer;
}

namespace velmora {

struct H3AttentionMode {
  std::string attention = "vsa";       // "vsa" or "dense"
  double vsaKeep = 10.0;               // percent of the video key tiles kept
  double vsaStart = 0.2;               // fraction of the schedule where sparse steps begin
  std::string denseAttention = "int8"; // "int8" or "bf16"
};

// Writes the mode onto the transformer; `available` is asked only when the mode needs the INT8
// attention (the render passes H3VSAAvailability::attentionKernelsAvailable).
void applyH3Attention(h3::H3Transformer& model, const H3AttentionMode& mode, const std::function<bool()>& available,
                      std::ostream& out);

}  // namespace velmora
