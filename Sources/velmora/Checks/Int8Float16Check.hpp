#pragma once
// `int8-fp16-check [--cpu]`: the int8 and packed storages, without and with a ConvRot group,
// must answer in float16, stay finite and within 0.2 % of the peak of a float32 reference.
#include <ostream>

#include "velmora/Program/CommandEntries.hpp"

namespace velmora::Int8Float16Check {

void run(const CommandArgs& args);
// The four checks, printing their lines to out; throws SmokeError on the first failure.
void check(std::ostream& out);

}  // namespace velmora::Int8Float16Check
