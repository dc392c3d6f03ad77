#pragma once
// The Z-Image stages against a reference dump: text encoder, one DiT call (with the refiners and
// every layer for call 0) and the sampling loop. The decode stage is Ideogram 4's.
#include <string>
#include <vector>

#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace velmora::ZImageParity {

// The activations the forward stage compares, in order.
const std::vector<std::string>& blockNames();

void text(const std::vector<std::string>& args);
void forward(const std::vector<std::string>& args);
void sample(const std::vector<std::string>& args);

}  // namespace velmora::ZImageParity
