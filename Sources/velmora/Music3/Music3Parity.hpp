#pragma once
// The MiniMax Music 3 parity commands: each stage of the native pipeline against a
// tools/music3_dump dump (music3-text, music3-ar, music3-forward, music3-sample, music3-decode).
#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MiniMaxMusic/Music3AR.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace music3 {
class Music3DiT;
}

namespace velmora::Music3Parity {

using Ideogram4Parity::Dump;
using Ideogram4Parity::Flags;

// The stage of the word; the storage is w8a8 unless the arguments name one.
void run(const std::string& word, const std::vector<std::string>& args);
void text(const std::string& dump);
void ar(const Flags& flags);
void forward(const Flags& flags);
void sample(const Flags& flags);
void decode(const std::string& dump);
void bench(const music3::Music3AR& model, const std::vector<int64_t>& ids, int64_t frames, int64_t capacity);

// Models root + "/" + folder + "/" + the run description's file under `key`.
std::string modelPath(const Dump& dump, const std::string& key, const std::string& folder);
music3::Music3AR::Settings settings(const Dump& dump);
// The conditioning of batch row `row` of context.safetensors.
at::Tensor condition(const music3::Music3DiT& dit, const Dump& dump, int64_t row);
// 10 log10(Σb² / Σ(a − b)²) in float32, the noise floored at 1e-30.
float snr(const at::Tensor& a, const at::Tensor& b);

}  // namespace velmora::Music3Parity
