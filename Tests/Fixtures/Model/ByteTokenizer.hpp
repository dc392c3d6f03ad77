#pragma once
// A tokenizer folder of the Qwen layout with a byte-level vocabulary (ids 0 ... 255), no merges
// and the given added tokens (text → id) in its tokenizer_config.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace fixtures {

void writeByteTokenizer(const std::filesystem::path& folder, const std::map<std::string, int64_t>& added);

}  // namespace fixtures
