/*
 * Stores encoded prompts on disk under a name hashed from everything that shaped them: the prompt,
 * the reference kinds and images, and the encoder file's identity. `promptCachePath` gives the
 * path that `readPromptCache` and `writePromptCache` then work on. Neither lets a file error out
 * as an exception: a failed read counts as a miss and a failed write returns false, so a render
 * can go on by encoding the prompt itself.
 */
#include "velmora/H3/H3PromptCache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Support/NumberText.hpp"
#include "Support/UserFolders.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace velmora::H3Render {
namespace fs = std::filesystem;

namespace {

// These strings are hashed into the key, so changing their spelling orphans the entries already on
// disk.
std::string kindText(const std::vector<h3::H3Prompt::Reference>& kinds) {
  std::string text = "[";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) text += ", ";
    text += kinds[i] == h3::H3Prompt::Reference::image ? "H3.H3Prompt.Reference.image" : "H3.H3Prompt.Reference.audio";
  }
  return text + "]";
}

// Raw little-endian float32 values (the host's order on every machine this runs on).
std::string floatBytes(const at::Tensor& image) {
  const at::Tensor values = image.to(at::kCPU).to(at::kFloat).contiguous();
  return std::string(static_cast<const char*>(values.data_ptr()), static_cast<size_t>(values.numel()) * sizeof(float));
}

// path|size|mtime, with "0" and "0.0" for attributes that cannot be read.
std::string encoderText(const std::string& clip) {
  struct stat info {};
  std::string size = "0", mtime = "0.0";
  if (::stat(clip.c_str(), &info) == 0) {
    size = std::to_string(static_cast<int64_t>(info.st_size));
    const double seconds = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    mtime = support::formatDouble(seconds);
  }
  return clip + "|" + size + "|" + mtime;
}

}  // namespace

// The NUL bytes mark where the prompt starts and ends, so its text cannot run into the kinds after
// it. Each image's shape precedes its values, which keeps a 2x8 image apart from a 4x4 one holding
// the same numbers. Order matters throughout: swapping two differing images gives another key.
std::string promptCacheKeyBytes(const std::string& prompt, const std::string& clip,
                                const std::vector<h3::H3Prompt::Reference>& refKinds,
                                const std::vector<at::Tensor>& images) {
  std::string bytes = "h3-prompt-v1";
  bytes += '\0';
  bytes += prompt;
  bytes += '\0';
  bytes += kindText(refKinds);
  for (const at::Tensor& image : images) bytes += core::shapeText(image) + floatBytes(image);
  return bytes + encoderText(clip);
}

// Xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo 2^64. The
// loop variable is unsigned because a negative char would sign-extend and flip the high bits.
uint64_t fnv1a64(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string promptCachePath(const std::string& prompt, const std::string& clip,
                            const std::vector<h3::H3Prompt::Reference>& refKinds,
                            const std::vector<at::Tensor>& images) {
  // Room for 16 hex digits and the terminator. Leading zeros are not printed, so some names are
  // shorter.
  char key[17];
  std::snprintf(key, sizeof key, "%llx",
                static_cast<unsigned long long>(fnv1a64(promptCacheKeyBytes(prompt, clip, refKinds, images))));
  return support::cacheFolder() + "/velmora/prompt/" + key + ".safetensors";
}

std::optional<CachedPrompt> readPromptCache(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  try {
    const core::SafeTensors file = core::loadSafeTensors(path);
    const auto context = file.tensors.find("context"), tags = file.tensors.find("tags");
    if (context == file.tensors.end() || tags == file.tensors.end()) return std::nullopt;
    const at::Tensor& c = context->second.array;
    const at::Tensor& t = tags->second.array;
    // Anything else came from another writer (or a colliding key) and would misplace rows.
    if (c.dim() != 2 || t.dim() != 1 || t.scalar_type() != at::kInt || t.size(0) != c.size(0) ||
        !core::isFloatingPoint(context->second.dtype) || !core::allFinite(c))
      return std::nullopt;
    // The range copied below assumes the tags lie next to each other in memory.
    const at::Tensor values = t.contiguous();
    const int32_t* p = values.data_ptr<int32_t>();
    return CachedPrompt{c, std::vector<int>(p, p + values.numel())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool writePromptCache(const std::string& path, const at::Tensor& context, const std::vector<int>& tags) {
  std::error_code error;
  // A failure here is not checked, as the save below then fails and returns false.
  fs::create_directories(fs::path(path).parent_path(), error);
  // Two renders of the same prompt write temporaries of their own; the last rename wins.
  try {
    // Stored as int32 because the reader rejects any other tag type.
    std::vector<int32_t> values(tags.begin(), tags.end());
    const at::Tensor t = at::tensor(values, at::kInt);
    core::saveSafeTensors(path, {{"context", context}, {"tags", t}});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velmora::H3Render
