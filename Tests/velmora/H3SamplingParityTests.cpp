// h3-sample and h3-refine on dumps our own stages wrote from a tiny tower (and upscaler).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "Fixtures/Model/TinyH3Upscaler.hpp"
#include "H3/H3DenoiserModel.hpp"
#include "H3/H3LatentUpscaler.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Sampler.hpp"
#include "H3/H3Sigmas.hpp"
#include "H3/H3Transformer.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/RenderSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::agrees;

// The tower's 24 video and 32 audio channels match the latents both dumps write, and one main
// block keeps the runs short. The dumps name the tower relative to diffusion_models, while neither
// they nor the commands name an upscaler, so its file name here is what the command has to find.
struct InstalledRefine : test::InstalledProgram {
  InstalledRefine() {
    fs::create_directories(models / "diffusion_models/h3");
    fs::create_directories(models / "latent_upscale_models");
    fixtures::TinyH3Transformer tower;
    tower.latents = 24;
    tower.audioLatents = 32;
    tower.mainBlocks = 1;
    tower.write(models / "diffusion_models/h3/tiny.safetensors");
    fixtures::TinyH3Upscaler{}.write(models / "latent_upscale_models/h3_upscaler_lms_v0.1.safetensors");
  }
};

// A 32 x 32 base clip of 2 latent frames refined at twice the size in two steps, with the inputs
// of both refine calls.
struct RefineDump {
  using Installed = InstalledRefine;
  // Plays the refine once in process and saves each input the command will need or compare:
  // conditioning, base latents, noise with its schedule, the states before both calls, and the
  // result. The order follows the data, since the noise takes its size from the upscaled latent
  // and the first state is mixed from both.
  static void write(const Installed& installed, const fs::path& dump) {
    fs::create_directories(dump);
    const std::string m = installed.models.string();
    const uint64_t seed = 9;
    const at::Tensor context = fixtures::randomTensor({1, 5, 24}, at::kFloat, 4);
    const std::vector<int> tags{1, 1, 1, 0, 1};
    test::saveArrays(dump / "cond.safetensors", {{"context", context}, {"token_tags", at::tensor(tags, at::kInt)}});
    // There are no references, in agreement with the empty "ref_blocks" below, so the file is
    // present but has no "video" rows.
    test::saveArrays(dump / "cond_rows.safetensors", {{"unused", at::zeros({1})}});
    const at::Tensor video = fixtures::randomTensor({1, 24, 2, 2, 2}, at::kFloat, 5);
    const at::Tensor audio = fixtures::randomTensor({1, 32, 2, 5}, at::kFloat, 6);
    test::saveArrays(dump / "final.safetensors", {{"video", video}, {"audio", audio}});
    const at::Tensor upscaled = h3::H3LatentUpscaler(m + "/latent_upscale_models/h3_upscaler_lms_v0.1.safetensors")
                                    .upscale(video, 64, 64, true);
    // The command draws this noise again from the seed in run.json and reports whether it is
    // identical, so the seed and the two shapes must stay as recorded.
    const auto [noiseVideo, noiseAudio] = h3::H3Noise::initial(seed, upscaled.sizes().vec(), audio.sizes().vec());
    const std::vector<float> sigmas{0.9f, 0.6f, 0.0f};
    test::saveArrays(dump / "refine_noise.safetensors",
                     {{"video", noiseVideo}, {"audio", noiseAudio}, {"sigmas", at::tensor(sigmas)}});
    // The audio runs on its own schedule: the video's shift of 12 is undone and the audio's shift
    // of 3 applied, the same pair H3Sampler gets below. For 0.9, t = 0.9 / 2.1 = 0.4286 and sa =
    // 1.2857 / 1.8571 = 0.6923, so the held audio is scaled by 0.9 / 0.6923 = 1.3.
    const float a = 0.9f, t = a / (12 + (1 - 12) * a), sa = 3 * t / (2 * t + 1);
    // The first video state is the upscaled latent noised to the first sigma, 0.9 noise and 0.1
    // latent; the audio is held and gets no noise, just the scale.
    test::saveArrays(dump / "refcall00.safetensors",
                     {{"x_video", noiseVideo * 0.9f + upscaled * (1 - 0.9f)}, {"x_audio", audio * (a / sa)}});
    h3::H3Transformer dit(m + "/diffusion_models/h3/tiny.safetensors", core::Int8Storage::resident);
    const h3::H3Layout layout(5, 2, 4, 4, 5);
    // Indexing drops the batch dimension, leaving 5 rows to match the five tags and the layout's
    // text length. The two empty values stand for no reference rows.
    const h3::H3Transformer::Conditioning conditioning{dit.refineText(context[0]), tags, std::nullopt, std::nullopt};
    h3::H3TransformerModel model(dit);
    const at::Tensor refined = h3::H3Sampler(12, 3).refine(model, upscaled, audio, noiseVideo, sigmas, conditioning, layout,
                                                           [&](int i, const at::Tensor& state) {
                                                             // The state after step 0 is the input of call 1. The
                                                             // state after step 1 is the result itself, which
                                                             // goes to refined.safetensors instead.
                                                             if (i == 0) test::saveArrays(dump / "refcall01.safetensors", {{"x_video", state}});
                                                           });
    test::saveArrays(dump / "refined.safetensors", {{"upscaled", upscaled}, {"video", refined}});
    // The attention the tower above ran: dense bfloat16, so that the replay takes it too.
    std::ofstream(dump / "run.json") << json{{"args", {{"seed", seed}, {"width", 32}, {"height", 32}, {"unet", "h3/tiny.safetensors"},
                                                       {"attention", "dense"}, {"dense_attention", "bf16"}}},
                                              {"ref_blocks", json::array()}}
                                            .dump();
  }
};
using H3RefineParity = test::DumpSuite<RefineDump>;

// Each label is one stage of the replay, in the order the data passes through, so the first one
// that disagrees shows where a change came in.
TEST_F(H3RefineParity, EveryPieceAgreesWithOurOwnRefine) {
  std::string out = run({"h3-refine", "--dump", dump.string()});
  EXPECT_NE(out.find("upscaled [1, 24, 2, 2, 2] -> [1, 24, 2, 4, 4] in "), std::string::npos) << out;
  for (const char* name : {"upscaled vs ComfyUI", "call 0 video input", "call 0 audio input (held)", "refined video"}) {
    EXPECT_TRUE(agrees(out, name)) << name << "\n" << out;
  }
  for (const char* line : {"refine noise: video identical, audio identical\n", "refine sigmas [0.9, 0.6, 0.0]\n",
                           "  after refine step 0: video cos 1.000000\n", "\nrefined 2 steps in "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  // No third call is recorded, so the state after the last step has nothing to be compared with;
  // the "refined video" line covers it.
  EXPECT_EQ(out.find("after refine step 1"), std::string::npos);
  EXPECT_NE(out.find("  refined video vs upscaled input (how much the refine changed): rel max err "), std::string::npos);

  // Our upscale is the dump's here, so the refine agrees either way.
  EXPECT_TRUE(agrees(run({"h3-refine", "--our-upscale", "--dump", dump.string(), "--storage", "int8"}), "refined video"));

  // The changed seed makes the redrawn video noise differ, and the audio noise also gets another
  // shape. Both are reported and the run goes on with the recorded arrays. Without
  // refcall00.safetensors the comparison of call 0 is left out, not failed.
  const fs::path other = edited("other", [](json& r) { r["args"]["refine_seed"] = 10; }, [](const fs::path& d) {
    fs::remove(d / "refcall00.safetensors");
    auto noise = Ideogram4Parity::readArrays((d / "refine_noise.safetensors").string());
    noise["audio"] = noise["audio"].reshape({1, 32, 10}).contiguous();
    test::saveArrays(d / "refine_noise.safetensors", noise);
  });
  out = run({"h3-refine", "--dump", other.string()});
  EXPECT_NE(out.find("refine noise: video DIFFERS, audio DIFFERS\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("call 0"), std::string::npos) << out;
}

TEST_F(H3RefineParity, MalformedDumpsAndOptionsAreRefused) {
  // None of these reaches the dump, as no directory "d" is written. An unknown flag is named even
  // where the required --dump is missing too.
  const std::vector<std::pair<std::vector<std::string>, std::string>> options{
      {{"--storage", "fp8", "--dump", "d"}, "unknown storage fp8"},
      {{"--dump"}, "--dump needs a value"},
      {{"--our-upscale"}, "--dump <dir> is required"},
      {{"--call", "1"}, "unknown flag --call"},
  };
  for (const auto& [args, message] : options) EXPECT_EQ(test::parseError(runH3Refine, args), message);
  // Each edit breaks one entry of an otherwise good run.json, so the message has to name that
  // entry.
  const std::vector<std::pair<std::function<void(json&)>, std::string>> cases{
      {[](json& r) { r["ref_blocks"] = {{{"kind", "depth"}}}; }, "unsupported ref kind depth"},
      {[](json& r) { r["ref_blocks"] = {{{"kind", "image"}, {"latent_h", 2}}}; }, "\"latent_w\" is not an integer"},
      {[](json& r) { r.erase("ref_blocks"); }, "run.json \"ref_blocks\" is not a list"},
      {[](json& r) { r["args"]["seed"] = -1; }, "run.json args \"seed\" is negative: -1"},
      {[](json& r) { r["args"].erase("width"); }, "run.json args has no \"width\""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string err = run({"h3-refine", "--dump", edited("bad" + std::to_string(i), cases[i].first).string()}, 1);
    EXPECT_NE(err.find(cases[i].second), std::string::npos) << err;
  }
  // Refused before the upscaler loads, so in process: a refine size the upscaled latent does not
  // have, and a schedule that is no time.
  const fs::path wide = edited("wide", [](json& r) { r["args"]["refine_width"] = 30000; });
  EXPECT_EQ(fixtures::errorText([&] { runH3Refine({"--dump", wide.string()}); }),
            "run.json args refine size 30000x64 (\"refine_width\", \"refine_height\" or twice \"width\", "
            "\"height\") is not the size of refined.safetensors \"upscaled\" [1, 24, 2, 4, 4]");
  const fs::path nan = edited("nan", [](json&) {}, [](const fs::path& d) {
    auto noise = Ideogram4Parity::readArrays((d / "refine_noise.safetensors").string());
    // The position in the message is the index into the schedule, 0 here and 1 in the h3-sample
    // test.
    noise["sigmas"] = at::tensor(std::vector<float>{NAN, 0});
    test::saveArrays(d / "refine_noise.safetensors", noise);
  });
  EXPECT_EQ(fixtures::errorText([&] { runH3Refine({"--dump", nan.string()}); }),
            "refine_noise.safetensors \"sigmas\" holds nan at 0, not a finite time");
}

// A 3-step base pass on a 32 x 32 clip of 2 latent frames along bong_tangent(3), with the
// state after steps 0 and 1 as the inputs of calls 1 and 2.
struct SampleDump {
  using Installed = InstalledRefine;
  // Runs the base pass once in process and records its noise, schedule, intermediate states and
  // final latents. The text length of 5, the 2 x 2 x 2 video latent and the 6 audio latents appear
  // in the tensors and again in the layout, and have to be changed in both.
  static void write(const Installed& installed, const fs::path& dump) {
    fs::create_directories(dump);
    const at::Tensor context = fixtures::randomTensor({1, 5, 24}, at::kFloat, 4);
    const std::vector<int> tags{1, 1, 0, 1, 1};
    test::saveArrays(dump / "cond.safetensors", {{"context", context}, {"token_tags", at::tensor(tags, at::kInt)}});
    test::saveArrays(dump / "cond_rows.safetensors", {{"unused", at::zeros({1})}});
    const auto [video, audio] = h3::H3Noise::initial(3, {1, 24, 2, 2, 2}, {1, 32, 2, 6});
    // Three steps need four sigmas, as each step goes from one to the next. The command computes
    // the same schedule when run.json names bong_tangent with 3 steps and is expected to find an
    // error of exactly 0, so these arguments must equal its own.
    const std::vector<float> sigmas = h3::H3Sigmas::bongTangent(3, 1, 0.5, 0, 0.6, 0.6, 0.2, 0.2);
    test::saveArrays(dump / "noise.safetensors", {{"video", video}, {"audio", audio}, {"sigmas", at::tensor(sigmas)}});
    h3::H3Transformer dit(installed.models.string() + "/diffusion_models/h3/tiny.safetensors", core::Int8Storage::resident);
    const h3::H3Transformer::Conditioning conditioning{dit.refineText(context[0]), tags, std::nullopt, std::nullopt};
    h3::H3TransformerModel model(dit);
    const auto [v, a] = h3::H3Sampler(12, 3).sample(model, video, audio, sigmas, conditioning, h3::H3Layout(5, 2, 2, 2, 6),
                                                    {}, {}, {}, [&](int i, const at::Tensor& sv, const at::Tensor& sa) {
                                                      // Steps 0 and 1 give the inputs of calls 1 and 2,
                                                      // saved as call01 and call02. Step 2 gives the final
                                                      // latents, which have their own file.
                                                      if (i < 2) {
                                                        test::saveArrays(dump / ("call0" + std::to_string(i + 1) + ".safetensors"),
                                                                         {{"x_video", sv}, {"x_audio", sa}});
                                                      }
                                                    });
    test::saveArrays(dump / "final.safetensors", {{"video", v}, {"audio", a}});
    // No scheduler is recorded, which is why the replay prints "(?)" for its name; the test adds
    // one by editing copies.
    std::ofstream(dump / "run.json") << json{{"args", {{"unet", "h3/tiny.safetensors"}, {"attention", "dense"}, {"dense_attention", "bf16"}}},
                                              {"ref_blocks", json::array()}}
                                            .dump();
  }
};
using H3SampleParity = test::DumpSuite<SampleDump>;

TEST_F(H3SampleParity, TheLoopFollowsTheRecordedStatesToTheFinalLatents) {
  const fs::path out = installed->dir / "ours.safetensors";
  std::string printed = run({"h3-sample", "--dump", dump.string(), "--out", out.string()});
  for (const char* line : {"sigmas: using the recorded schedule (?)\n", "s (resident)\n", "  after step 0: video cos 1.000000, audio cos 1.000000\n",
                           "  after step 1: video cos 1.000000, audio cos 1.000000\n", "\nsampled 3 steps in ",
                           "\nsaved final latents to "}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  }
  // There is no call03.safetensors, so the last state is checked through the final latents alone.
  EXPECT_EQ(printed.find("after step 2"), std::string::npos) << printed;
  EXPECT_TRUE(agrees(printed, "final video") && agrees(printed, "final audio")) << printed;
  EXPECT_EQ(Ideogram4Parity::readArrays(out.string()).size(), 2u);

  // With a known scheduler and its step count the command recomputes the schedule and prints the
  // largest difference. The "simple" run further down shows the other path, where the recorded
  // sigmas are used under the given name.
  printed = run({"h3-sample", "--dump", edited("bong", [](json& r) { r["args"]["scheduler"] = "bong_tangent"; r["args"]["steps"] = 3; }).string(),
                 "--storage", "int8"});
  EXPECT_EQ(printed.rfind("sigmas: bong_tangent(3) max abs err vs ComfyUI 0.00e+00\n", 0), 0u) << printed;
  EXPECT_NE(printed.find("s (int8)\n"), std::string::npos) << printed;
  printed = run({"h3-sample", "--dump", edited("simple", [](json& r) { r["args"]["scheduler"] = "simple"; }).string()});
  EXPECT_EQ(printed.rfind("sigmas: using the recorded schedule (simple)\n", 0), 0u) << printed;

  // One sigma: no steps, and no time per step to divide by.
  const fs::path one = edited("one", [](json&) {}, [](const fs::path& d) {
    auto noise = Ideogram4Parity::readArrays((d / "noise.safetensors").string());
    noise["sigmas"] = at::ones({1});
    test::saveArrays(d / "noise.safetensors", noise);
  });
  printed = run({"h3-sample", "--dump", one.string()});
  // The run still succeeds: the noise goes straight through as the result, and the time per step
  // prints as 0.00. The latents then differ from the recorded ones, so no agreement is checked.
  EXPECT_NE(printed.find("\nsampled 0 steps in "), std::string::npos) << printed;
  EXPECT_NE(printed.find("s (0.00 s/step), peak "), std::string::npos) << printed;
}

TEST_F(H3SampleParity, MalformedDumpsAndOptionsAreRefused) {
  // An empty --dump value counts as a missing one. --encode takes no value, so the error after it
  // is about the dump and not about the flag.
  const std::vector<std::pair<std::vector<std::string>, std::string>> options{
      {{}, "--dump <dir> is required"},
      {{"--dump", ""}, "--dump <dir> is required"},
      {{"--encode"}, "--dump <dir> is required"},
      {{"--dump", "d", "--foo", "1"}, "unknown flag --foo"},
      {{"--dump", "d", "--lora"}, "--lora needs a value"},
      {{"--storage", "fp8", "--dump", "d"}, "unknown storage fp8"},
  };
  for (const auto& [args, message] : options) EXPECT_EQ(test::parseError(runH3Sample, args), message);
  // The text after a colon is a strength if it reads as a number. In "dir:name.safetensors" it
  // does not, so the colon stays in the path and the strength is 1.
  EXPECT_EQ(H3Render::loraFile("style.safetensors:0.6").path, "style.safetensors");
  EXPECT_FLOAT_EQ(H3Render::loraFile("style.safetensors:0.6").strength, 0.6f);
  EXPECT_EQ(H3Render::loraFile("dir:name.safetensors").path, "dir:name.safetensors");
  EXPECT_FLOAT_EQ(H3Render::loraFile("dir:name.safetensors").strength, 1.0f);

  const std::vector<std::pair<std::function<void(json&)>, std::string>> cases{
      {[](json& r) { r["ref_blocks"] = {{{"kind", "depth"}}}; }, "unsupported ref kind depth"},
      {[](json& r) { r.erase("ref_blocks"); }, "run.json \"ref_blocks\" is not a list"},
      {[](json& r) { r["args"].erase("unet"); }, "run.json args has no \"unet\""},
      {[](json& r) { r = json::array(); }, "run.json"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string err = run({"h3-sample", "--dump", edited("bad" + std::to_string(i), cases[i].first).string()}, 1);
    EXPECT_NE(err.find(cases[i].second), std::string::npos) << err;
  }
  // Refused before the DiT loads, so in process: sizes and times the dump cannot stand behind.
  const std::vector<std::pair<std::function<void(json&)>, std::string>> early{
      {[](json& r) { r["ref_blocks"] = {{{"kind", "image"}, {"latent_h", 30000}, {"latent_w", 30000}}}; },
       "run.json \"ref_blocks\" and \"keyframe\" describe 225000000 reference video rows; cond_rows.safetensors "
       "\"video\" holds 0"},
      {[](json& r) {
         r["args"]["scheduler"] = "bong_tangent";
         // The value still fits a 32-bit integer, so it is the range of 1 to 10000 that stops it
         // and not the reading of the number.
         r["args"]["steps"] = 2000000000;
       },
       "run.json args \"steps\" is 2000000000: bong_tangent takes 1 to 10000 steps"},
  };
  for (size_t i = 0; i < early.size(); ++i) {
    const std::string copy = edited("early" + std::to_string(i), early[i].first).string();
    EXPECT_EQ(fixtures::errorText([&] { runH3Sample({"--dump", copy}); }), early[i].second);
  }
  const fs::path nan = edited("nan", [](json&) {}, [](const fs::path& d) {
    auto noise = Ideogram4Parity::readArrays((d / "noise.safetensors").string());
    noise["sigmas"] = at::tensor(std::vector<float>{1, NAN, 0});
    test::saveArrays(d / "noise.safetensors", noise);
  });
  // A nan compares false with everything, so it would pass a plain range test; the schedule is
  // checked for finite values before the tower loads.
  EXPECT_EQ(fixtures::errorText([&] { runH3Sample({"--dump", nan.string()}); }),
            "noise.safetensors \"sigmas\" holds nan at 1, not a finite time");

  // A final file without audio fails after the video's line.
  const fs::path noAudio = edited("noaudio", [](json&) {}, [](const fs::path& d) {
    auto final = Ideogram4Parity::readArrays((d / "final.safetensors").string());
    final.erase("audio");
    test::saveArrays(d / "final.safetensors", final);
  });
  // Run through the installed program directly because this case needs the exit code and both
  // streams: the video comparison is already on stdout when the missing "audio" array ends the run
  // with an error on stderr.
  const auto r = installed->run({"h3-sample", "--dump", noAudio.string()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_TRUE(agrees(r.out, "final video")) << r.out;
  EXPECT_NE(r.err.find("\"audio\""), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora
