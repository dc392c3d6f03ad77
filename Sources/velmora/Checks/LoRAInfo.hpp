#pragma once
// lora-info: what each LoRA file will do to the H3 transformer, read exactly as a render reads it.
#include "VelmoraCore/LoRAFile.hpp"
#include "velmora/Program/CommandEntries.hpp"

namespace velmora::LoRAInfo {

// One or more "<file>[:strength]"; exits with status 1 after the last file when any failed.
void run(const CommandArgs& args);
// Prints the header line and one line per group of like modules.
void summarize(const core::LoRAFile& file);
// "<file>[:strength]": the strength when the text after the last ':' reads as a float.
std::pair<std::string, float> parseArgument(const std::string& argument);
// The module name without its numeric and empty pieces: blocks.12.attn.qkv_proj -> blocks.attn.qkv_proj.
std::string groupName(const std::string& module);

}  // namespace velmora::LoRAInfo
