#pragma once
// The prompt stage of an H3 video render: the text context and tags of the prompt with its
// references, from the prompt cache when the same inputs and encoder file were seen before,
// else from the text encoder through the model cache (its layers streamed when it cannot fit).
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/H3/H3Models.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/H3/H3RenderStage.hpp"

namespace velmora::H3Render {

// The stage line of a stage that began at `start`, with its memory-cap check.
using StageReport = std::function<void(const std::string& name, Clock::time_point start)>;
// Where the render's log lines go, one whole line at a time.
using Say = std::function<void(const std::string& line)>;

struct EncodedPrompt {
  at::Tensor context;  // [tokens, width]
  std::vector<int> tags;
};

// What the render's prompt encoding reads (of the options: the prompt, the prompt-cache switch
// and the text encoder); `encoderRan` is raised once the text encoder ran.
struct PromptEncoding {
  const Options* options = nullptr;
  size_t audioRefs = 0;
  std::optional<std::vector<std::string>> pieces;  // the routed prompt's piece texts
  std::optional<int64_t> memoryCap;                // bytes, on a capped command-line render
  H3Models* models = nullptr;
  ProgressCallback progress = [](const Progress&) {};
  StageReport stage = &H3Render::stage;
  Say say = &velmora::say;
  bool encoderRan = false;
};

// `images`: the reference images for the vision tower, float32 [h, w, 3] each. Throws the
// encoder's load errors and Cancellation::Cancelled (then nothing is cached).
EncodedPrompt encodePrompt(PromptEncoding& encoding, const std::vector<at::Tensor>& images);

}  // namespace velmora::H3Render
