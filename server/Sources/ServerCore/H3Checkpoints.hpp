#pragma once
// The H3 transformer files of the models folder: found in three subfolders, recognised and
// judged from their safetensors headers alone, cached per file by size and modification time.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/Folders.hpp"

namespace server {

struct H3Checkpoint {
  std::string name;  // "<subfolder>/<path below it>", the value a graph's checkpoint names
  int64_t bytes = 0;
  std::string format;  // "int8", "bf16", "int8+bf16"; empty with a problem
  std::optional<std::string> problem;
  friend bool operator==(const H3Checkpoint&, const H3Checkpoint&) = default;
};

struct H3Checkpoints {
  static constexpr const char* autoChoice = "auto";
  static const std::vector<std::string>& folders();

  // Every H3 transformer found, sorted by name. Never fails.
  static std::vector<H3Checkpoint> scan(const std::string& models);
  // "auto", then every usable checkpoint's name.
  static std::vector<std::string> choices(const std::optional<std::string>& models);
  static std::vector<std::string> choices(const Folders& folders) { return choices(folders.models); }
  // Absent when the file is not a readable H3 transformer.
  static std::optional<H3Checkpoint> inspect(const std::string& path, const std::string& name, int64_t bytes);

  class Cache {
   public:
    std::optional<H3Checkpoint> inspect(const std::string& path, const std::string& name);
    // How many files were read, for tests of the cache.
    int64_t inspections() const;

   private:
    mutable std::mutex lock_;
    std::map<std::string, std::pair<std::string, std::optional<H3Checkpoint>>> entries_;
    int64_t inspections_ = 0;
  };
  static Cache& cache();
};

}  // namespace server
