/*
 * Holds the usage text and works out the default model paths. The upscaler and preview paths are
 * fixed in the constructor, while the four model files are resolved when first read. Those four
 * accessors share one helper, which stores the default in the optional field, so that a path set
 * by an option wins and a default is computed once.
 */
#include "velmora/H3/H3RenderOptions.hpp"

#include <functional>

#include "velmora/H3/H3Models.hpp"
#include "velmora/Program/Paths.hpp"

namespace velmora::H3Render {

// parse appends this text to some refusals and throws it alone when a required option is absent,
// so an option added to the parser should be added here too.
const char* const kUsage =
    "usage: velmora h3 (--prompt <text> | --prompt-file <file>) --width W --height H --length FRAMES\n"
    "                  --out <dir> [--ref <image>]... [--ref-audio <mp3|wav>]... [--seed N] [--steps 30]\n"
    "                  [--shift-video 10] [--shift-audio 3] [--scheduler bong_tangent|simple|piflow]\n"
    "                  [--sigmas 1,0.97,...,0 (in place of --steps/--scheduler)] [--sampler euler|lcm]\n"
    "                  [--ref-image-size match|max] [--storage resident|int8|packed]\n"
    "                  [--attention vsa|dense] [--vsa-keep 10] [--vsa-start 0.2] [--dense-attention int8|bf16]\n"
    "                  [--prompt-cache on|off] [--first-block-cache 0] [--memory-gb 32 (per-stage peaks checked against it)]\n"
    "                  [--unet f] [--clip f] [--vae f] [--audio-vae f] [--lora file[:strength]]...\n"
    "                  [--adapter pi_h3_adapter.safetensors[:strength] [--dwd on|off]] (pi-H3: --scheduler piflow --steps 2|4)\n"
    "                  [--pdd file [--pdd-nfe 8|6|4] [--pdd-lora-strength 1] [--pdd-head-strength 1]\n"
    "                   [--pdd-refine on|off] [--pdd-check error|warn]]\n"
    "                  [--refine] [--refine-width W2 --refine-height H2] [--refine-sigmas 0.8583,0.5333,0]\n"
    "                  [--refine-seed N] [--upscaler f] [--base-latents latents.safetensors]\n"
    "                  [--keep-raw on|off] [--first-frame <image|render dir> [--guide-frames N] [--guide-audio]]\n"
    "                  [--keyframe <image>@<frame index, negative from the end>]...\n"
    "                  [--pose <depth map>@<frame index>]... --control <Fun ControlNet 2.0 patch>\n"
    "                   --pose-weights <w per latent frame> [--pose-strength 1] (trevik-h3, corvane-h3)\n"
    "                  [--refine-last-frame <image>] [--refine-window seconds,overlap]\n"
    "                  [--i2v-first <image> [--i2v-last <image>]] (image to video: the fl2va tower)\n"
    "                  [--lipsync <audio> [--lipsync-start 0] [--lipsync-duration s] [--lipsync-audio original|decoded]]\n"
    "                  [--fps 60] (FILM on the final render; render.mp4 at that rate, render24.mp4 kept)\n"
    "                  [--latents-dir dir] [--interpolate-from <render dir> (with --fps: FILM only, no model)]\n"
    "                  [--window seconds,overlap,anchor] [--window-ramp video,audio]\n"
    "                  [--window-late overlapOffStep,anchorOffStep]\n"
    "                  [--capture-steps dir] [--teacher dir] [--compare dir] [--svd-plan plan.json]\n"
    "                  [--preview-dir dir [--preview-weights taeh3.safetensors]] (preview.mp4 after each base step from 2)\n"
    "                  [--sweep plan.json [--sweep-steps 0,3,6,8]] (with --teacher)\n"
    "Width and height must be multiples of 32. Frames round up to 17k + 5 at 24 fps.";

Options::Options() : Options(Paths::models()) {}

// Members are initialised in declaration order, and models is declared after the two paths, so the
// root is moved only once both have been built from it. The file constants begin with a slash, so
// the root is given without one: "/m" gives "/m/vae_approx/taeh3.safetensors".
Options::Options(std::string modelsRoot)
    : upscaler(modelsRoot + kUpscalerFile),
      previewWeights(modelsRoot + kPreviewWeightsFile),
      models(std::move(modelsRoot)) {}

namespace {

// Returns a reference into the optional itself, so it lasts as long as the Options object, and a
// later setter changes the text behind it.
const std::string& held(std::optional<std::string>& value, const std::function<std::string()>& fallback) {
  if (!value) value = fallback();
  return *value;
}

}  // namespace

// The first read writes a mutable field even through a const Options, so threads sharing one
// object must not make that read at the same time.
const std::string& Options::unet() const {
  return held(unet_, [&] { return models + kUnetFile; });
}
const std::string& Options::clip() const {
  // This default comes from a function and not from a constant; keeping the first answer means
  // later reads cannot get another one.
  return held(clip_, [&] { return H3Models::defaultTextEncoder(models); });
}
const std::string& Options::vae() const {
  return held(vae_, [&] { return models + kVAEFile; });
}
const std::string& Options::audioVAE() const {
  return held(audioVAE_, [&] { return models + kAudioVAEFile; });
}

}  // namespace velmora::H3Render
