#pragma once
// Results of finished attempts kept on disk until the backend takes them: one JSON file per
// attempt in <models>/.trevik/outbox, named "<owner>.<attempt id>.json". Agents that share one
// models folder share the folder, so each entry names the agent that wrote it, and each agent
// sends only its own.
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

  // `owner` is made of ASCII letters, digits, "-" and "_" (owner_of gives such a name).
  Outbox(const std::filesystem::path& models, std::string owner)
      : folder_(models / ".trevik" / "outbox"), owner_(std::move(owner)) {}
  // The agent's name in its entries: a digest of its backend and machine key, so that the key
  // itself never lies on the shared storage (the storage id is the same for every agent there).
  static std::string owner_of(const std::string& backend_url, const std::string& machine_key);
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& owner() const { return owner_; }
  // Only for ids of ASCII letters, digits, "-" and "_".
  std::optional<std::filesystem::path> path(const std::string& attempt) const;
  // Throws agent::Error / std::filesystem::filesystem_error.
  void save(const std::string& attempt, const nlohmann::json& value) const;
  // The same, keeping the value's own key order in the file.
  void save(const std::string& attempt, const nlohmann::ordered_json& value) const;
  // This agent's entries; another agent's are left for it, their age logged.
  std::vector<std::pair<std::string, nlohmann::json>> replayable() const;
  void remove(const std::string& attempt) const;

 private:
  std::filesystem::path folder_;
  std::string owner_;
};

}  // namespace agent::outbox
