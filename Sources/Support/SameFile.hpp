#pragma once
// The check every command makes before any work: no file it is about to write may be one of the
// files it reads (a prompt, an image, an audio track, a checkpoint), since writing it would
// destroy the input, and a failed run's clean-up would then remove it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct SharedFile {
  std::string output;
  std::string input;
};

// The first output that is the same file as one of the inputs, links resolved; a path that does
// not exist yet is nobody's file. Empty paths are skipped.
std::optional<SharedFile> sharedFile(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

}  // namespace support
