#pragma once
// The four Krea 2 stages against a reference dump, one at a time: the text encoder (with its
// first fp8 projection), one DiT call with its block states, the sampling loop and the Wan 2.1
// VAE decode. Options, dump layout and check lines are the shared parity ones.
#include <memory>
#include <string>
#include <vector>

#include "VelmoraCore/LinearLayer.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace krea2 {
class Krea2Transformer;
}

namespace velmora::Krea2Parity {

// The DiT of the run description's "unet" in the flags' storage, bfloat16, with its load line.
std::unique_ptr<krea2::Krea2Transformer> dit(const Ideogram4Parity::Flags& flags, const Ideogram4Parity::Dump& dump);

// The name of a linear layer's kind as the projection check prints it ("Fp8Linear").
std::string layerKind(const core::LinearLayer& layer);

void text(const std::vector<std::string>& args);
void forward(const std::vector<std::string>& args);
void sample(const std::vector<std::string>& args);
void decode(const std::vector<std::string>& args);

}  // namespace velmora::Krea2Parity
