#pragma once
// `nvfp4-check [--cpu] [--ref <file>] [--checkpoint <file>]`: a synthetic NVFP4 layer whose
// weight and forward are known exactly, then every NVFP4 layer of a checkpoint against a
// reference file of decoded weights, inputs and outputs.
#include <ostream>
#include <string>

#include "velmora/Program/CommandEntries.hpp"

namespace velmora::Nvfp4Check {

void run(const CommandArgs& args);
void synthetic(std::ostream& out);
void real(const std::string& ref, const std::string& checkpoint, std::ostream& out);

}  // namespace velmora::Nvfp4Check
