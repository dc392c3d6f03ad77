#pragma once
// The agent's configuration, read once from the environment.
#include <filesystem>
#include <optional>
#include <string>

namespace agent::config {

enum class Backend { ComfyUI, Velmora };

struct Config {
  std::string machine_key;
  std::string convex_url;
  std::filesystem::path models_dir = "/opt/trevik/models";
  bool mounted = false;
  bool start_backend = true;
  bool global = false;
  Backend backend = Backend::ComfyUI;
  std::optional<int> parent_pid;
  std::string comfyui_url = "http://127.0.0.1:8188";
  std::filesystem::path comfyui_dir = "/opt/ComfyUI";
  std::string image_tag = "dev";
  std::string hf_bin = "hf";
  std::filesystem::path velmora_data = "/workspace/velmora";
  std::filesystem::path velmora_version_file = "/opt/velmora/VERSION";
  std::string velmora_server_bin = "velmora-server";
  std::optional<std::string> velmora_server_token;
  std::optional<std::filesystem::path> claim_socket;
  std::optional<std::string> claim_token;
  std::string claim_resource = "spark";
  std::string claim_name = "trevik-agent";
  // Holds ComfyUI's output folder and model paths file; moved elsewhere only by tests.
  std::filesystem::path trevik_root = "/opt/trevik";

  // Throws agent::Error with the first problem in reading order.
  static Config from_env();
};

// "1", "true", "yes", "on" / "0", "false", "no", "off", ASCII case-insensitive.
std::optional<bool> parse_bool(const std::string& text);
// The variable trimmed; nullopt when missing, not UTF-8 or blank.
std::optional<std::string> read_var(const char* name);
std::string trim(const std::string& text);

}  // namespace agent::config
