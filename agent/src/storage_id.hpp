#pragma once
// The models storage: its identity file, its space, and the volume quota the view names.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace agent::storage_id {

struct Volume {
  std::filesystem::path path;
  uint64_t bytes = 0;
  // Paths compare component by component: "//", a trailing "/" and "." make no difference.
  bool operator==(const Volume& other) const;
};

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `inner` is `outer` or lies below it, component-wise.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

class VolumeCell {
 public:
  std::optional<Volume> get() const;
  // Stores the volume; true when it differs from the one before.
  bool set(std::optional<Volume> volume);

 private:
  mutable std::mutex lock_;
  std::optional<Volume> volume_;
};

struct StorageInfo {
  std::string uid;
  std::string kind;  // "mounted" or "container"
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  nlohmann::ordered_json to_json() const;
};

// (free, total) of the file system holding `path`; throws std::system_error.
std::pair<uint64_t, uint64_t> disk_space(const std::filesystem::path& path);
uint64_t used_bytes(const std::filesystem::path& root);
// (free, total) under the quota when `path` lies inside the volume.
std::pair<uint64_t, uint64_t> space(const std::filesystem::path& path, const std::optional<Volume>& volume);
// The identity in canonical form, none for a missing or invalid file; throws on read errors.
std::optional<std::string> read_id(const std::filesystem::path& file);
StorageInfo ensure_storage_id(const std::filesystem::path& models, bool mounted);

}  // namespace agent::storage_id
