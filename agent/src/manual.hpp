#pragma once
// Manual use: prepare a machine for a render backend without the backend service, then become
// that backend program.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent::manual {

enum class Mode { ComfyUI, Velmora };
std::string mode_name(Mode mode);
// None for agent mode; throws agent::Error for an unknown word. Only the first argument counts.
std::optional<Mode> mode(const std::vector<std::string>& args);

// TREVIK_MODELS_DIR trimmed, or "/workspace/models".
std::filesystem::path models_dir();
std::vector<std::string> family_names(const std::optional<std::string>& value);
void prepare(Mode mode, const std::filesystem::path& models, const std::filesystem::path& workspace);

struct Plan {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> dir;
};
Plan plan(Mode mode, const std::filesystem::path& models, const std::filesystem::path& workspace);

// The family catalogue from the backend's HTTP query endpoint (<base>/api/query).
nlohmann::json catalog(const std::string& base);

// The whole of manual mode; returns only by throwing.
[[noreturn]] void run(Mode mode);

}  // namespace agent::manual
