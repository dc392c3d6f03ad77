/*
 * Builds the help of the H3 render command: the usage text and a table of its options, held in one
 * CommandHelp that is made on the first call. A row gives the option, the form of its value and a
 * description, with the default where there is one. The storage row and several checkpoint rows
 * come from SharedOptions, and the rest are written out in place. Nothing here parses or checks a
 * value: limits such as those in refuseOutOfBounds are repeated as words, so a changed limit or
 * default has to be changed in this text by hand.
 */
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SharedOptions.hpp"

namespace velmora {

// The table is a function static: the first call builds it, later calls hand back the same object,
// and threads that arrive together wait for one construction. The units in the rows have to follow
// the code that uses them. --vsa-keep is a percentage that applyH3Attention divides by 100, so 10
// becomes 0.1, while --vsa-start is passed on as the fraction it is. A --length of 100 becomes
// 107, the next 17k + 5 (k = 6), which lets --lipsync-duration reach 107 / 24, about 4.46 s.
const CommandHelp& h3RenderHelp() {
  using namespace H3Render;
  // Used by the --clip row, which spells out its default because it also names a twin file. The
  // leading space parts it from the file name before it. Being a std::string, it is also what
  // makes the + in that row compile: neighbouring literals are joined first, and two bare literals
  // cannot be added. It has to stand above the table, which reads it during its one
  // initialization.
  const std::string underRoot = " under the models root";
  // A row holds three strings in a fixed order: option, value form, description. An empty second
  // string marks a switch that takes no value, as for --refine and --guide-audio. Long
  // descriptions are neighbouring literals that the compiler joins with nothing between them, so a
  // piece that continues needs its own space at the end, and a comma lost between two fields would
  // silently merge them. Where a file constant is followed by + 1, the pointer moves past its
  // first character and the help shows the rest; this needs a C string that isn't empty.
  static const CommandHelp help{
      kUsage,
      {
          {"--prompt", "<text>", "the prompt, in the H3 prompt syntax; this or --prompt-file is required"},
          {"--prompt-file", "<file>", "the prompt, read from a UTF-8 file (line breaks at its end dropped)"},
          {"--width", "W", "frame width in pixels, a multiple of 32; required"},
          {"--height", "H", "frame height in pixels, a multiple of 32; required"},
          {"--length", "FRAMES", "frames asked for at 24 fps, rounded up to 17k + 5; required"},
          {"--out", "<dir>", "the run folder that receives render.mp4, audio.wav and the run's other files; "
                             "required"},
          {"--ref", "<image>", "a reference image, repeatable, in order"},
          {"--ref-audio", "<mp3|wav>", "a reference audio clip, repeatable, in order"},
          {"--seed", "N", "seed of the initial noise, 0 to 2^64 - 1; default 0"},
          {"--steps", "N", "base sampling steps of the named scheduler; default 30"},
          {"--shift-video", "X", "schedule shift of the video stream; default 10 (12 with piflow, --sigmas or --pdd)"},
          {"--shift-audio", "X", "schedule shift of the audio stream; default 3"},
          {"--scheduler", "bong_tangent|simple|piflow", "the named base schedule; default bong_tangent"},
          {"--sigmas", "1,...,0", "the whole base schedule, falling from 1 to 0, in place of --steps and "
                                  "--scheduler; default none"},
          {"--sampler", "euler|lcm", "the base sampler; default euler"},
          {"--ref-image-size", "match|max", "how references are sized, never enlarged: match (the area of the "
                                            "frames) or max (short side at most 2048 px); default match"},
          SharedOptions::storage("resident|int8|packed|w8a8", "the transformer", "resident"),
          {"--attention", "vsa|dense", "block-sparse (vsa) or dense video attention; default vsa"},
          {"--vsa-keep", "X", "per cent of the video attention blocks the sparse attention keeps; default 10"},
          {"--vsa-start", "X", "where in the schedule sparse attention begins, as a fraction (0 to 1) of the "
                               "sampling time before the shift; default 0.2"},
          {"--dense-attention", "int8|bf16", "whether dense attention steps run in the int8 kernels or in "
                                             "bfloat16; default int8"},
          {"--prompt-cache", "on|off", "reuse and store encoded prompts under $XDG_CACHE_HOME/velmora/prompt "
                                       "(else ~/.cache/velmora/prompt); default on"},
          {"--first-block-cache", "X", "relative change of the first block's output below which the later "
                                       "blocks reuse their last result (a fraction, e.g. 0.05); 0 turns the "
                                       "cache off; default 0"},
          {"--memory-gb", "GB", "memory cap in GB of 10^9 bytes; each stage's peak is checked against it and "
                                "the render fails when one went over; default no cap"},
          SharedOptions::checkpoint("--unet", "the transformer", kUnetFile + 1),
          {"--clip", "f", "the text encoder checkpoint; default text_encoders/"
                          "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors" + underRoot +
                              ", else its int8_convrot twin"},
          SharedOptions::checkpoint("--vae", "the video VAE", kVAEFile + 1),
          SharedOptions::checkpoint("--audio-vae", "the audio VAE", kAudioVAEFile + 1),
          {"--lora", "file[:strength]", "a LoRA applied to the transformer, repeatable, in order; strength "
                                        "default 1"},
          {"--adapter", "file[:strength]", "a pi-H3 adapter checkpoint applied to the transformer; strength "
                                           "default 1; default none"},
          {"--dwd", "on|off", "decode each pass's last step through the adapter's DWD pixel head (needs "
                              "--adapter); default off"},
          {"--refine-mode", "adapter|plain|upscale", "how the refine pass runs: with the adapter, on the plain "
                                                     "tower, or the latent upscaler alone; default adapter"},
          {"--pdd", "file", "a PDD file (trunk LoRA and head bank of a few-step schedule); it sets the "
                            "schedule; default none"},
          {"--pdd-nfe", "8|6|4", "PDD steps; default the file's own"},
          {"--pdd-lora-strength", "X", "strength of the PDD trunk LoRA (0: baked into the transformer); "
                                       "default 1"},
          {"--pdd-head-strength", "X", "strength of the PDD heads; default 1"},
          {"--pdd-refine", "on|off", "keep PDD on in the refine pass; default off"},
          {"--pdd-check", "error|warn", "what a PDD file made for another tower does: fail or warn; "
                                        "default error"},
          {"--refine", "", "upscale the base latents and run the refine pass; default off"},
          {"--refine-width", "W2", "refine width in pixels; default twice --width"},
          {"--refine-height", "H2", "refine height in pixels; default twice --height"},
          {"--refine-sigmas", "a,b,...", "the refine schedule; default 0.8583,0.5333,0"},
          {"--refine-seed", "N", "seed of the refine noise; default the base seed"},
          SharedOptions::checkpoint("--upscaler", "the latent upscaler", kUpscalerFile + 1),
          {"--base-latents", "latents.safetensors", "load the base latents from this file instead of "
                                                    "sampling them; default none"},
          {"--keep-raw", "on|off", "keep video.u8, the raw frames, after render.mp4 is written; default on"},
          {"--first-frame", "<image|render dir>", "guide the clip's start with an image or the last frames of an "
                                                  "earlier render; default none"},
          {"--guide-frames", "N", "guide frames taken from a render folder, 1 or 17k + 5; default 1"},
          {"--guide-audio", "", "also guide the audio from the earlier render's track; default off"},
          {"--keyframe", "<image>@<frame>", "pin an image at a frame index (negative counts from the end, -1 is "
                                            "the last frame); repeatable"},
          {"--pose", "<depth map>@<frame>", "a depth-map picture for pose control at frame 0 or later; "
                                            "repeatable; needs --control and --pose-weights"},
          {"--control", "<patch>", "the Fun ControlNet 2.0 model patch checkpoint for --pose"},
          {"--pose-weights", "w,...", "one control weight from 0 to 1 per latent frame"},
          {"--pose-strength", "X", "overall control strength, above 0, at most 10; default 1"},
          {"--refine-last-frame", "<image>", "pin the last frame during the refine pass; default none"},
          {"--refine-window", "seconds,overlap", "refine in overlapping windows of that many seconds; default "
                                                 "none"},
          {"--i2v-first", "<image>", "image to video: the first frame (the fl2va tower); default none"},
          {"--i2v-last", "<image>", "image to video: the last frame (with --i2v-first)"},
          {"--lipsync", "<audio>", "an audio track whose slice guides the audio from frame 0; default none"},
          {"--lipsync-start", "S", "start of the slice in the track, in seconds; default 0"},
          {"--lipsync-duration", "S", "length of the slice in seconds; default the clip's length"},
          {"--lipsync-audio", "original|decoded", "which audio the final video carries; default original"},
          {"--fps", "F", "output frame rate, 24 or more; above 24 FILM interpolates render.mp4 to it and "
                         "render24.mp4 keeps the 24 fps video; default 24"},
          {"--latents-dir", "dir", "folder for latents.safetensors and refined_latents.safetensors; default the "
                                   "run folder"},
          {"--interpolate-from", "<render dir>", "with --fps: interpolate an earlier render's video with FILM "
                                                 "only, loading no H3 model"},
          {"--window", "seconds,overlap,anchor", "sample the base in overlapping windows (seconds) with an anchor; "
                                                 "default none"},
          {"--window-ramp", "video,audio", "blend-ramp lengths at the window cuts, in latent frames; default none"},
          {"--window-late", "overlapOffStep,anchorOffStep", "steps from which the window overlap and anchor are "
                                                            "off (0: never); default none"},
          {"--capture-steps", "dir", "save every base step's inputs, predictions and sigma into the folder"},
          {"--teacher", "dir", "teacher forcing from a capture folder; decodes nothing"},
          {"--compare", "dir", "compare every step with a capture folder; default the teacher's"},
          {"--svd-plan", "plan.json", "a low-rank plan applied to the transformer's linear layers at load"},
          {"--preview-dir", "dir", "write preview.mp4 there after each base step from the second"},
          SharedOptions::checkpoint("--preview-weights", "the preview decoder", kPreviewWeightsFile + 1),
          {"--sweep", "plan.json", "sweep a low-rank plan layer by layer against the teacher (with --teacher)"},
          {"--sweep-steps", "a,b,...", "steps at which the sweep evaluates; default 0,3,6,8"},
      }};
  // The reference is to the static itself, so it stays good after the function returns, until the
  // program's statics are destroyed; a table local to the call would be gone by then. The caller
  // doesn't own it and, through const, cannot change what the next caller sees. Text that depends
  // on the current run has no place in the rows, because later calls do not build them again.
  return help;
}

}  // namespace velmora
