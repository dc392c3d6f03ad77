// The H3 video render end to end on tiny model files, in process: its lines, files, progress
// values and repeatability, the base-latents path, the windows and time switches, and the
// refusals before any model loads.
#include <gtest/gtest.h>

#include <cmath>

#include <fstream>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3PDD.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3Transformer.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/H3/H3Render.hpp"
#include "velmora/H3/H3TextEncoder.hpp"
#include "velmora/H3RenderSuite.hpp"
#include "velmora/PAN2Fixture.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/WorkerJobs.hpp"
#include "velmora/WorkerRig.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "velmora/H3/H3DiT.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/Interpolate/Interpolate.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using nlohmann::json;

using test::expectInOrder;
using test::H3Worker;
using test::stageNames;
using H3RenderFiles = test::H3RenderSuite;

// Three renders build on each other: the first samples, the second repeats it with the cached
// prompt, the third decodes the first one's latents. It must be the first test of the suite to
// encode this prompt, because the cache under HOME is shared and the first log is expected to show
// the text encoder at work.
TEST_F(H3RenderFiles, TheTinyClipWritesItsFilesLinesAndProgressAndRepeatsBitForBit) {
  fixtures::ScratchDir out;
  const fs::path d = out / "d";
  const auto first = render(args(d, {"--preview-dir", d.string()}));
  const std::string ds = d.string();
  // The parts stop where a time or a memory size would follow, so only the stable text is pinned.
  // The 0.20 s of audio is the 6400 samples checked below at 32000 a second.
  expectInOrder(first.out,
                {"h3: 64x64, 5 frames (2 latent, 8 audio), 3 steps bong_tangent euler, seed 1, 0 image + 0 audio refs, "
                 "VSA keep 10.0% from 0.2, dense steps int8\n",
                 "encoded references in ", "s (peak ", " GB)\n", "  text encoder: ", "encoded prompt (",
                 " tokens) in ", "loaded DiT (resident) in ", "  resident after load: ", "  step 1/3 ",
                 "  preview: step 2, 5 frames 32x32 in ", "  step 2/3 ", "  preview: step 3, 5 frames 32x32 in ",
                 "  step 3/3 ", "sampled in ", "wrote 5 frames 64x64 to " + ds +
                 "/video.u8 (+ PPM stills)\n", "decoded 5 frames 64x64 + 0.20s audio in ",
                 "mux: " + ds + "/video.u8 @ 24 fps + audio -> " + ds + "/render.mp4\n", "done in "});
  // A preview numbered N is reported just before step N completes, and step 1 has none. The stage
  // entry carries the number of steps to expect, so "DiT/3" is followed by three base steps and
  // "decode/2" by two decode steps.
  EXPECT_EQ(stageNames(first.progress),
            (std::vector<std::string>{"references/0", "text encoder/0", "DiT/3", "step base 1/3", "preview 2/3 32x32",
                                      "step base 2/3", "preview 3/3 32x32", "step base 3/3", "decode/2",
                                      "step decode 1/2", "step decode 2/2"}));

  const auto latents = core::loadSafeTensors(d / "latents.safetensors");
  EXPECT_TRUE(latents.metadata.empty());
  ASSERT_EQ(latents.tensors.size(), 2u);
  // The sizes agree with the header line: 2 latent frames and, in the audio array, 8 latents. The
  // 64 pixel sides become 4 latent cells each.
  EXPECT_EQ(latents.tensors.at("video").array.sizes(), (std::vector<int64_t>{1, 24, 2, 4, 4}));
  EXPECT_EQ(latents.tensors.at("audio").array.sizes(), (std::vector<int64_t>{1, 32, 2, 8}));
  // Raw frames with no header: 5 x 64 x 64 pixels x 3 bytes = 61440 bytes.
  EXPECT_EQ(fs::file_size(d / "video.u8"), 5u * 64 * 64 * 3);
  // Stills are a selection and not one for each frame: 0, 2 and 4 are written here, while frame 1
  // is not.
  for (const char* still : {"frame_000.ppm", "frame_002.ppm", "frame_004.ppm"}) EXPECT_TRUE(fs::exists(d / still));
  EXPECT_FALSE(fs::exists(d / "frame_001.ppm"));
  const std::string wav = support::readFile(d / "audio.wav");
  // A 44-byte header, then 6400 samples x 2 channels x 2 bytes = 25600 bytes of sound, 25644 in
  // all.
  ASSERT_EQ(wav.size(), 44u + 6400 * 2 * 2);
  EXPECT_EQ(wav[22], 2);  // stereo
  // The header keeps its sample rate as a 32-bit number at byte 24, just after the two-byte
  // channel count at 22.
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(wav.data() + 24), 32000u);
  const json streams = test::probeStreams(d / "render.mp4")["streams"];
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(streams[0]["color_space"], "bt709");
  EXPECT_EQ(streams[0]["width"], 64);
  // ffprobe gives frame counts and rates as JSON strings but the width as a number, hence the
  // quotes here and not above.
  EXPECT_EQ(streams[0]["nb_read_frames"], "5");
  EXPECT_EQ(streams[0]["r_frame_rate"], "24/1");
  EXPECT_EQ(streams[1]["codec_name"], "aac");
  EXPECT_TRUE(fs::exists(d / "preview.mp4"));
  // No partial file may be left beside the finished preview.
  EXPECT_FALSE(fs::exists(d / "preview.mp4.part"));

  // The same seed again, the prompt from the cache: the same bytes.
  const fs::path e = out / "e";
  // This run has no --preview-dir, so equal bytes below also show that making previews does not
  // change the result.
  const auto second = render(args(e));
  expectInOrder(second.out, {"loaded cached prompt encoding (", " tokens) in "});
  EXPECT_EQ(second.out.find("  text encoder: "), std::string::npos);
  // Index 1 is the prompt's stage, after the references. A cached prompt takes the place of "text
  // encoder/0".
  EXPECT_EQ(stageNames(second.progress).at(1), "cached prompt/0");
  // The files the render writes itself are compared byte for byte; the muxed mp4 is left out of
  // the comparison.
  for (const char* file : {"latents.safetensors", "video.u8", "audio.wav"}) {
    EXPECT_EQ(support::readFile(e / file), support::readFile(d / file)) << file;
  }

  // Those latents given back: nothing sampled, nothing written beside them.
  const fs::path f = out / "f";
  const auto given = render(args(f, {"--base-latents", (d / "latents.safetensors").string()}));
  EXPECT_NE(given.out.find("loaded base latents [1, 24, 2, 4, 4] from " + (d / "latents.safetensors").string() + "\n"),
            std::string::npos)
      << given.out;
  EXPECT_EQ(given.out.find("  step 1/3"), std::string::npos);
  // The DiT stage is still announced when latents are given, but with 0 steps, since there is
  // nothing to sample.
  EXPECT_EQ(stageNames(given.progress).at(2), "DiT/0");
  EXPECT_FALSE(fs::exists(f / "latents.safetensors"));
  // Decoding the saved latents gives the same frames as decoding them straight after sampling, so
  // the file loses nothing the decoder needs.
  EXPECT_EQ(support::readFile(f / "video.u8"), support::readFile(d / "video.u8"));
}

TEST_F(H3RenderFiles, BaseLatentsOfTheWrongFormFailNamingTheFile) {
  fixtures::ScratchDir out;
  // Returns the full path as a string because the messages below must name the file exactly as it
  // was passed.
  const auto write = [&](const char* name, std::map<std::string, core::StoredTensor> tensors) {
    core::saveSafeTensors(out / name, tensors);
    return (out / name).string();
  };
  // Both tensors have the right form for the 64x64, 5-frame clip. Each file below changes or omits
  // one of them, so each refusal has a single cause.
  const at::Tensor video = at::zeros({1, 24, 2, 4, 4}), audio = at::zeros({1, 32, 2, 8});
  const std::string noAudio = write("a.safetensors", {{"video", video}});
  // Four dimensions instead of five, with the 4x4 cells flattened to 16. The element count is
  // right, so only a check of the shape can catch it.
  const std::string flat = write("b.safetensors", {{"video", at::zeros({1, 24, 2, 16})}, {"audio", audio}});
  const std::string channels = write("c.safetensors", {{"video", video}, {"audio", at::zeros({1, 8, 2, 8})}});
  EXPECT_EQ(refusal(args(out / "o", {"--base-latents", noAudio})),
            "--base-latents " + noAudio + " has no \"audio\" array");
  EXPECT_EQ(refusal(args(out / "o", {"--base-latents", flat})),
            "--base-latents " + flat + ": \"video\" is [1, 24, 2, 16], not [1, 24, T, h, w]");
  EXPECT_EQ(refusal(args(out / "o", {"--base-latents", channels})),
            "--base-latents " + channels + ": \"audio\" is [1, 8, 2, 8], not [1, 32, 2, A]");
  // Latents of another clip than the options describe, with or without a refine.
  const std::string longer = write("e.safetensors", {{"video", at::zeros({1, 24, 7, 4, 4})}, {"audio", audio}});
  // These files have a valid form but belong to another clip: this one is 8 latent cells wide
  // where --width 64 gives 4. The message therefore quotes both the shape found and the shape the
  // options ask for.
  const std::string wider = write("f.safetensors", {{"video", at::zeros({1, 24, 2, 4, 8})}, {"audio", audio}});
  const std::string sound = write("g.safetensors", {{"video", video}, {"audio", at::zeros({1, 32, 2, 28})}});
  const std::string clip = ", the clip of --width 64 --height 64 --length 5 is ";
  const std::pair<std::string, std::string> foreign[] = {
      {longer, ": \"video\" is [1, 24, 7, 4, 4]" + clip + "[1, 24, 2, 4, 4]"},
      {wider, ": \"video\" is [1, 24, 2, 4, 8]" + clip + "[1, 24, 2, 4, 4]"},
      {sound, ": \"audio\" is [1, 32, 2, 28]" + clip + "[1, 32, 2, 8]"},
  };
  for (const auto& [file, message] : foreign) {
    EXPECT_EQ(refusal(args(out / "o", {"--base-latents", file})), "--base-latents " + file + message);
    // Repeated with --refine, whose larger output size must not change which latent shape is
    // expected.
    EXPECT_EQ(refusal(args(out / "o", {"--base-latents", file, "--refine"})), "--base-latents " + file + message);
  }
  EXPECT_FALSE(fs::exists(out / "o"));  // all of these before the run folder, so before any model
  // fill_ writes in place, so the clone keeps the shared audio tensor at zero. The shapes are
  // right here, and only reading the values can find the NaN.
  const std::string broken = write("d.safetensors", {{"video", video}, {"audio", audio.clone().fill_(NAN)}});
  EXPECT_EQ(refusal(args(out / "o", {"--base-latents", broken})),
            "--base-latents " + broken + ": \"audio\" holds non-finite values");
  // Only the finished video must be missing in this case; unlike the shape errors above, nothing
  // is asserted about the run folder.
  EXPECT_FALSE(fs::exists(out / "o/render.mp4"));
}

TEST_F(H3RenderFiles, RefusalsComeBeforeAnyModelLoads) {
  fixtures::ScratchDir out;
  const fs::path o = out / "o";
  // Each case is appended to the tiny clip's arguments, and its message must match in full. The
  // 0.21 s in some of them is the clip's length, 5 frames / 24 fps = 0.208. For --refine-width, 80
  // fails as no multiple of 32, while the height of 32 is a multiple but lies below the clip's 64.
  // The width 4611686018427387904 is 2^62, so multiplying it by the height of 64 would overflow 64
  // bits.
  const struct {
    Args more;
    std::string message;
  } cases[] = {
      {{"--vsa-keep", "-1"}, "--vsa-keep -1: a percentage from 0 to 100"},
      {{"--vsa-keep", "1e300"}, "--vsa-keep 1e+300: a percentage from 0 to 100"},
      {{"--vsa-start", "-1"}, "--vsa-start -1: a fraction of the schedule from 0 to 1"},
      {{"--vsa-start", "1.5"}, "--vsa-start 1.5: a fraction of the schedule from 0 to 1"},
      {{"--first-block-cache", "-0.5"}, "--first-block-cache -0.5: a threshold of 0 (off) or more"},
      {{"--lipsync-start", "-1"}, "--lipsync-start -1: seconds of 0 or more"},
      {{"--lipsync-duration", "1e300"}, "--lipsync-duration 1e+300: seconds above 0, at most the clip's 0.21 s"},
      {{"--lipsync-duration", "0"}, "--lipsync-duration 0: seconds above 0, at most the clip's 0.21 s"},
      {{"--refine-width", "-1"}, "--refine-width -1: 0 (twice --width) or a multiple of 32 from --width's 64"},
      {{"--refine", "--refine-width", "80"}, "--refine-width 80: 0 (twice --width) or a multiple of 32 from --width's 64"},
      {{"--refine", "--refine-height", "32"},
       "--refine-height 32: 0 (twice --height) or a multiple of 32 from --height's 64"},
      {{"--width", "4611686018427387904"},
       "--width 4611686018427387904 --height 64 --length 5: a clip too large to count its latents and memory"},
      {{"--length", "9223372036854775807"},
       "--width 64 --height 64 --length 9223372036854775807: a clip too large to count its latents and memory"},
      {{"--length", "100000000000000"},
       "--width 64 --height 64 --length 100000000000000: a clip too large to count its latents and memory"},
      {{"--interpolate-from", (out / "none").string(), "--fps", "24"}, "--interpolate-from needs --fps above 24"},
      {{"--interpolate-from", (out / "none").string(), "--fps", "60"}, "no render.mp4 in " + (out / "none").string()},
      {{"--window-late", "2,0", "--window", "5,1,0"}, "--window-late with overlap off needs --window-ramp (the cuts)"},
  };
  // Order of checks matters for --interpolate-from: its folder does not exist, yet with --fps 24
  // the message is about the rate. Only with --fps 60 does the missing render.mp4 get reported.
  for (const auto& c : cases) EXPECT_EQ(refusal(args(o, c.more)), c.message) << c.more.front();
  EXPECT_FALSE(fs::exists(o / "latents.safetensors"));
  // A model file of the wrong kind fails with its loader's error.
  const std::string encoder = models().string() + test::kH3TextEncoderFile;
  // Only the fact of a refusal is checked, because the wording belongs to the loader and not to
  // the render.
  EXPECT_NE(refusal(args(o, {"--unet", encoder})), "(rendered)");
  EXPECT_FALSE(fs::exists(o / "latents.safetensors"));
  {
    // The braces limit the variable to this one check; with it still set, --window would be
    // refused for any later render too.
    fixtures::ScopedEnvironment environment;
    environment.set("VELMORA_CHUNK", "");
    EXPECT_EQ(refusal(args(o, {"--window", "5,1,0"})), "--window replaces VELMORA_CHUNK");
  }
  // Time-routed text is refused once the references' stage line is out.
  const std::string routed = "<time 0-1 for=video>\na fox\n</time>";
  // Called directly and not through refusal(), since render() discards the printed text when an
  // exception passes. Here the point is how far the output got: past the references, but not to
  // the text encoder.
  H3Models untouched = commandLineModels();
  testing::internal::CaptureStdout();
  EXPECT_THROW(H3Render::render(H3Render::parse(args(o, {"--prompt", routed})), untouched), h3::H3PromptError);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("encoded references in "), std::string::npos) << printed;
  EXPECT_EQ(printed.find("text encoder"), std::string::npos) << printed;
  EXPECT_EQ(refusal(args(o, {"--prompt", routed})),
            "<time> tags (time-routed text) need the CUDA attention kernels");
  // A file the render would write into its folder, named as one it reads, is refused.
  fs::create_directories(o);
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // render looks at the file.
  std::ofstream(o / "render.mp4") << "earlier";
  EXPECT_EQ(refusal(args(o, {"--lora", (o / "render.mp4").string()})),
            "--out " + o.string() + " would overwrite the input " + (o / "render.mp4").string());
  // The old content shows that the refusal came before anything was opened for writing under that
  // name.
  EXPECT_EQ(support::readFile(o / "render.mp4"), "earlier");
}

// Every folder the render would write into is refused before any work when nothing can be made
// there, naming the folder and the system's reason; the folder stays empty.
TEST_F(H3RenderFiles, AReadOnlyOutputFolderIsRefusedBeforeAnyWork) {
  fixtures::ScratchDir out;
  const fs::path locked = out / "locked", o = out / "o";
  // The second of each pair is the folder the message must name. For locked/run that is the folder
  // asked for, not the parent that blocks it. In the last two cases --out itself is usable, and
  // the refusal comes from the extra folder alone.
  const std::pair<Args, std::string> cases[] = {
      {args(locked), locked.string()},
      {args(locked / "run"), (locked / "run").string()},
      {args(o, {"--latents-dir", locked.string()}), locked.string()},
      {args(o, {"--preview-dir", locked.string()}), locked.string()},
  };
  fixtures::ReadOnlyFolder readOnly(locked);
  for (const auto& [a, folder] : cases) {
    // The render helper would lose the output and progress of a failed run, and both must be shown
    // to be empty, so the capture is done by hand here.
    H3Models cache = commandLineModels();
    Rendered r;
    testing::internal::CaptureStdout();
    try {
      H3Render::render(H3Render::parse(a), cache, [&](const H3Render::Progress& p) { r.progress.push_back(p); });
      // ADD_FAILURE does not leave the test, so the capture is still closed below and the
      // remaining folders are still tried.
      ADD_FAILURE() << folder;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), "cannot write into " + folder + ": Permission denied");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << folder;
    EXPECT_TRUE(r.progress.empty()) << folder;
  }
  EXPECT_TRUE(fs::is_empty(locked));
}

// Values the parser takes but the render cannot use, each refused naming its option and value
// before the run folder exists (so before any model), and the same through a worker job.
TEST_F(H3RenderFiles, ValuesTheRenderCannotUseAreRefusedBeforeAnyModelLoads) {
  fixtures::ScratchDir out;
  const fs::path o = out / "o";
  // Message endings shared by several cases; the option and its value are put in front of them.
  const std::string steps = ": the sampler takes 1 to 10000 steps", shift = ": a shift above 0 and at most 1000",
                    fps = ": at most 1000 frames a second",
                    sigmas = ": two or more sigmas from at most 1 down to 0, each below the one before";
  // Several step counts are chosen for what they become in 32 bits. 4294967299 is 2^32 + 3 and
  // would turn into 3, a legal count; 2147483649 is 2^31 + 1 and would turn negative; 4294967296
  // would turn into step 0. All must be judged at full width. Shifts and sigmas are printed back
  // from the parsed number, so "0" is reported as 0.0 and "1e30" as 1e+30.
  const struct {
    Args more;
    std::string message;
  } cases[] = {
      {{"--steps", "4294967299"}, "--steps 4294967299" + steps},
      {{"--steps", "2147483649"}, "--steps 2147483649" + steps},
      {{"--steps", "0"}, "--steps 0" + steps},
      {{"--steps", "0", "--scheduler", "simple"}, "--steps 0" + steps},
      {{"--sweep-steps", "0,4294967296"}, "--sweep-steps 0,4294967296: steps are numbered 0 to 9999"},
      {{"--shift-video", "0"}, "--shift-video 0.0" + shift},
      {{"--shift-video", "-1"}, "--shift-video -1.0" + shift},
      {{"--shift-video", "1e30"}, "--shift-video 1e+30" + shift},
      {{"--shift-audio", "0"}, "--shift-audio 0.0" + shift},
      {{"--fps", "inf"}, "--fps must be 24 or more"},
      {{"--fps", "1e30"}, "--fps 1e+30" + fps},
      {{"--fps", "48", "--width", "32", "--height", "32"},
       "--fps 48 interpolates with FILM, which needs frames of at least 64x64 pixels; the clip's are 32x32"},
      {{"--refine-sigmas", "nan,0"}, "bad sigma nan"},
      {{"--refine", "--refine-sigmas", ""}, "--refine-sigmas (none)" + sigmas},
      {{"--refine", "--refine-sigmas", "0.5"}, "--refine-sigmas 0.5" + sigmas},
      {{"--refine", "--refine-sigmas", "0.5,0.8,0"}, "--refine-sigmas 0.5,0.8,0.0" + sigmas},
      {{"--refine", "--refine-sigmas", "1.5,0"}, "--refine-sigmas 1.5,0.0" + sigmas},
      {{"--length", "241", "--window", "5,1,0", "--window-ramp", "100,1"},
       "--window-ramp 100.0,1.0: the --window windows overlap by 7 video and 37 audio latents, and a ramp may not be "
       "wider"},
      {{"--length", "241", "--window", "5,1,0", "--window-ramp", "5,40"},
       "--window-ramp 5.0,40.0: the --window windows overlap by 7 video and 37 audio latents, and a ramp may not be "
       "wider"},
      {{"--length", "241", "--refine", "--refine-window", "5,1", "--window-ramp", "8,0"},
       "--window-ramp 8.0,0.0: the --refine-window windows overlap by 7 video latents, and a ramp may not be wider"},
  };
  // The ramp cases exceed one limit each. With overlaps of 7 video and 37 audio latents, "100,1"
  // is too wide for video and "5,40" too wide for audio; "8,0" passes the 7 video latents of the
  // refine windows by one.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(args(o, c.more)), c.message) << testing::PrintToString(c.more);
    // Checked inside the loop, so that a run folder created by mistake is blamed on the case that
    // made it.
    EXPECT_FALSE(fs::exists(o)) << testing::PrintToString(c.more);
  }
  // A ramp as wide as the overlap (it renders), and the upscaler alone with no refine schedule, pass.
  EXPECT_NO_THROW(H3Render::checkOptions(
      H3Render::parse(args(o, {"--length", "241", "--window", "5,1,0", "--window-ramp", "7,37"}))));
  // checkOptions only judges the options and renders nothing, so accepted values can be tested
  // here without loading a model or creating the run folder checked below.
  EXPECT_NO_THROW(H3Render::checkOptions(
      H3Render::parse(args(o, {"--refine", "--refine-mode", "upscale", "--refine-sigmas", ""}))));
  // Above 24 fps the FILM model must be there before anything is sampled.
  EXPECT_EQ(refusal(args(o, {"--fps", "48"})).rfind("--fps 48 needs the FILM model " + Interpolate::defaultModel() + ": ", 0),
            0u);
  EXPECT_FALSE(fs::exists(o));

  // The worker refuses the same before any model: started, then failed.
  H3Worker worker(dir->path() / "resources/qwen25_tokenizer");
  // A worker reports "started" before the options are judged, so a refused job still has two
  // events, the last one carrying the same message as the command line.
  worker.run("z", args(out / "z", {"--shift-audio", "0"}));
  EXPECT_EQ(worker.progress("z"), (std::vector<std::string>{"started", "failed"})) << worker.captured.text();
  EXPECT_EQ(worker.captured.events().back()["error"], "--shift-audio 0.0" + shift);
  // The worker's model cache is still empty, which shows directly that the refusal came before any
  // load.
  EXPECT_TRUE(worker.caches.h3.loaded.empty());
}

TEST_F(H3RenderFiles, WindowsAndTheTimeSwitchesPrintTheirLinesAndSampleTheClip) {
  fixtures::ScratchDir out;
  const auto windowed = render(args(out / "w", {"--length", "241", "--steps", "1", "--window", "5,1,0",
                                                "--preview-dir", (out / "w").string()}));
  // 241 frames are asked for and 243 are made, which last 243 / 24 = 10.1 s. The first two windows
  // overlap by 1 s. The third ends with the clip and starts at 5.0 s, so it overlaps the second by
  // 4.4 s instead of being cut short. The single sampling step runs once per window, giving three
  // window lines before "step 1/1".
  expectInOrder(windowed.out, {"h3: 64x64, 243 frames (72 latent, 405 audio)", "  base windows: 0.0-5.2 s, 4.2-9.4 s, "
                               "5.0-10.1 s, anchor 0.00 s (", " tokens max)\n", "    step 1 window 1/3 ",
                               "    step 1 window 3/3 ", "  step 1/1 ",
                               "sampled in 3 windows in ", "decoded 243 frames 64x64"});
  // A preview folder was given, yet this windowed one-step run must neither print a preview nor
  // write a preview file.
  EXPECT_EQ(windowed.out.find("  preview:"), std::string::npos);
  EXPECT_FALSE(fs::exists(out / "w/preview.mp4"));

  fixtures::ScopedEnvironment environment;
  // Set only after the windowed render, because --window is refused while this variable is set.
  // The clip lasts 5 / 24 = 0.21 s, so chunks of 0.1 s make three, the last one short.
  environment.set("VELMORA_CHUNK", "0.1");
  const auto chunked = render(args(out / "c", {"--steps", "1"}));
  expectInOrder(chunked.out, {"  chunked attention: 3 chunks of 0.1 s, each sees +-1 (VELMORA_CHUNK)\n",
                              "loaded DiT (resident) in ", "sampled in "});
}

TEST_F(H3RenderFiles, AWorkerJobReportsItsStagesStepsAndPreviewsAndKeepsTheTower) {
  fixtures::ScratchDir out;
  H3Worker worker(dir->path() / "resources/qwen25_tokenizer");
  // The prompt cache is off because an earlier test may have stored this prompt, and the events
  // below expect the text encoder to run.
  const std::string printed = worker.run("a", args(out / "a", {"--preview-dir", (out / "a").string(), "--memory-gb",
                                                               "32", "--prompt-cache", "off"}));
  // The same stages, steps and previews as the direct render reports, between the worker's own
  // "started" and "finished".
  EXPECT_EQ(worker.progress("a"),
            (std::vector<std::string>{"started", "references/0", "text encoder/0", "DiT/3", "step base 1/3",
                                      "preview 2/3 32x32", "step base 2/3", "preview 3/3 32x32", "step base 3/3",
                                      "decode/2", "step decode 1/2", "step decode 2/2", "finished"}))
      << worker.captured.text();
  EXPECT_EQ(printed.find("memory cap"), std::string::npos);  // a job's --memory-gb changes nothing
  EXPECT_TRUE(fs::exists(out / "a/render.mp4"));
  // The tower stays for the next job, which loads nothing.
  auto tower = worker.caches.h3.loaded.at(H3Models::Kind::dit).model;
  const H3Render::Options next = H3Render::parse(args(out / "b"));
  // Asks what the next job would have to load for its tower. Zero means that the kept model
  // matches the file and storage its options name.
  EXPECT_EQ(worker.caches.h3.loadBytes(H3Models::Kind::dit, next.unet(), next.storage), 0);
  worker.run("b", args(out / "b"));
  EXPECT_EQ(worker.progress("b").back(), "finished");
  // Comparing pointers is enough to rule out a reload: the local tower still holds the first
  // model, so a new one could not take its address.
  EXPECT_EQ(worker.caches.h3.loaded.at(H3Models::Kind::dit).model, tower);
}

// Gives the transformer inside the DiT the worker kept. A job must have loaded one first, since
// at() throws when the entry is missing. The static cast relies on the dit key being used for
// H3DiTModel alone, and the result of the dynamic cast is used without a null check, so the kept
// model has to be an H3DiT.
std::shared_ptr<h3::H3Transformer> keptTower(H3Worker& worker) {
  const auto model = std::static_pointer_cast<H3DiTModel>(worker.caches.h3.loaded.at(H3Models::Kind::dit).model);
  return std::dynamic_pointer_cast<H3DiT>(model)->model;
}

// The reference cast throws std::bad_cast when the named layer is not a DenseLinear, so a test
// cannot go on to compare the wrong kind of weight.
at::Tensor denseWeight(const h3::H3Transformer& tower, const std::string& name) {
  return dynamic_cast<const core::DenseLinear&>(*tower.linear(name)).weight();
}

// A LoRA file of one rank-2 factor on `target` of the render's tower.
void writeTowerLoRA(fixtures::TinyCheckpoint& file, h3::H3Transformer& tower, const std::string& target, uint64_t seed) {
  // The sizes come from the layer itself: A is 2 x inputs and B is outputs x 2, so B times A has
  // the weight's shape and a rank of at most 2. Two seeds are used per call, seed and seed + 1, so
  // calls should be given seeds at least 2 apart.
  const auto layer = tower.loraLayer(target);
  file.add(target + ".lora_A.weight", fixtures::randomTensor({2, layer->inFeatures()}, at::kFloat, seed) * 0.01);
  file.add(target + ".lora_B.weight", fixtures::randomTensor({layer->outFeatures(), 2}, at::kFloat, seed + 1) * 0.01);
}

// The first job changes the kept tower in three ways, the second asks for none of them and must
// get the tower as it was loaded. This guards jobs that share a worker from affecting each other's
// results.
TEST_F(H3RenderFiles, AJobWithoutLoRAsPDDOrAdapterFindsNoneOfAnEarlierJobsOnTheKeptTower) {
  test::installH3PDDReferences();
  fixtures::ScratchDir out;
  const std::string root = models().string();
  // A second tower read from the same file, never given to the worker. It supplies the layer sizes
  // for the patches and the unpatched weights for the last comparison.
  h3::H3Transformer tower(root + H3Render::kUnetFile, core::Int8Storage::resident);
  fixtures::TinyCheckpoint lora, adapter;
  writeTowerLoRA(lora, tower, "blocks.0.mlp.fc1", 3);
  lora.write(out / "l.safetensors");
  // Half the original weight, so a replacement left behind would differ clearly from the original.
  // The same file also carries a LoRA for another layer, which is why the log counts one replaced
  // linear and one LoRA module.
  adapter.add("blocks.1.mlp.fc2.weight", denseWeight(tower, "blocks.1.mlp.fc2").to(at::kFloat) * 0.5);
  writeTowerLoRA(adapter, tower, "blocks.2.attn.out_proj", 5);
  adapter.write(out / "a.safetensors");
  fixtures::TinyH3PDD pdd;
  // The PDD file is built for the same tiny tower as the render's model, so that its parts fit.
  pdd.tower = test::tinyH3RenderTower();
  pdd.write(out / "p.safetensors");

  H3Worker worker(dir->path() / "resources/qwen25_tokenizer");
  Args patched = args(out / "a", {"--lora", (out / "l.safetensors").string(), "--adapter",
                                  (out / "a.safetensors").string() + ":0.5", "--pdd", (out / "p.safetensors").string()});
  // Drops "--steps" and its value so that the PDD job runs without an explicit step count. It
  // erases everything up to "--seed", so it depends on args() placing the two options next to each
  // other.
  patched.erase(std::find(patched.begin(), patched.end(), "--steps"), std::find(patched.begin(), patched.end(), "--seed"));
  const std::string printed = worker.run("a", patched);
  ASSERT_EQ(worker.progress("a").back(), "finished") << worker.captured.text() << printed;
  expectInOrder(printed, {"  adapter a.safetensors: 1 replaced linears, 1 LoRA modules (",
                          "  lora l.safetensors x1.0: 1 modules, rank 2\n", "  pdd: ref2va tower (",
                          "  pdd: trunk LoRA, ", "loaded DiT (resident) in "});
  const auto dit = keptTower(worker);
  // Confirms that every patch really reached the tower. Without this, the checks after the second
  // job could pass with nothing to remove.
  EXPECT_TRUE(dit->loraGroups().count("user") && dit->loraGroups().count("pdd") && dit->adapterOriginals && dit->pdd);

  const H3Render::Options plain = H3Render::parse(args(out / "b"));
  EXPECT_EQ(worker.caches.h3.loadBytes(H3Models::Kind::dit, plain.unet(), plain.storage), 0);
  worker.run("b", args(out / "b"));
  ASSERT_EQ(worker.progress("b").back(), "finished") << worker.captured.text();
  // The same object as before, so the checks that follow look at a tower that was cleaned, and not
  // at a freshly loaded one.
  EXPECT_EQ(keptTower(worker), dit);
  EXPECT_TRUE(dit->loraGroups().empty()) << testing::PrintToString(dit->loraGroups());
  EXPECT_FALSE(dit->adapterOriginals);
  EXPECT_FALSE(dit->pdd);
  // The replaced weight must be back exactly, not merely close, hence equal() and no tolerance.
  EXPECT_TRUE(at::equal(denseWeight(*dit, "blocks.1.mlp.fc2"), denseWeight(tower, "blocks.1.mlp.fc2")));
}

TEST_F(H3RenderFiles, ACancelWhileSamplingEndsTheJobCancelledAndAFailedMuxFailsIt) {
  fixtures::ScratchDir out;
  const JobKind original = WorkerJobs::select({});
  JobKind cancelling = original;
  // Wraps the usual parse step, so the job itself is the real one and only its progress callback
  // is changed.
  cancelling.parse = [parse = original.parse](const std::vector<std::string>& a) -> PreparedRender {
    auto job = parse(a);
    return [job](WorkerCaches& caches, const H3Render::ProgressCallback& progress) {
      job(caches, [&](const H3Render::Progress& p) {
        // The event is passed on before the cancel, so the worker still sees the step. The first
        // step reported already asks for the cancel, while sampling is under way.
        progress(p);
        if (std::holds_alternative<H3Render::Progress::Step>(p.value)) core::Cancellation::cancel();
      });
    };
  };
  WorkerJobs::define(cancelling);
  H3Worker worker(dir->path() / "resources/qwen25_tokenizer");
  worker.run("a", args(out / "a"));
  // Both the job kind and the cancel request are shared by the whole process. They are put back
  // before the second job, and for the tests that run later.
  WorkerJobs::define(original);
  core::Cancellation::reset();
  EXPECT_EQ(worker.progress("a").back(), "cancelled") << worker.captured.text();
  EXPECT_FALSE(fs::exists(out / "a/video.u8"));

  // An ffmpeg that fails: the job fails with the mux's line and keeps what it wrote.
  const fs::path bin = out / "bin";
  fixtures::writeScript(bin / "ffmpeg", "exit 3\n");
  std::string printed;
  {
    // Puts the failing script ahead of the real ffmpeg for this job only; the log is declared
    // outside the braces so that it can be checked afterwards.
    fixtures::PathPrefix path(bin);
    printed = worker.run("b", args(out / "b"));
  }
  const auto last = worker.captured.events().back();
  EXPECT_EQ(last["event"], "failed");
  EXPECT_EQ(last["error"], "no mp4 (ffmpeg exited 3)");
  // The printed line also gives the command for muxing by hand, which is of use because the frames
  // and sound are kept.
  EXPECT_NE(printed.find("no mp4 (ffmpeg exited 3); mux with: ffmpeg -v error -y -f rawvideo"), std::string::npos)
      << printed;
  for (const char* kept : {"video.u8", "frame_000.ppm", "audio.wav", "latents.safetensors"})
    EXPECT_TRUE(fs::exists(out / "b" / kept)) << kept;
  EXPECT_FALSE(fs::exists(out / "b/render.mp4"));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// `velmora h3` as installed, at the default model paths: the memory cap's lines and verdict,
// the dense fallback, and the refusals of the command line alone.
TEST(H3Command, TheInstalledProgramRendersUnderItsMemoryCapAndReportsStagesOverIt) {
  namespace fs = std::filesystem;
  test::InstalledH3 installed;
  // The prompt comes from a file here, with a newline at its end, and no model paths are given, so
  // the defaults of the installed program are used.
  std::ofstream(installed.dir / "p.txt") << "a red fox\n";
  const fs::path d = installed.dir / "d";
  const std::vector<std::string> clip{"h3", "--prompt-file", (installed.dir / "p.txt").string(), "--width", "64",
                                      "--height", "64", "--length", "5", "--steps", "3", "--seed", "1", "--out",
                                      d.string(), "--preview-dir", d.string()};
  auto withMore = [&](std::vector<std::string> more) {
    auto all = clip;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // With this set to off, the program must report that it falls back to dense attention and still
  // finish the clip.
  installed.variables["VELMORA_METAL_ATTN"] = "off";
  auto r = installed.run(withMore({"--memory-gb", "32"}));
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  // GB means 10^9 bytes here: --memory-gb 32 is reported as 32000000000 bytes and the cache of
  // 2000000000 bytes as 2.0 GB.
  expectInOrder(r.out, {"H3 memory configuration {\"cache_bytes\":2000000000,\"memory_bytes\":32000000000,"
                        "\"override\":false}\nmemory cap: 32.0 GB (ATen limit 32.0 GB, cache 2.0 GB)\n",
                        "h3: 64x64, 5 frames (2 latent, 8 audio), 3 steps bong_tangent euler, seed 1",
                        "note: INT8/VSA attention kernels are unavailable here; running dense bf16 SDPA\n",
                        "loaded DiT (resident) in ", "  step 3/3 ", "mux: ", "done in ",
                        "memory cap: every stage stayed under 32.0 GB\n"});
  EXPECT_TRUE(fs::exists(d / "render.mp4"));
  EXPECT_TRUE(fs::exists(d / "preview.mp4"));

  installed.variables.erase("VELMORA_METAL_ATTN");
  installed.variables["VELMORA_MLX_CACHE_GB"] = "1";
  // Runs the plain clip, since the refusal depends on --memory-gb being absent. The variable is
  // erased afterwards so that the next error can only come from the step count.
  r = installed.run(clip);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "error: VELMORA_MLX_CACHE_GB requires --memory-gb\n");
  installed.variables.erase("VELMORA_MLX_CACHE_GB");
  r = installed.run(withMore({"--steps", "4294967299"}));
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "error: --steps 4294967299: the sampler takes 1 to 10000 steps\n");
  EXPECT_EQ(r.out.find("h3: "), std::string::npos) << r.out;  // refused before the header and any model

  // A cap below every stage's peak: each stage says so, every file is written, the command fails.
  const fs::path e = installed.dir / "e";
  // The cap is 0.000001 GB = 1000 bytes, which any stage exceeds and which prints as 0.0 GB. The
  // prompt cache is off because the first run used the same prompt, and a cached encoding would
  // skip the stage expected first below.
  r = installed.run({"h3", "--prompt", "a red fox", "--width", "64", "--height", "64", "--length", "5", "--steps",
                     "2", "--out", e.string(), "--memory-gb", "0.000001", "--prompt-cache", "off"});
  // Going over the cap is a verdict given at the end and does not stop the render: the exit code
  // is 1, yet "done in" is printed and all outputs exist.
  EXPECT_EQ(r.status.code, 1);
  expectInOrder(r.out, {"encoded prompt (", "  OVER CAP: encoded prompt (", "loaded DiT (resident) in ",
                        "  OVER CAP: loaded DiT (resident) peaked at ", "  OVER CAP: sampled peaked at ",
                        "  OVER CAP: decoded 5 frames peaked at ", "done in "});
  // rfind at position 0 tests how the text begins, leaving out the measured sizes. One error line
  // lists the stages that went over, separated by commas.
  EXPECT_EQ(r.err.rfind("error: over the 0.0 GB cap: encoded prompt (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(", sampled ("), std::string::npos) << r.err;
  for (const char* file : {"latents.safetensors", "video.u8", "audio.wav", "render.mp4"})
    EXPECT_TRUE(fs::exists(e / file)) << file;
}

}  // namespace
}  // namespace velmora
