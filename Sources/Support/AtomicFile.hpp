#pragma once
// Files written whole or not at all: a temporary file beside the target, flushed, then renamed
// into place. Temporaries are named ".<name>.<pid>-<n><extension>", so that the leftovers of a
// process that died mid-write (killed, crashed) can be told from a file another process is still
// writing, and removed by the next writer into that folder.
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

// A fresh temporary name beside `output`, unique within this process; the extension is the
// output's, so that programs that pick a format by it pick the same one.
std::filesystem::path temporaryBeside(const std::filesystem::path& output);
// Removes the temporaries in `folder` (named as temporaryBeside names them) whose process no
// longer runs. Touches nothing else; never throws.
void removeStaleTemporaries(const std::filesystem::path& folder);

}  // namespace support
