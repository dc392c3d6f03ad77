#pragma once
// The client of the local render backend (the job server or ComfyUI): the node catalogue, the
// version, and the wait until the backend answers.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async.hpp"
#include "http.hpp"

namespace agent::comfy {

class ComfyClient {
 public:
  // A trailing "/" of the URL is dropped; every request has a 30 s limit.
  static ComfyClient make(std::string base);
  static ComfyClient with_velmora(ComfyClient client, std::filesystem::path version_file);
  // Throws "VELMORA_SERVER_TOKEN is not a valid HTTP credential" for a token no header can carry.
  static ComfyClient with_server_token(ComfyClient client, std::optional<std::string> token);

  const std::string& base() const { return base_; }
  bool velmora() const { return velmora_; }
  // GET base + path with the client's header and limit; throws agent::Error for transport errors.
  http::Response get(const std::string& path) const;
  std::vector<std::string> object_info_classes() const;
  std::string version() const;
  // Node classes and version; tries every `interval` until the backend answers.
  awaitable<std::pair<std::vector<std::string>, std::string>> wait_info(Duration interval = 2s,
                                                                        Duration note_every = 30s) const;

  std::chrono::milliseconds timeout{30000};

 private:
  std::string base_;
  bool velmora_ = false;
  std::optional<std::filesystem::path> version_file_;
  std::optional<std::string> authorization_;
};

// Removes the upload widgets' file lists from the catalogue of /object_info, in place.
void strip_input_files(nlohmann::json& catalogue);

}  // namespace agent::comfy
