#pragma once
// "h3-image-parity": the h3-image render's stages (text, refs, forward, sample, decode) replayed
// on a reference dump's inputs, each result held against the dump's.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace velmora::H3ImageParity {

void run(const std::vector<std::string>& args);
// The decode stage; does nothing unless `stage` is "decode" or "all", or without the run's
// "image_u8_shape".
void decode(const Ideogram4Parity::Flags& flags, const nlohmann::json& run, const std::string& stage);

}  // namespace velmora::H3ImageParity
