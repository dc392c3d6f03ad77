#pragma once
// Results of finished attempts kept on disk until the backend takes them: one JSON file per
// attempt in <models>/.trevik/outbox.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::outbox {

class Outbox {
 public:
  static constexpr std::chrono::seconds kMaxAge{86400};
  // Temporary files this young belong to a save still in progress and are left alone.
  static constexpr std::chrono::seconds kSaveGrace{600};

  explicit Outbox(const std::filesystem::path& models) : folder_(models / ".trevik" / "outbox") {}
  const std::filesystem::path& folder() const { return folder_; }
  // Only for ids of ASCII letters, digits, "-" and "_".
  std::optional<std::filesystem::path> path(const std::string& attempt) const;
  // Throws agent::Error / std::filesystem::filesystem_error.
  void save(const std::string& attempt, const nlohmann::json& value) const;
  // The same, keeping the value's own key order in the file.
  void save(const std::string& attempt, const nlohmann::ordered_json& value) const;
  std::vector<std::pair<std::string, nlohmann::json>> replayable() const;
  void remove(const std::string& attempt) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace agent::outbox
