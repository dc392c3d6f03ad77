#pragma once
// The references and guides of an H3 video render, turned into latents, layout keyframes and
// prompt images before the prompt is encoded: image and audio references, a lipsync track, a
// first-frame guide (a still, or the end of an earlier render with its sound), image-to-video
// frames, keyframes, a pinned last frame for the refine pass, and a pose-control video. Each
// input is taken only when its option is given, in that order.
#include <ATen/ATen.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "H3/H3Layout.hpp"
#include "VelmoraCore/AudioClip.hpp"
#include "velmora/H3/H3Models.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/H3/H3RenderStage.hpp"
#include "velmora/H3/H3TemporalShape.hpp"

namespace velmora::H3Render {

struct ConditioningInputs {
  std::vector<at::Tensor> refImageLatents;  // one per --ref
  std::vector<at::Tensor> refAudioLatents;  // the lipsync track first, then each --ref-audio
  std::optional<core::AudioClip> lipsyncClip;
  std::vector<at::Tensor> condLatents;       // first-frame guide, image-to-video frames, keyframes
  std::vector<at::Tensor> condAudioLatents;  // guide audio, lipsync audio guide
  std::vector<h3::H3Layout::Keyframe> keyframes;
  std::vector<at::Tensor> refineCondLatents;  // the same at the refine size
  std::vector<h3::H3Layout::Keyframe> refineKeyframes;
  std::vector<at::Tensor> promptImages, refinePromptImages;  // float32 [h, w, 3] for the prompt encoder
  std::optional<at::Tensor> controlRows;
  int64_t refineWidth = 0, refineHeight = 0;
};

// Throws H3PromptError for inputs that do not fit the clip, and the loaders' and encoders'
// errors unchanged.
ConditioningInputs encodeConditioning(const Options& options, const TemporalShape& shape, H3Models& models,
                                      const std::function<void(const std::string&)>& say = &velmora::say);

}  // namespace velmora::H3Render
