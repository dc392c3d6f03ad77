#pragma once
// Finished prompt encodings on disk, under ~/.cache/velmora/prompt/<key>.safetensors: the key
// covers the prompt, the reference kinds, every reference image's shape and values, and the
// text encoder's path, size and modification time, so that a hit never needs the encoder.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "H3/H3Prompt.hpp"
#include "velmora/H3/H3RenderOptions.hpp"

namespace velmora::H3Render {

struct CachedPrompt {
  at::Tensor context;  // [tokens, width] as the encoder gave it
  std::vector<int> tags;
};

// The bytes the key hashes.
std::string promptCacheKeyBytes(const std::string& prompt, const std::string& clip,
                                const std::vector<h3::H3Prompt::Reference>& refKinds,
                                const std::vector<at::Tensor>& images);
// FNV-1a, 64 bits.
uint64_t fnv1a64(const std::string& bytes);
// The cache file of these inputs; reads the encoder file's attributes, never fails.
std::string promptCachePath(const std::string& prompt, const std::string& clip,
                            const std::vector<h3::H3Prompt::Reference>& refKinds,
                            const std::vector<at::Tensor>& images);
// The same for the options' prompt.
inline std::string promptCachePath(const Options& options, const std::string& clip,
                                   const std::vector<h3::H3Prompt::Reference>& refKinds,
                                   const std::vector<at::Tensor>& images) {
  return promptCachePath(options.prompt, clip, refKinds, images);
}

// The entry at `path`; none when it is missing, unreadable or not a context of one row per tag.
std::optional<CachedPrompt> readPromptCache(const std::string& path);
// Writes the entry under a name of this process and moves it into place; false when any of
// that failed (nothing is left behind).
bool writePromptCache(const std::string& path, const at::Tensor& context, const std::vector<int>& tags);

}  // namespace velmora::H3Render
