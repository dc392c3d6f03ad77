#pragma once
// The machine view the backend publishes, its reader, and the latest-value channel that carries
// it to the workers.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async.hpp"
#include "convex.hpp"
#include "storage_id.hpp"

namespace agent::view {

struct ModelFile {
  std::string repo, remote, local;
  std::optional<uint64_t> bytes;
  bool operator==(const ModelFile&) const = default;
};

struct DownloadRequest {
  std::string request_id, family;
  std::vector<ModelFile> files;
  bool needs_token = false;
  bool operator==(const DownloadRequest&) const = default;
};

struct FileDownload {
  std::string request_id, kind, source, local;
  std::optional<uint64_t> bytes;
  std::optional<std::string> sha256, civitai_url, repo, remote;
  bool needs_token = false;
  bool operator==(const FileDownload&) const = default;
};

struct AgentView {
  std::string machine_id;
  std::string name;
  std::vector<std::string> known_files;
  uint32_t claimable = 0;
  std::vector<std::string> cancel;
  std::vector<std::string> running;
  bool paused = false;
  std::vector<DownloadRequest> downloads;
  std::vector<FileDownload> file_downloads;
  std::optional<storage_id::Volume> volume;
  bool operator==(const AgentView&) const = default;
};

// Reads a volume from its JSON object or pair; throws agent::Error with the reader's text.
storage_id::Volume read_volume(const nlohmann::json& j);
// Reads the view from JSON (object by key, array by position); throws with the reader's text.
AgentView read_view(const nlohmann::json& j);
// One query result to a view; throws control::CallError for error results and agent::Error
// "unreadable view ..." for values that do not read.
AgentView parse(convex::FunctionResult result);

using Channel = Watch<std::optional<AgentView>>;
using Sender = Channel::Sender;
using Receiver = Channel::Receiver;

// Replaces the channel's view only when it differs; true when it did.
bool publish_view(Sender& sender, AgentView view);

}  // namespace agent::view
