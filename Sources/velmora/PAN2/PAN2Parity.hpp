#pragma once
// The PAN 2 parity commands: each stage (text, forward, sample, decode, encode) against a
// reference dump, and pan2-bench, which times the DiT's block pieces instead.
#include <memory>
#include <string>
#include <vector>

#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace pan2 {
class PAN2Transformer;
}

namespace velmora::PAN2Parity {

using Ideogram4Parity::Flags;

// Dispatches pan2-text, -forward, -sample, -decode, -encode and pan2-bench.
void run(const std::string& word, const std::vector<std::string>& args);
void text(const Flags& flags);
void forward(const Flags& flags);
void sample(const Flags& flags);
void decode(const Flags& flags);
void encode(const Flags& flags);
void bench(const Flags& flags);

// Model paths: the option, else models root + "/src/pan2/..." (diffusers layout).
std::string unetPath(const Flags& flags);
std::string textEncoderPath(const Flags& flags);
std::string vaePath(const Flags& flags);
// Loads the DiT with the default configuration and the flags' storage, printing its line.
std::unique_ptr<pan2::PAN2Transformer> loadDiT(const Flags& flags);

}  // namespace velmora::PAN2Parity
