#pragma once
// What the MOSS DiT stages read of a dump's run description: the recorded calls (which batch
// rows each ran, which blocks it replaced) and the DiT file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MOSSImage/MOSSTransformer.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace velmora::MOSSParity {

struct Call {
  std::vector<int64_t> condOrUncond;  // per batch row: 0 the prompt, anything else the negative
  std::vector<std::string> replaced;
  bool skipped22 = false;  // "replaced" names ('single_block', 22)
};

// Every "calls" entry; an entry without an integer list "cond_or_uncond" or a string list
// "replaced" fails naming its index.
std::vector<Call> recordedCalls(const Ideogram4Parity::Dump& dump);
// The first call that ran `kind` alone, or -1.
int64_t firstCallOnly(const std::vector<Call>& calls, int64_t kind);
// The transformer of the run description's "unet" file with the fixed configuration.
std::unique_ptr<mossimage::MOSSTransformer> loadDiT(const Ideogram4Parity::Dump& dump, core::Int8Storage storage);

}  // namespace velmora::MOSSParity
