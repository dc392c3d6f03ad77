#pragma once
// PAN 2 end-to-end fixtures: a models root with the tiny files at the render's paths, and the
// program copied into <prefix>/bin/ beside <prefix>/share/velmora/qwen35_tokenizer (a copy,
// because the resource lookup resolves links).
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyPAN2.hpp"
#include "Support/Subprocess.hpp"

namespace velmora::test {

struct InstalledPAN2 {
  fixtures::ScratchDir dir;
  std::filesystem::path models = dir / "models";
  std::filesystem::path program = dir / "prefix/bin/velmora";

  InstalledPAN2() {
    fixtures::writePAN2Models(models);
    fixtures::writePAN2SourceTree(models);
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(std::getenv("VELMORA_BIN"), program);
    fixtures::writeQwen35Tokenizer(dir / "prefix/share/velmora/qwen35_tokenizer");
  }
  std::map<std::string, std::string> environment() const {
    return {{"VELMORA_MODELS", models.string()}, {"PATH", "/usr/bin:/bin"}, {"OMP_WAIT_POLICY", "PASSIVE"}};
  }
  support::RunResult run(const std::vector<std::string>& args, int seconds = 300) const {
    support::SpawnOptions options;
    options.argv = {program.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.setEnvironment = environment();
    return support::runProcess(options, {}, std::chrono::seconds(seconds));
  }
};

// ffprobe's streams of a file as JSON.
inline nlohmann::json probeStreams(const std::filesystem::path& file) {
  support::SpawnOptions options;
  options.argv = {"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", file.string()};
  const auto r = support::runProcess(options, {}, std::chrono::seconds(60));
  return nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
}

}  // namespace velmora::test
