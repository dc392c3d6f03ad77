#pragma once
// The Z-Image stages against a reference dump: text encoder, one DiT call (with the refiners and
// every layer for call 0) and the sampling loop. The decode stage is Ideogram 4's.
#include <memory>
#include <string>
#include <vector>

#include "velmora/Ideogram4Parity.hpp"

namespace zimage {
class ZImageTransformer;
}

namespace velmora::ZImageParity {

// The DiT named by the run description's "unet", in bfloat16 with the flags' storage; prints
// "loaded <unet> in <s>s".
std::unique_ptr<zimage::ZImageTransformer> dit(const Ideogram4Parity::Flags& flags,
                                               const Ideogram4Parity::Dump& dump);

// The activations the forward stage compares, in order.
const std::vector<std::string>& blockNames();

void text(const std::vector<std::string>& args);
void forward(const std::vector<std::string>& args);
void sample(const std::vector<std::string>& args);

}  // namespace velmora::ZImageParity
