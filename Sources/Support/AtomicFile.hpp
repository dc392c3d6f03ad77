#pragma once
// Files written whole or not at all: a temporary file beside the target, flushed, then renamed
// into place.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace support {

// Throws std::runtime_error naming the path and the system error on failure.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0644);
// Whole file, or throws naming the path.
std::string readFile(const std::filesystem::path& path);

}  // namespace support
