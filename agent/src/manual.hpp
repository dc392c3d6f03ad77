#pragma once
// Manual use: prepare a machine for a render backend without the backend service, then become
// that backend program.
#include <chrono>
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

// Where manual mode works: "/workspace" and the job server's installed start script. Tests move
// them with TREVIK_TEST_WORKSPACE and TREVIK_TEST_VELMORA_START.
struct Places {
  std::filesystem::path root = "/workspace";
  std::string velmora_start = "/opt/velmora/bin/velmora-start";
  static Places from_env();
  std::filesystem::path workspace(Mode mode) const;
};

// TREVIK_MODELS_DIR trimmed, or "<root>/models".
std::filesystem::path models_dir(const Places& places = {});
std::vector<std::string> family_names(const std::optional<std::string>& value);
void prepare(Mode mode, const std::filesystem::path& models, const std::filesystem::path& workspace);

struct Plan {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> dir;
};
Plan plan(Mode mode, const std::filesystem::path& models, const std::filesystem::path& workspace,
          const Places& places = {});

struct FamilyFile {
  std::string repo, remote, local;
  bool operator==(const FamilyFile&) const = default;
};
struct Family {
  std::string name;
  std::vector<FamilyFile> files;
  std::optional<std::string> fetches_with_comfyui;
  std::vector<std::string> also_fetches;
};

// The deployment asked when TREVIK_CONVEX_URL is unset or blank (a build setting).
std::string default_deployment();
// The family catalogue from the backend's HTTP query endpoint (<base>/api/query).
std::vector<Family> catalog(const std::string& base);
// The catalogue of TREVIK_CONVEX_URL, else of the default deployment.
std::vector<Family> fetch_families();
// The wanted families' files, each "local" once; throws for unknown names and unsafe paths.
std::vector<FamilyFile> files_for(const std::vector<Family>& families, const std::vector<std::string>& wanted);
// Makes one file present with the hub's command line (found on PATH as "hf").
void download(const FamilyFile& file, const std::filesystem::path& models, const std::filesystem::path& staging,
              const std::filesystem::path& cache);
// "43s", "350ms": rounded to a whole number of its largest unit.
std::string elapsed_text(std::chrono::nanoseconds elapsed);

// The whole of manual mode; returns only by throwing.
[[noreturn]] void run(Mode mode);

}  // namespace agent::manual
