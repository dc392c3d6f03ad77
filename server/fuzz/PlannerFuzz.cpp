// Graph prompts and flat job bodies from any bytes through planning: every outcome is a plan or
// a PromptError, and a plan writes back as JSON.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unistd.h>

#include "ServerCore/APIJob.hpp"
#include "ServerCore/PlanDispatch.hpp"
#include "ServerCore/Prompt.hpp"

namespace {

// A fixed input and models folder holding a few of the files graphs name.
server::Folders makeFolders() {
  auto root = std::filesystem::temp_directory_path() / ("planner-fuzz-" + std::to_string(getpid()));
  for (const char* file : {"input/a.png", "input/clip.mp4", "input/voice.wav", "models/loras/pika.safetensors",
                           "models/diffusion_models/h3/corvane_00001.safetensors",
                           "models/model_patches/minimax_h3_fun_controlnet_union_2.0_pruned_int8_convrot.safetensors"}) {
    std::filesystem::create_directories((root / file).parent_path());
    std::ofstream(root / file) << "x";
  }
  return {(root / "input").string(), (root / "output").string(), (root / "models").string()};
}

void plan(const server::Prompt& graph, const server::Folders& folders) {
  try {
    (void)server::PlanDispatch::plan(graph, folders).json().dump();
  } catch (const server::PromptError& error) {
    (void)error.json(graph).dump();
    (void)server::APIJob::errorJSON(error, &graph).dump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const server::Folders folders = makeFolders();
  static const server::Folders bare = {folders.input, folders.output, std::nullopt};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  server::JSONValue value;
  try {
    value = server::JSONValue::parse(text);
  } catch (const server::JSONError&) {
    return 0;
  }
  try {
    auto graph = server::promptFromJSON(value);
    plan(graph, folders);
    plan(graph, bare);
  } catch (const server::JSONError&) {
  }
  try {
    (void)server::APIJob::title(value);
    plan(server::APIJob::prompt(value), folders);
  } catch (const server::PromptError&) {
  }
  return 0;
}
