#pragma once
// Stitch jobs: the clips of a chain's sections joined into one H.264/AAC video by ffmpeg on the
// agent's own machine, and the node class that tells the backend this machine can stitch.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Subprocess.hpp"

namespace agent::stitch {

constexpr const char* kNodeClass = "TrevikStitch";

std::vector<std::string> with_stitch(std::vector<std::string> classes, bool available);

struct Request {
  std::vector<std::string> clips;
  uint32_t trim_frames = 0;
};

struct Probe {
  bool has_audio = false;
  uint32_t sample_rate = 0;
  uint32_t width = 0, height = 0;
  uint32_t rate_num = 1, rate_den = 1;
  uint32_t frames = 0;
};

Request parse(const nlohmann::ordered_json& graph);
// Two ffprobe runs: the first video stream's size, rate and packet count; the first audio
// stream's sample rate.
Probe probe(const std::filesystem::path& clip);
std::vector<std::string> prepare(const Request& request, const std::filesystem::path& input_dir,
                                 const std::filesystem::path& output);
std::vector<std::string> plan(const std::vector<std::filesystem::path>& clips, const std::vector<Probe>& probes,
                              uint32_t trim_frames, const std::filesystem::path& output);
// "ffmpeg" with the arguments; no input or output, standard error piped, its own group.
support::SpawnOptions command(const std::vector<std::string>& args);

}  // namespace agent::stitch
