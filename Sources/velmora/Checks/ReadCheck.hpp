#pragma once
// `read-check <file> --time|--dump`: how fast the loader reads a checkpoint, or the raw bytes
// of every tensor in name order for a byte-for-byte comparison with another reader.
#include <ostream>
#include <string>

#include "velmora/Program/CommandEntries.hpp"

namespace velmora::ReadCheck {

void run(const CommandArgs& args);
void time(const std::string& path);
void dump(const std::string& path, std::ostream& out);

}  // namespace velmora::ReadCheck
