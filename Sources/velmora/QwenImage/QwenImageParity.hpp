#pragma once
// The Qwen-Image stages against a reference dump: text encoder (with the edit pictures' sizing
// and the vision tower), one DiT call with its prefix, the sampling loop, the VAE decode with
// its RGBA PNG and the VAE encode of the edit pictures.
#include <memory>
#include <string>
#include <vector>

#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace qwenimage {
class QwenImageTransformer;
}

namespace velmora::QwenImageParity {

void text(const std::vector<std::string>& args);
void forward(const std::vector<std::string>& args);
void sample(const std::vector<std::string>& args);
void decode(const std::vector<std::string>& args);
void vaeEncode(const std::vector<std::string>& args);

// The bfloat16 DiT of the run description's "unet" in the flags' storage; prints
// "loaded <unet> in <s>s".
std::unique_ptr<qwenimage::QwenImageTransformer> dit(const Ideogram4Parity::Flags& flags,
                                                     const Ideogram4Parity::Dump& dump);
// One line comparing two PNG files' RGBA bytes, ours first; never fails.
void comparePNG(const std::string& ours, const std::string& reference);
std::string comparePNGLine(const std::string& ours, const std::string& reference);
// "[a, b]" of whole numbers.
std::string intList(const std::vector<int64_t>& values);
// A list of whole numbers of the run description; empty when missing or of another type.
std::vector<int64_t> slotsOf(const Ideogram4Parity::Dump& dump, const std::string& key);
// "ref1" ... "ref3" of a call file, those present, in order.
std::vector<at::Tensor> references(const Ideogram4Parity::Arrays& call);

}  // namespace velmora::QwenImageParity
