#pragma once
// The H3 video render: parsed options to render.mp4 with its sound, the raw frames and stills,
// audio.wav and the latents in the run folder. It shapes the clip in time, encodes the prompt,
// samples the joint video and audio latents with the transformer of the model cache (whole, in
// windows, or not at all with --base-latents), decodes both and muxes them. `velmora h3` runs
// it through `run`, under the command line's memory policy; the worker calls `render` with its
// own cache and progress callback.
#include <string>
#include <vector>

#include "velmora/H3/H3Models.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/H3/H3RenderProgress.hpp"

namespace velmora::H3Render {

// Throws the first error of any stage (H3PromptError and SmokeError refusals, the components'
// errors, Cancelled); the hooks it put on the cached transformer are gone on every exit.
void render(const Options& options, H3Models& models,
            const ProgressCallback& progress = [](const Progress&) {});

// `velmora h3 <options>`: parse, the command line's memory policy, render, and the memory cap's
// verdict.
void run(const std::vector<std::string>& args);

}  // namespace velmora::H3Render
