#pragma once
// What the adapter's DWD pixel head decodes: the final hidden state of the video rows and the
// time embedding of the last step of each pass (0 base, 1 refine), caught by the transformer's
// final-hidden callback at that step's sigma.
#include <ATen/ATen.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace velmora::H3Render {

class DWDCapture {
 public:
  struct Capture {
    at::Tensor hidden;  // a copy, in the hidden state's own dtype
    at::Tensor tEmb;    // float32
  };

  // The base pass's last sigma above 0 and, for an "adapter" refine, the refine schedule's
  // (0 when it has none); another refine mode is never captured. Throws H3PromptError for a
  // base schedule without a sigma above 0.
  DWDCapture(const std::vector<float>& sigmas, const std::vector<float>& refineSigmas, const std::string& refineMode);

  // The final-hidden callback: keeps the forward whose sigma is exactly the current pass's,
  // replacing an earlier capture of that pass.
  void operator()(float sigma, const at::Tensor& hidden, const at::Tensor& tEmb);

  std::array<float, 2> sigmas{};
  int pass = 0;
  std::map<int, Capture> captures;
};

}  // namespace velmora::H3Render
