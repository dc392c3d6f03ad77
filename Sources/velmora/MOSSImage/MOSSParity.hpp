#pragma once
// The MOSS Image stages against a reference dump: the prompt encoder, one recorded DiT call, the
// schedule, noise, skip-layer guidance and sampling loop, and the VAE decode with the PNG. The
// options, dump files and standard checks are the parity base's; the check lines here start
// without blanks.
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace velmora::MOSSParity {

using Ideogram4Parity::Flags;

// The stage of the word, with the DiT stages on w8a8 unless "--storage" is given.
void run(const std::string& word, const std::vector<std::string>& args);
void text(const Flags& flags);
void forward(const Flags& flags);
void sample(const Flags& flags);
void decode(const Flags& flags);

// models root/diffusion_models/<name> when that file exists, else the moss subfolder's path.
std::string unetPath(const std::string& name);

// The lines the stages print, for their fixed forms.
std::vector<std::string> idsLines(const std::string& name, const std::vector<int64_t>& ours,
                                  const std::vector<int64_t>& reference);
std::string scheduleLine(const std::vector<float>& ours, const std::vector<double>& reference);
std::string windowLine(double lower, double upper);
std::string skipStepsLine(const std::vector<bool>& ours, const std::vector<bool>& reference);
std::string pngLine(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference);

}  // namespace velmora::MOSSParity
