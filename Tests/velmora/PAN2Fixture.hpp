#pragma once
// PAN 2 end-to-end fixtures: a models root with the tiny files at the render's paths, and the
// program copied into <prefix>/bin/ beside <prefix>/share/velmora/qwen35_tokenizer (a copy,
// because the resource lookup resolves links).
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Fixtures/Model/TinyPAN2.hpp"
#include "Support/Subprocess.hpp"
#include "velmora/InstalledProgram.hpp"

namespace velmora::test {

struct InstalledPAN2 : InstalledProgram {
  InstalledPAN2() {
    fixtures::writePAN2Models(models);
    fixtures::writePAN2SourceTree(models);
    fixtures::writeQwen35Tokenizer(resources / "qwen35_tokenizer");
    variables["OMP_WAIT_POLICY"] = "PASSIVE";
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
