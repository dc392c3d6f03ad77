#pragma once
// What h3-image-parity's stages share: the dump read once, and the stages themselves.
#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/H3/H3DumpArgs.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace velmora::H3ImageParity {

struct Prepared {
  Ideogram4Parity::Flags flags;
  Ideogram4Parity::Dump dump;
  std::string stage;
  H3DumpArgs args;
  Ideogram4Parity::Arrays cond;
  std::vector<double> sigmas;
  std::vector<at::Tensor> refLatents;
  uint64_t seed = 0;
  bool pH3 = false;

  explicit Prepared(const std::vector<std::string>& arguments);
  bool runs(const char* name) const { return stage == name || stage == "all"; }
};

void textStage(const Prepared& p);
void refsStage(const Prepared& p);
// Loads the DiT and runs the forward and sample stages the stage selects.
void ditStages(const Prepared& p);

}  // namespace velmora::H3ImageParity
