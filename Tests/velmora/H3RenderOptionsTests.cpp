// The option list of `velmora h3`: value forms, refusals in scan order, the checks across
// options in their order, defaults and the usage text.
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using Args = std::vector<std::string>;
using H3Render::Options;

// The five required options, then `more`.
Args args(Args more = {}) {
  // The required options come first so that more can override them: a later value replaces an
  // earlier one, and args({"--width", "0"}) is parsed as width 0, not 64.
  Args all{"--prompt", "a fox", "--width", "64", "--height", "64", "--length", "5", "--out", "o"};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Turns a parse into text, so that refusals can be compared whole; "(parsed)" stands for options
// that were accepted. Other exception types aren't caught here. They leave the test body, which
// also ends the loop over the cases.
std::string refusal(const Args& a) {
  try {
    H3Render::parse(a);
  } catch (const SmokeError& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(H3RenderOptions, TheUsageIsTwentyEightLinesIndentedUnderTheCommand) {
  const char* lines[] = {
      "usage: velmora h3 (--prompt <text> | --prompt-file <file>) --width W --height H --length FRAMES",
      "--out <dir> [--ref <image>]... [--ref-audio <mp3|wav>]... [--seed N] [--steps 30]",
      "[--shift-video 10] [--shift-audio 3] [--scheduler bong_tangent|simple|piflow]",
      "[--sigmas 1,0.97,...,0 (in place of --steps/--scheduler)] [--sampler euler|lcm]",
      "[--ref-image-size match|max] [--storage resident|int8|packed]",
      "[--attention vsa|dense] [--vsa-keep 10] [--vsa-start 0.2] [--dense-attention int8|bf16]",
      "[--prompt-cache on|off] [--first-block-cache 0] [--memory-gb 32 (per-stage peaks checked against it)]",
      "[--unet f] [--clip f] [--vae f] [--audio-vae f] [--lora file[:strength]]...",
      "[--adapter pi_h3_adapter.safetensors[:strength] [--dwd on|off]] (pi-H3: --scheduler piflow --steps 2|4)",
      "[--pdd file [--pdd-nfe 8|6|4] [--pdd-lora-strength 1] [--pdd-head-strength 1]",
      "[--pdd-refine on|off] [--pdd-check error|warn]]",
      "[--refine] [--refine-width W2 --refine-height H2] [--refine-sigmas 0.8583,0.5333,0]",
      "[--refine-seed N] [--upscaler f] [--base-latents latents.safetensors]",
      "[--keep-raw on|off] [--first-frame <image|render dir> [--guide-frames N] [--guide-audio]]",
      "[--keyframe <image>@<frame index, negative from the end>]...",
      "[--pose <depth map>@<frame index>]... --control <Fun ControlNet 2.0 patch>",
      "--pose-weights <w per latent frame> [--pose-strength 1] (trevik-h3, corvane-h3)",
      "[--refine-last-frame <image>] [--refine-window seconds,overlap]",
      "[--i2v-first <image> [--i2v-last <image>]] (image to video: the fl2va tower)",
      "[--lipsync <audio> [--lipsync-start 0] [--lipsync-duration s] [--lipsync-audio original|decoded]]",
      "[--fps 60] (FILM on the final render; render.mp4 at that rate, render24.mp4 kept)",
      "[--latents-dir dir] [--interpolate-from <render dir> (with --fps: FILM only, no model)]",
      "[--window seconds,overlap,anchor] [--window-ramp video,audio]",
      "[--window-late overlapOffStep,anchorOffStep]",
      "[--capture-steps dir] [--teacher dir] [--compare dir] [--svd-plan plan.json]",
      "[--preview-dir dir [--preview-weights taeh3.safetensors]] (preview.mp4 after each base step from 2)",
      "[--sweep plan.json [--sweep-steps 0,3,6,8]] (with --teacher)",
      "Width and height must be multiples of 32. Frames round up to 17k + 5 at 24 fps.",
  };
  std::string expected;
  for (int n = 1; n <= 28; ++n) {
    const size_t indent = n == 1 || n == 28 ? 0 : n == 11 || n == 17 ? 19 : 18;
    // The last line has no line feed, so a refusal that ends in the usage text ends without one
    // too.
    expected += std::string(indent, ' ') + lines[n - 1] + (n < 28 ? "\n" : "");
  }
  EXPECT_EQ(std::string(H3Render::kUsage), expected);
}

// The rows fall into three groups. Syntax refusals end in the usage text; bad values are refused
// as the scan reaches them, with a message of their own; checks across options run after the scan,
// in a fixed order. Rows with two mistakes show that order: width 1000 (31.25 × 32) with scheduler
// karras reports the size, and karras with sampler x reports the scheduler.
TEST(H3RenderOptions, RefusalsCarryTheirMessagesInScanAndCheckOrder) {
  const std::string usage = H3Render::kUsage;
  // Flags are matched by exact spelling, and a flag takes the next word as its value whatever it
  // looks like: in "--prompt --width 640" the prompt is "--width", and 640 is then read as a flag.
  // The value is looked for before the name is judged, so a lone --foo at the end needs a value,
  // while --foo 1 is unknown. A missing required option and a width of 0 both give the plain usage
  // text.
  const struct {
    // Several limits are tried just past the edge. 9223372036854775808 is 2^63, one more than a
    // signed 64-bit number holds, and 18446744073709551616 is 2^64, one above the largest seed.
    // 1e39 is beyond a float's 3.4e38. 9300000000 GB is at least 9.3e18 bytes, more than the
    // 9.22e18 of a signed 64-bit count.
    Args args;
    // Compared character for character, blanks included. Where several options clash, the message
    // names them in the check's own order, not the command line's: --steps, --sigmas, --pdd,
    // --scheduler is answered with "drop --pdd, --scheduler, --steps". --sigmas must start at 1,
    // end at 0 and fall at each step, so 1,0.5,0.5,0 and a lone 1 are both refused.
    std::string message;
  } cases[] = {
      // Syntax: the usage text follows.
      {{}, usage},
      {{"--prompt", "x", "--width", "64", "--height", "64", "--length", "5"}, usage},
      {args({"--width", "0"}), usage},
      {args({"--width"}), "--width needs a value\n" + usage},
      {args({"--foo", "1"}), "unknown flag --foo\n" + usage},
      {args({"--foo"}), "--foo needs a value\n" + usage},
      {{"--prompt", "--width", "640", "--height", "64"}, "unknown flag 640\n" + usage},
      {args({"--Width", "64"}), "unknown flag --Width\n" + usage},
      // Value forms.
      {args({"--width", "7abc"}), "--width: not a number: 7abc"},
      {args({"--steps", "2.5"}), "--steps: not a whole number: 2.5"},
      {args({"--width", " 64"}), "--width: not a number:  64"},
      {args({"--width", "9223372036854775808"}), "--width: out of range: 9223372036854775808"},
      {args({"--refine-width", "0x40"}), "--refine-width: not a number: 0x40"},
      {args({"--seed", "-1"}), "--seed: not a seed: -1"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {args({"--seed", "18446744073709551616"}), "--seed: not a seed: 18446744073709551616"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {args({"--refine-seed", "-"}), "--refine-seed: not a seed: -"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {args({"--vsa-keep", "x"}), "--vsa-keep: not a number: x"},
      {args({"--shift-video", "1 "}), "--shift-video: not a number: 1 "},
      {args({"--lipsync-start", "1,5"}), "--lipsync-start: not a number: 1,5"},
      // Hexadecimal and the words for infinity and not-a-number are no decimal text, in any option.
      {args({"--shift-video", "0x10"}), "--shift-video: not a number: 0x10"},
      {args({"--shift-audio", "0x1p2"}), "--shift-audio: not a number: 0x1p2"},
      {args({"--vsa-keep", "nan"}), "--vsa-keep: not a finite number: nan"},
      {args({"--lipsync-duration", "-inf"}), "--lipsync-duration: not a finite number: -inf"},
      {args({"--pdd-head-strength", "1e39"}), "--pdd-head-strength: out of range: 1e39"},
      {args({"--fps", "0x30"}), "--fps must be 24 or more"},
      {args({"--pose-strength", "0x2"}), "--pose-strength above 0, at most 10"},
      {args({"--window", "0x10,2,0"}), "--window seconds,overlap,anchor (overlap < seconds)"},
      {args({"--memory-gb", "0"}), "--memory-gb takes a size in GB"},
      {args({"--memory-gb", "-4"}), "--memory-gb takes a size in GB"},
      {args({"--memory-gb", "nan"}), "--memory-gb: not a finite number: nan"},
      {args({"--memory-gb", "inf"}), "--memory-gb: not a finite number: inf"},
      {args({"--memory-gb", "9300000000"}), "--memory-gb 9300000000: more bytes than a 64-bit count holds"},
      {args({"--pose-strength", "0"}), "--pose-strength above 0, at most 10"},
      {args({"--pose-strength", "10.5"}), "--pose-strength above 0, at most 10"},
      {args({"--fps", "23.976"}), "--fps must be 24 or more"},
      {args({"--refine-mode", "x"}), "--refine-mode adapter|plain|upscale"},
      {args({"--dwd", "yes"}), "--dwd on|off"},
      {args({"--ref-image-size", "min"}), "--ref-image-size match|max"},
      {args({"--storage", "fp8"}), "unknown storage fp8"},
      {args({"--attention", "sparse"}), "--attention vsa|dense"},
      {args({"--dense-attention", "f32"}), "--dense-attention int8|bf16"},
      {args({"--prompt-cache", "On"}), "--prompt-cache on|off"},
      {args({"--lipsync-audio", "mix"}), "--lipsync-audio original|decoded"},
      {args({"--keep-raw", "no"}), "--keep-raw on|off"},
      {args({"--pdd-check", "ignore"}), "--pdd-check error|warn"},
      {args({"--sigmas", ",,"}), "--sigmas: numbers, comma-separated"},
      {args({"--sigmas", "1,x,0"}), "--sigmas: numbers, comma-separated"},
      {args({"--refine-sigmas", "0.8, x "}), "bad sigma  x "},
      {args({"--pose-weights", "0.5,1.5"}), "--pose-weights <one weight from 0 to 1 per latent frame, comma-separated>"},
      {args({"--pose-weights", " 0.5"}), "--pose-weights <one weight from 0 to 1 per latent frame, comma-separated>"},
      {args({"--sweep-steps", "0, 3"}), "--sweep-steps: not a number:  3"},
      {args({"--refine-sigmas", "0.8,nan"}), "bad sigma nan"},
      {args({"--window", "10,10,0"}), "--window seconds,overlap,anchor (overlap < seconds)"},
      {args({"--window", "10,2"}), "--window seconds,overlap,anchor (overlap < seconds)"},
      {args({"--window", "10, 2, 0"}), "--window seconds,overlap,anchor (overlap < seconds)"},
      {args({"--window", "10,2,-1"}), "--window seconds,overlap,anchor (overlap < seconds)"},
      {args({"--refine-window", "4,-1"}), "--refine-window seconds,overlap (overlap < seconds)"},
      {args({"--window-ramp", "1"}), "--window-ramp video,audio (latents)"},
      {args({"--window-late", "1.5,2"}), "--window-late overlapOffStep,anchorOffStep (0 = never)"},
      {args({"--window-late", "-1,2"}), "--window-late overlapOffStep,anchorOffStep (0 = never)"},
      {args({"--keyframe", "@3"}), "--keyframe <image>@<frame index>, e.g. still.png@0 or still.png@-1"},
      {args({"--keyframe", "still.png@"}), "--keyframe <image>@<frame index>, e.g. still.png@0 or still.png@-1"},
      {args({"--keyframe", "still.png"}), "--keyframe <image>@<frame index>, e.g. still.png@0 or still.png@-1"},
      {args({"--pose", "squat.png@-1"}), "--pose <depth map>@<frame index, 0 or more>, e.g. squat.png@123"},
      {args({"--adapter", "a:b"}), "--adapter file[:strength]"},
      // Checks after the scan, in order.
      {args({"--height", "720"}), "width and height must be multiples of 32"},
      {args({"--width", "1000", "--scheduler", "karras"}), "width and height must be multiples of 32"},
      {args({"--scheduler", "karras", "--sampler", "x"}), "--scheduler bong_tangent|simple|piflow (only these are ported)"},
      {args({"--dwd", "on"}), "--dwd on needs --adapter (a pi-H3 DWD adapter)"},
      {args({"--dwd", "on", "--adapter", "a", "--base-latents", "l"}),
       "--dwd decodes each pass's last step; drop --window, --refine-window and --base-latents"},
      {args({"--sampler", "dpm"}), "--sampler euler|lcm"},
      {args({"--sigmas", "1,0.5,0.5,0"}), "--sigmas must fall from 1 to 0, e.g. 1, 0.8, 0.5, 0"},
      {args({"--sigmas", "0.9,0"}), "--sigmas must fall from 1 to 0, e.g. 1, 0.8, 0.5, 0"},
      {args({"--sigmas", "1"}), "--sigmas must fall from 1 to 0, e.g. 1, 0.8, 0.5, 0"},
      {args({"--sigmas", "1,0.5,0.1"}), "--sigmas must fall from 1 to 0, e.g. 1, 0.8, 0.5, 0"},
      {args({"--sigmas", "1,0.5,0", "--steps", "30"}), "--sigmas is the whole schedule; drop --steps"},
      {args({"--steps", "8", "--sigmas", "1,0", "--pdd", "p", "--scheduler", "simple"}),
       "--sigmas is the whole schedule; drop --pdd, --scheduler, --steps"},
      {args({"--sampler", "lcm", "--window", "5,1,0"}), "--sampler lcm with --window isn't ported"},
      {args({"--i2v-last", "b.png"}), "--i2v-last needs --i2v-first"},
      {args({"--i2v-first", "a.png", "--ref", "b.png", "--window", "8,2,0"}),
       "--i2v-first is image to video, which takes no --ref, --window"},
      {args({"--pose", "p.png@0"}), "--pose needs --control <the Fun ControlNet model patch>"},
      {args({"--pose", "p.png@0", "--control", "c"}),
       "--pose needs --pose-weights, one per latent frame (velmora-server computes them from the poses' frames)"},
      {args({"--pose", "p.png@0", "--control", "c", "--pose-weights", "1", "--sweep", "s", "--base-latents", "l"}),
       "--pose doesn't work with --base-latents, --sweep"},
      {args({"--pose", "p.png@3", "--control", "c", "--pose-weights", "1", "--pose", "q.png@3"}),
       "two --pose pictures on one frame"},
      {args({"--pose-strength", "2"}), "--control, --pose-weights and --pose-strength go with --pose"},
      {args({"--keyframe", "k.png@0", "--refine-window", "4,1", "--window", "5,1,0"}),
       "--keyframe doesn't work with --refine-window, --window"},
      {args({"--keyframe", "k.png@-1", "--refine-last-frame", "l.png"}),
       "--keyframe ...@-1 and --refine-last-frame both pin the last frame; use one"},
      {args({"--lipsync", "a.wav", "--guide-audio"}), "--lipsync and --guide-audio both anchor audio from frame 0; use one"},
      {args({"--pdd", "f", "--steps", "8", "--scheduler", "simple"}),
       "--pdd sets the schedule (its block sigmas, shift 12/3); drop --scheduler, --steps"},
      {args({"--pdd", "f", "--first-block-cache", "0.1"}),
       "--pdd with --first-block-cache: the cache reuses an earlier step's trunk, and each PDD head needs its own "
       "step's"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch. The arguments are printed because many
    // rows share one message.
    EXPECT_EQ(refusal(c.args), c.message) << testing::PrintToString(c.args);
  }
}

TEST(H3RenderOptions, ValuesReadAsTheirFormsSay) {
  // One command line holds many forms at once. A strength is split off at the last colon, and for
  // --lora just when a number follows: a:b stays a path with strength 1, while the adapter a:b:0.7
  // is path a:b at 0.7. Numbers may carry a sign, end in a point or have an exponent, as in -0,
  // +7, +4. and 1e2. The x in the window list is passed over, which leaves 10, 2 and 0.
  auto o = H3Render::parse(args({"--refine", "--steps", "20", "--seed", "-0", "--refine-seed", "+7", "--lora",
                                 "style.safetensors:0.5", "--lora", "a:b", "--lora", "plain", "--adapter", "a:b:0.7",
                                 "--window", "x,10,2,0",
                                 "--window-late", "0,3", "--refine-sigmas", "",
                                 "--pdd-refine", "yes", "--storage", "w8a8", "--fps", "24", "--guide-audio",
                                 "--memory-gb", "32", "--vsa-keep", "1e2", "--shift-audio", "+4."}));
  EXPECT_TRUE(o.refine);
  EXPECT_TRUE(o.guideAudio);
  EXPECT_EQ(o.steps, 20);
  EXPECT_EQ(o.seed, 0u);
  EXPECT_EQ(o.refineSeed, 7u);
  ASSERT_EQ(o.loras.size(), 3u);
  EXPECT_EQ(o.loras[0].path, "style.safetensors");
  EXPECT_EQ(o.loras[0].strength, 0.5f);
  EXPECT_EQ(o.loras[1].path, "a:b");
  EXPECT_EQ(o.loras[1].strength, 1.0f);
  EXPECT_EQ(o.loras[2].path, "plain");
  EXPECT_EQ(o.adapter->path, "a:b");
  EXPECT_EQ(o.adapter->strength, 0.7f);
  EXPECT_EQ(o.window->seconds, 10);
  EXPECT_EQ(o.window->overlap, 2);
  EXPECT_EQ(o.window->anchor, 0);
  EXPECT_EQ(o.windowLate->anchorOff, 3);
  EXPECT_EQ(o.shiftVideo, 10.0f);
  EXPECT_EQ(o.shiftAudio, 4.0f);
  EXPECT_TRUE(o.refineSigmas.empty());
  EXPECT_FALSE(o.pddRefine);
  EXPECT_EQ(o.storage, core::Int8Storage::w8a8);
  EXPECT_EQ(o.memoryGB, 32.0);
  EXPECT_EQ(o.vsaKeep, 100.0);
  // Flags are recorded by their full names: --refine is there and --ref isn't, though one begins
  // with the other. Presence matters apart from the value: --steps 30 equals the default, yet it
  // is refused beside --sigmas.
  EXPECT_TRUE(o.given.count("--lora") && o.given.count("--refine") && !o.given.count("--ref"));

  const auto pinned = H3Render::parse(args({"--keyframe", "still.png@-1", "--keyframe", "a@b@2"}));
  // -1 stays as written here; turning it into a frame index is left to encodeConditioning, which
  // makes it 123 for a length of 121. The path ends at the last @, so a@b@2 is a@b at frame 2.
  EXPECT_EQ(pinned.keyframeImages[0].frame, -1);
  EXPECT_EQ(pinned.keyframeImages[1].path, "a@b");
  EXPECT_EQ(pinned.keyframeImages[1].frame, 2);

  // The schedules' shifts.
  const auto manual = H3Render::parse(args({"--sigmas", " 1 ,\t0.5,,-0", "--shift-audio", "2"}));
  // --sigmas trims blanks around each number and drops empty parts, unlike --pose-weights and
  // --sweep-steps, which refuse a leading blank. -0 compares equal to 0 and so passes as the end
  // of the schedule.
  EXPECT_EQ(*manual.sigmasOverride, (std::vector<float>{1, 0.5f, 0}));
  // With --sigmas, --scheduler piflow or --pdd the video shift defaults to 12 instead of 10. A
  // shift on the command line wins over that, as the piflow run with 5 shows; its audio shift
  // stays at 3.
  EXPECT_EQ(manual.shiftVideo, 12.0f);
  EXPECT_EQ(manual.shiftAudio, 2.0f);
  EXPECT_EQ(H3Render::parse(args({"--scheduler", "piflow"})).shiftVideo, 12.0f);
  const auto piflow5 = H3Render::parse(args({"--scheduler", "piflow", "--shift-video", "5"}));
  EXPECT_EQ(piflow5.shiftVideo, 5.0f);
  EXPECT_EQ(piflow5.shiftAudio, 3.0f);
  EXPECT_EQ(H3Render::parse(args({"--pdd", "f", "--pdd-lora-strength", "0"})).shiftVideo, 12.0f);
  EXPECT_EQ(H3Render::parse(args()).shiftVideo, 10.0f);
  // A later value replaces an earlier one; --prompt-file and --prompt share the field.
  fixtures::ScratchDir dir;
  // Binary mode keeps the bytes as written on each platform. The text ends in CR LF, then the
  // UTF-8 form of U+2028, a line separator, and LF; all of it must be trimmed. The stream is a
  // temporary that closes at the end of the statement, so the file is complete before parse opens
  // it.
  std::ofstream(dir / "p.txt", std::ios::binary) << "a cat\r\n\xE2\x80\xA8\n";
  // args() already holds --prompt, so this also shows the file replacing an earlier text; the next
  // check shows the reverse.
  EXPECT_EQ(H3Render::parse(args({"--prompt-file", (dir / "p.txt").string()})).prompt, "a cat");
  EXPECT_EQ(H3Render::parse(args({"--prompt-file", (dir / "p.txt").string(), "--prompt", "b"})).prompt, "b");
  EXPECT_THROW(H3Render::parse(args({"--prompt-file", (dir / "missing.txt").string()})), std::exception);
}

TEST(H3RenderOptions, DefaultsAndModelPathsUnderTheModelsRoot) {
  fixtures::ScratchDir root;
  // Built without parse, so these are the defaults of the type itself, with the given root put in
  // front of the model paths.
  Options o(root.path().string());
  EXPECT_EQ(o.steps, 30);
  EXPECT_EQ(o.scheduler, "bong_tangent");
  EXPECT_EQ(o.refineSigmas, (std::vector<float>{0.8583f, 0.5333f, 0}));
  EXPECT_EQ(o.sweepSteps, (std::vector<int64_t>{0, 3, 6, 8}));
  EXPECT_EQ(o.storage, core::Int8Storage::resident);
  EXPECT_EQ(o.refImageSize, h3::H3References::Sizing::match);
  EXPECT_TRUE(o.promptCache && o.keepRaw && !o.refine && !o.dwd);
  EXPECT_EQ(o.fps, 24.0);
  EXPECT_EQ(o.guideFrames, 1);
  EXPECT_EQ(o.upscaler, root.path().string() + "/latent_upscale_models/h3_upscaler_lms_v0.1.safetensors");
  EXPECT_EQ(o.previewWeights, root.path().string() + "/vae_approx/taeh3.safetensors");
  EXPECT_EQ(o.unet(), root.path().string() + "/diffusion_models/h3/corvane_00001-int8-convrot.safetensors");
  EXPECT_EQ(o.vae(), root.path().string() + "/vae/minimax_h3_video_vae_fp16.safetensors");
  EXPECT_EQ(o.audioVAE(), root.path().string() + "/vae/minimax_h3_audio_vae_fp32.safetensors");
  // The text encoder's default is the file that is there at the first read; once read, the
  // path stays.
  const std::string int8 = root.path().string() + "/text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors";
  const std::string nvfp4 = root.path().string() + "/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";
  // Asks a separate object, because reading o now would fix its path before the files exist.
  EXPECT_EQ(Options(root.path().string()).clip(), nvfp4);  // neither is there
  // An ofstream doesn't create folders and fails without an exception, so without this step
  // neither file would appear and clip() would go on finding nothing.
  std::filesystem::create_directories(root / "text_encoders");
  std::ofstream(int8) << "x";
  // At o's first read the int8 file is the one that exists, so o settles on it. Once both exist o
  // keeps its choice, while a new object takes nvfp4, which is therefore the preferred one.
  EXPECT_EQ(o.clip(), int8);
  std::ofstream(nvfp4) << "x";
  EXPECT_EQ(o.clip(), int8);
  EXPECT_EQ(Options(root.path().string()).clip(), nvfp4);
  // An explicit path replaces even one that was already read and kept.
  o.setClip("/mine");
  EXPECT_EQ(o.clip(), "/mine");
}

}  // namespace
}  // namespace velmora
