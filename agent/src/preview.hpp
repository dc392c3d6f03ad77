#pragma once
// Still previews of image and video outputs (one WebP picture of at most 640x640 made by ffmpeg
// from the first frame) and the temporary files transient media live in while uploaded.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "async.hpp"

namespace agent::preview {

// A temporary file "trevik-preview-<uuid>.<ext>", deleted when the value is dropped.
class Scratch {
 public:
  explicit Scratch(const std::string& extension);
  Scratch(Scratch&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Preview {
  std::shared_ptr<Scratch> file;
  uint64_t bytes = 0;
  uint32_t width = 0, height = 0;
};

std::vector<std::string> args(const std::filesystem::path& input, const std::filesystem::path& output);
// Blocking; each program gets at most `limit`.
Preview make_blocking(const std::filesystem::path& input, Duration limit = 120s);
std::pair<uint32_t, uint32_t> size_blocking(const std::filesystem::path& file, Duration limit = 120s);
awaitable<Preview> make(std::filesystem::path input);
awaitable<std::pair<uint32_t, uint32_t>> size(std::filesystem::path file);

}  // namespace agent::preview
