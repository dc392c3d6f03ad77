// The H3 render's later passes and endings on the tiny models: the refine pass (whole, in
// windows, the upscaler alone), the DWD decode, step capture with teacher forcing, comparison
// and the low-rank sweep, the lipsync track, and FILM above 24 fps through the installed program.
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyFILM.hpp"
#include "Fixtures/Model/TinyH3DWD.hpp"
#include "Fixtures/Model/TinyH3PDD.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/WAV.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/LowRankLinear.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/H3/H3DiT.hpp"
#include "velmora/H3RenderSuite.hpp"
#include "velmora/PAN2Fixture.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Args;
using test::expectInOrder;
using test::stageNames;
using H3RenderPasses = test::H3RenderSuite;

// Each test renders on tiny models into a scratch folder and judges the result from outside:
// printed lines in order, progress stage names, files left on disk, tensor contents and exact
// refusal messages. Runs within a test often build on each other, so their order matters: saved
// base latents feed the upscaler-only run, and captured steps feed the teacher run and the sweep.
// Where state has to survive between jobs, a worker with its own model cache is used instead of
// the one-shot render helper. The FILM test at the end starts the installed program and checks its
// exit code and clips.
at::Tensor array(const fs::path& file, const char* name) { return core::loadSafeTensors(file).tensors.at(name).array; }

TEST_F(H3RenderPasses, TheRefinePassUpscalesAndReDenoisesIntoTheRefinedFolder) {
  fixtures::ScratchDir out;
  const fs::path d = out / "d";
  // The base latents are 4 x 4 for a 64 x 64 clip, 16 pixels to a latent cell. The upscaler
  // doubles them to 8 x 8, which is why the refined clip comes out at 128 x 128.
  const auto refined = render(args(d, {"--refine", "--steps", "2"}));
  expectInOrder(refined.out, {"sampled in ", "upscaled [1, 24, 2, 4, 4] -> [1, 24, 2, 8, 8] in ", "  refine step 1/2 ",
                              "  refine step 2/2 ", "refined (", " tokens) in ",
                              "wrote 5 frames 64x64 to " + d.string() + "/video.u8",
                              "wrote 5 frames 128x128 to " + (d / "refined").string() + "/video.u8", "done in "});
  const auto names = stageNames(refined.progress);
  // Skips the five entries ahead of the refine stage. A stage or step added to the base part moves
  // this offset, so it has to change along with the base's step count.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()),
            (std::vector<std::string>{"refine/2", "step refine 1/2", "step refine 2/2", "decode/3", "step decode 1/3",
                                      "step decode 2/3", "step decode 3/3"}));
  const auto latents = core::loadSafeTensors(d / "refined_latents.safetensors");
  EXPECT_TRUE(latents.metadata.empty());
  EXPECT_EQ(latents.tensors.at("video").array.sizes(), (std::vector<int64_t>{1, 24, 2, 8, 8}));
  // The refine leaves the sound alone: the audio saved with the refined latents must match the
  // base's bit for bit.
  EXPECT_TRUE(at::equal(latents.tensors.at("audio").array, array(d / "latents.safetensors", "audio")));
  const json streams = test::probeStreams(d / "refined/render.mp4")["streams"];
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0]["width"], 128);
  EXPECT_EQ(streams[0]["height"], 128);
  // The refined clip gets its own folder, so the base clip must still be there beside it.
  EXPECT_TRUE(fs::exists(d / "render.mp4"));

  // The upscaler alone, from the same base latents: still the refine stage, no steps.
  const fs::path u = out / "u";
  // Reads the latents written by the first render, so that one has to finish first.
  const auto upscaled = render(args(u, {"--refine", "--refine-mode", "upscale", "--base-latents",
                                        (d / "latents.safetensors").string()}));
  expectInOrder(upscaled.out, {"upscaled [1, 24, 2, 4, 4] -> [1, 24, 2, 8, 8] in ",
                               "  refine: the upscaler only, no refine steps\n", "refined ("});
  // The two leading spaces matter: the line expected above ends in "no refine steps", with a
  // single space before "refine", and would match a looser search.
  EXPECT_EQ(upscaled.out.find("  refine step"), std::string::npos);
  EXPECT_TRUE(fs::exists(u / "refined/render.mp4"));
  // With the base latents given, no base is sampled, so none are saved again in this folder.
  EXPECT_FALSE(fs::exists(u / "latents.safetensors"));

  // In windows, on the plain tower.
  const auto windowed = render(args(out / "w", {"--refine", "--steps", "1", "--refine-window", "4,1",
                                                "--refine-mode", "plain"}));
  // Five frames at 24 fps last about 0.21 s, which fits a single window, hence "window 1/1". The
  // refine still counts two steps although --steps is 1, so its step count does not follow the
  // base's.
  expectInOrder(windowed.out, {"  refine: on the plain tower (adapter off)\n", "  refine windows: 0.0-0.2 s (",
                               " tokens each)\n", "    step 1 window 1/1 ", "  refine step 1/2 ", "refined in 1 windows in "});
}

TEST_F(H3RenderPasses, OnUnifiedMemoryAWorkerUnloadsTheTextEncoderBeforeARefine) {
  fixtures::ScratchDir out;
  test::H3Worker worker(dir->path() / "resources/qwen25_tokenizer");
  // Set by hand so the unified-memory path is taken whatever machine runs the test.
  worker.caches.h3.unified = true;
  // With the prompt cache off the prompt is really encoded in this job, which leaves a text
  // encoder in memory to unload.
  const std::string printed = worker.run("a", args(out / "a", {"--refine", "--refine-mode", "upscale",
                                                               "--prompt-cache", "off"}));
  EXPECT_EQ(worker.progress("a").back(), "finished") << printed;
  // The order is the point: the encoder must be gone before the DiT is loaded, or both would take
  // up memory at once.
  expectInOrder(printed, {"encoded prompt (",
                          "  memory: unloading the text encoder: the refine pass needs the room on unified memory\n",
                          "loaded DiT (resident) in "});
}

TEST_F(H3RenderPasses, ThePDDHeadsGoOffForTheRefineUnlessAskedToStay) {
  test::installH3PDDReferences();
  fixtures::ScratchDir out;
  fixtures::TinyH3PDD pdd;
  // The heads are built for the same tiny tower that the render loads, so their widths agree.
  pdd.tower = test::tinyH3RenderTower();
  pdd.write(out / "p.safetensors");
  Args off = args(out / "a", {"--pdd", (out / "p.safetensors").string(), "--refine", "--refine-mode", "upscale"});
  // Cuts the half-open range from --steps up to, but not including, --seed, so the step option and
  // its value go and the seed stays. This relies on args listing --steps before --seed.
  off.erase(std::find(off.begin(), off.end(), "--steps"), std::find(off.begin(), off.end(), "--seed"));
  EXPECT_NE(render(off).out.find("  refine: PDD off (plain tower, as the stock graphs)\n"), std::string::npos);
  off.insert(off.end(), {"--pdd-refine", "on", "--out", (out / "b").string()});
  // Only the prefix is searched, so the check holds whatever reason the message would give.
  EXPECT_EQ(render(off).out.find("  refine: PDD off"), std::string::npos);
}

TEST_F(H3RenderPasses, RefineAndGuideRefusalsComeBeforeTheTransformer) {
  fixtures::ScratchDir out;
  // The guide picture really exists, so the refusals below come from the combination of options
  // and not from a file that cannot be read.
  fixtures::testPicture(64, 64).writePNG((out / "f.png").string());
  // Each case pairs the extra options with the whole message expected. No plan.json is written
  // here, so the sweep case also shows that the missing teacher is noticed before the plan is
  // read.
  const struct {
    Args more;
    std::string message;
  } cases[] = {
      {{"--refine-window", "4,1"}, "--refine-window needs --refine"},
      {{"--refine", "--refine-window", "4,1", "--refine-last-frame", (out / "f.png").string()},
       "--refine-window doesn't take refine guides yet"},
      {{"--window", "5,1,0", "--first-frame", (out / "f.png").string()}, "--window doesn't take guides yet"},
      {{"--sweep", "plan.json"}, "--sweep needs --teacher <capture>"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(args(out / "o", c.more)), c.message) << c.more.front();
  // Set up only after the loop, so the cases above run without these variables.
  fixtures::ScopedEnvironment environment;
  environment.set("VELMORA_H3_TEXT_SAVE", (out / "text.safetensors").string());
  environment.set("VELMORA_H3_TEXT_ID", "a");
  EXPECT_EQ(refusal(args(out / "o", {"--refine"})), "shared text diagnostic supports unwindowed base only");
}

TEST_F(H3RenderPasses, TheDWDHeadDecodesTheCapturedLastStep) {
  fixtures::ScratchDir out;
  fixtures::TinyCheckpoint adapter;
  fixtures::TinyH3DWD head;
  // The head reads the tower's hidden states, so its width has to equal the tower's; the last case
  // of this test breaks exactly this.
  head.transformerWidth = test::tinyH3RenderTower().hidden;
  head.expansion = 2;  // one token covers 32 x 32 pixels
  // The head travels inside the adapter file. Nothing else is added to it, which is why the log
  // counts 0 replaced linears and 0 LoRA modules.
  head.addTo(adapter);
  adapter.write(out / "a.safetensors");
  const auto decoded = render(
      args(out / "d", {"--adapter", (out / "a.safetensors").string(), "--dwd", "on", "--scheduler", "piflow", "--steps", "2"}));
  expectInOrder(decoded.out, {"  adapter a.safetensors: 0 replaced linears, 0 LoRA modules, DWD head (",
                              "DWD decoded 5 frames 64x64 (2 refiner layers) + 0.20s audio in ", "done in "});
  // Raw frames take one byte per channel with no header: 5 x 64 x 64 x 3 = 61440 bytes.
  EXPECT_EQ(fs::file_size(out / "d/video.u8"), 5u * 64 * 64 * 3);

  // A refine from the VAE encoding of the base's DWD frames, on the plain tower: the refined
  // clip goes through the VAE.
  fixtures::ScopedEnvironment environment;
  environment.set("VELMORA_DWD_REFINE_FROM", "encode");
  const auto refined = render(args(out / "r", {"--adapter", (out / "a.safetensors").string(), "--dwd", "on", "--steps",
                                               "1", "--refine", "--refine-mode", "plain"}));
  expectInOrder(refined.out, {"  refine: DWD ", "s, encoder load ", "s, encode ",
                              "  refine: from the VAE encoding of the base's DWD frames [1, 24, 2, 4, 4] (",
                              "upscaled [1, 24, 2, 4, 4] -> [1, 24, 2, 8, 8] in ", "  refine: on the plain tower",
                              "DWD decoded 5 frames 64x64", "decoded 5 frames 128x128"});
  // Cleared so the refusals below run without the encode route.
  environment.set("VELMORA_DWD_REFINE_FROM", std::nullopt);

  fixtures::TinyCheckpoint plain;
  // An ordinary adapter weight, so the file is a filled adapter that lacks only the head.
  plain.add("blocks.1.mlp.fc2.weight", fixtures::randomTensor({64, 80}) * 0.01);
  plain.write(out / "p.safetensors");
  EXPECT_EQ(refusal(args(out / "e", {"--adapter", (out / "p.safetensors").string(), "--dwd", "on"})),
            "--dwd on: p.safetensors has no DWD head");

  // A head made for another tower's widths is refused once the tower is there, before any step.
  fixtures::TinyCheckpoint foreign;
  fixtures::TinyH3DWD wide;
  // Twice the tower's width; the other settings stay at the fixture's defaults, so the width is
  // what the refusal has to name.
  wide.transformerWidth = 2 * test::tinyH3RenderTower().hidden;
  wide.addTo(foreign);
  foreign.write(out / "w.safetensors");
  H3Models cache = commandLineModels();
  // Lives outside the try block, so the stages reported before the exception can still be checked
  // after it.
  std::vector<std::string> reached;
  testing::internal::CaptureStdout();
  try {
    H3Render::render(H3Render::parse(args(out / "w", {"--adapter", (out / "w.safetensors").string(), "--dwd", "on"})),
                     cache, [&](const H3Render::Progress& p) {
                       for (const auto& name : stageNames({p})) reached.push_back(name);
                     });
    // Reached only if the render returns normally, which would mean the foreign head was accepted.
    ADD_FAILURE() << "rendered";
  } catch (const h3::H3PromptError& e) {
    const std::string unet = fs::path(models().string() + H3Render::kUnetFile).filename().string();
    const std::string tower = std::to_string(test::tinyH3RenderTower().hidden);
    const std::string head = std::to_string(wide.transformerWidth);
    EXPECT_EQ(std::string(e.what()), "--adapter " + (out / "w.safetensors").string() + ": its DWD head reads " + head +
                                         "-wide hidden states and a " + head + "-wide time embedding; the tower " +
                                         unet + " gives " + tower + " and " + tower);
  }
  testing::internal::GetCapturedStdout();
  // Step entries start with "step", as in "step refine 1/2"; stages such as loading may have been
  // reported, but no step may have begun.
  EXPECT_EQ(std::count_if(reached.begin(), reached.end(), [](const std::string& s) { return s.rfind("step", 0) == 0; }), 0)
      << testing::PrintToString(reached);
}

// Writes a sweep plan and its factors: each named layer gets rank 2 and a file with a (out x 2)
// and b (2 x in), whose product has the shape of the layer's weight. The widths are read from the
// given tower, so the factors fit unless a test overwrites them. The json object sorts its keys,
// so the order of the layers argument does not reach the file.
void writePlan(const fs::path& folder, const h3::H3Transformer& tower, const std::vector<std::string>& layers) {
  json plan{{"factors", (folder / "factors").string()}, {"layers", json::object()}};
  fs::create_directories(folder / "factors");
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto layer = tower.linear(layers[i]);
    fixtures::TinyCheckpoint factors;
    // Seeds i and i + 7 give a and b different values: for two layers, 0 and 7, then 1 and 8.
    factors.add("a", fixtures::randomTensor({layer->outFeatures(), 2}, at::kFloat, i) * 0.1);
    factors.add("b", fixtures::randomTensor({2, layer->inFeatures()}, at::kFloat, i + 7) * 0.1);
    factors.write(folder / "factors" / (layers[i] + ".safetensors"));
    plan["layers"][layers[i]] = 2;
  }
  // The temporary stream closes at the end of the statement, so the plan is complete on disk when
  // the function returns.
  std::ofstream(folder / "plan.json") << plan.dump();
}

TEST_F(H3RenderPasses, CapturedStepsTeachCompareAndSweep) {
  fixtures::ScratchDir out;
  const fs::path c = out / "capture";
  const auto captured = render(args(out / "a", {"--capture-steps", c.string()}));
  // The default arguments sample three steps, numbered from zero, so step_03 must not exist.
  for (const char* step : {"step_00.safetensors", "step_01.safetensors", "step_02.safetensors"}) {
    const auto file = core::loadSafeTensors(c / step);
    EXPECT_EQ(file.tensors.size(), 5u) << step;
    EXPECT_EQ(file.tensors.at("sigma").array.sizes(), (std::vector<int64_t>{1}));
  }
  EXPECT_FALSE(fs::exists(c / "step_03.safetensors"));
  const json steps = json::parse(support::readFile(out / "a/steps.json"));
  EXPECT_TRUE(steps["teacher"].is_null() && steps["compare"].is_null());
  ASSERT_EQ(steps["steps"].size(), 3u);
  EXPECT_EQ(steps["steps"][1]["step"], 1);
  EXPECT_TRUE(steps["steps"][1]["pred_video"].contains("absmax"));
  EXPECT_EQ(captured.out.find("vs ref"), std::string::npos);

  // Same model, same settings and the captured inputs, so each of the three steps must reproduce
  // its reference: cosine 1 and relative error 0.
  const auto taught = render(args(out / "b", {"--teacher", c.string()}));
  expectInOrder(taught.out, {"    vs ref: video pred cos 1.000000 rel 0.0000 mag 1.0000, audio pred cos 1.000000 rel "
                             "0.0000, x cos 1.000000\n",
                             "    vs ref: video pred cos 1.000000", "    vs ref: video pred cos 1.000000",
                             "teacher-forced, no decode; done in "});
  EXPECT_TRUE(fs::exists(out / "b/latents.safetensors"));
  EXPECT_FALSE(fs::exists(out / "b/video.u8"));
  // Only --teacher was passed, so the comparison falls back to the teacher's own folder.
  EXPECT_EQ(json::parse(support::readFile(out / "b/steps.json"))["compare"], c.string());

  // The sweep, in block order, resumed without running a finished layer again; the tower keeps
  // its own layers.
  h3::H3Transformer tower(models().string() + H3Render::kUnetFile, core::Int8Storage::resident);
  writePlan(out.path(), tower, {"blocks.1.mlp.fc2", "blocks.0.attn.qkv_proj"});
  // One worker serves jobs a, b and c, so they share its model cache and a layer left swapped by
  // one job would show up afterwards.
  test::H3Worker worker(dir->path() / "resources/qwen25_tokenizer");
  const Args sweep = args(out / "s", {"--sweep", (out / "plan.json").string(), "--teacher", c.string(),
                                      "--sweep-steps", "0,1,2"});
  std::string printed = worker.run("a", sweep);
  ASSERT_EQ(worker.progress("a").back(), "finished") << printed;
  // The "none" row is the baseline with no layer replaced, so it must match the teacher exactly.
  expectInOrder(printed, {"  none step 0: video rel 0.0000 cos 1.000000", "  blocks.0.attn.qkv_proj step 2: ",
                          "  blocks.1.mlp.fc2 step 0: ", "swept in ", "teacher-forced, no decode; done in "});
  const json rows = json::parse(support::readFile(out / "s/sweep.json"));
  // The baseline plus the two planned layers.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["layer"], "none");
  EXPECT_EQ(rows[1]["layer"], "blocks.0.attn.qkv_proj");
  EXPECT_EQ(rows[1]["rank"], 2);
  EXPECT_EQ(rows[2]["steps"].size(), 3u);
  EXPECT_FALSE(fs::exists(out / "s/latents.safetensors"));
  // Same arguments and same output folder: the finished rows are found in sweep.json, so no step
  // line is printed and the row count stays at 3.
  printed = worker.run("b", sweep);
  EXPECT_EQ(printed.find(" step 0: video rel"), std::string::npos) << printed;
  EXPECT_EQ(json::parse(support::readFile(out / "s/sweep.json")).size(), 3u);
  // Holds a share of the cached model, so the dit reference below stays valid while job c runs,
  // even if the cache lets go of its entry.
  const auto kept = std::static_pointer_cast<H3DiTModel>(worker.caches.h3.loaded.at(H3Models::Kind::dit).model);
  const auto& dit = *std::dynamic_pointer_cast<H3DiT>(kept)->model;
  for (const char* layer : {"blocks.1.mlp.fc2", "blocks.0.attn.qkv_proj"})
    EXPECT_EQ(dit.linear(layer)->inFeatures(), tower.linear(layer)->inFeatures()) << layer;
  // Fitting factors have the same widths as the layer they replace, so the width check above
  // cannot tell them apart; the type can.
  EXPECT_EQ(dynamic_cast<const core::LowRankLinear*>(dit.linear("blocks.1.mlp.fc2").get()), nullptr);

  // A layer whose factors do not fit fails the sweep, and the tower gets its own layer back.
  fixtures::ScratchDir bad;
  // Writes factors that fit; the file is then overwritten with a b that is 3 columns too wide,
  // while a still fits.
  writePlan(bad.path(), tower, {"blocks.2.mlp.fc1"});
  fixtures::TinyCheckpoint misfit;
  misfit.add("a", fixtures::randomTensor({tower.linear("blocks.2.mlp.fc1")->outFeatures(), 2}));
  misfit.add("b", fixtures::randomTensor({2, tower.linear("blocks.2.mlp.fc1")->inFeatures() + 3}));
  misfit.write(bad / "factors/blocks.2.mlp.fc1.safetensors");
  worker.run("c", args(out / "m", {"--sweep", (bad / "plan.json").string(), "--teacher", c.string(), "--sweep-steps",
                                   "0"}));
  EXPECT_EQ(worker.progress("c").back(), "failed");
  // The swap must be undone on the failure path too, since the cached tower goes on to serve later
  // jobs.
  EXPECT_EQ(dynamic_cast<const core::LowRankLinear*>(dit.linear("blocks.2.mlp.fc1").get()), nullptr);

  // A plan layer outside the main blocks is named.
  json outside = json::parse(support::readFile(out / "plan.json"));
  // No factor file exists for this layer, so the refusal has to come from its name alone.
  outside["layers"]["final_layer.video_out"] = 2;
  std::ofstream(out / "outside.json") << outside.dump();
  EXPECT_EQ(refusal(args(out / "t", {"--sweep", (out / "outside.json").string(), "--teacher", c.string(),
                                     "--sweep-steps", "0"})),
            "--sweep: final_layer.video_out is not a linear layer of a main block");
}

TEST_F(H3RenderPasses, ALipsyncTrackIsMuxedAsItIsBesideTheDecodedSound) {
  fixtures::ScratchDir out;
  const int64_t rate = 44100;
  // Two seconds of stereo, far longer than the clip of 5/24 s, so the track has to be cut to fit.
  const at::Tensor track = at::sin(at::arange(rate * 2, at::kFloat) * 0.05).repeat({2, 1}) * 0.3;
  h3::WAV::write(track, rate, out / "voice.wav");
  const auto rendered = render(args(out / "d", {"--lipsync", (out / "voice.wav").string()}));
  expectInOrder(rendered.out,
                {"  lipsync: the mp4 carries the original track (decoded audio in audio_decoded.wav)\n", "mux: "});
  // A 44-byte WAV header, then 6400 samples in two channels of two bytes: 25644 bytes.
  EXPECT_EQ(fs::file_size(out / "d/audio_decoded.wav"), 44u + 6400 * 2 * 2);
  // Evaluated from left to right: 44100 * 5 / 24 = 9187 whole samples, then 4 bytes each, 36792
  // bytes with the header. The track keeps its own 44100 Hz rate. Grouping 5 / 24 first would give
  // zero in integers.
  EXPECT_EQ(fs::file_size(out / "d/audio.wav"), 44u + rate * 5 / 24 * 2 * 2);
}

TEST(H3CommandFILM, AboveTwentyFourFpsTheFinalClipIsInterpolatedAndAnEarlierOneCanBe) {
  test::InstalledH3 installed;
  installed.variables["VELMORA_FILM_MODEL"] = fixtures::TinyFILM().write(installed.dir / "film.safetensors").string();
  const fs::path d = installed.dir / "d", e = installed.dir / "e";
  auto r = installed.run({"h3", "--prompt", "a red fox", "--width", "64", "--height", "64", "--length", "5", "--steps",
                          "2", "--out", d.string(), "--fps", "48"});
  // Stops here on failure, since the checks below probe files that only a successful run leaves.
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  expectInOrder(r.out, {"mux: ", "interpolated to 48 fps in ", "s (peak ", " GB): render.mp4, 24 fps in render24.mp4\n",
                        "done in "});
  EXPECT_EQ(test::probeStreams(d / "render.mp4")["streams"][0]["r_frame_rate"], "48/1");
  EXPECT_EQ(test::probeStreams(d / "render24.mp4")["streams"][0]["r_frame_rate"], "24/1");
  // The interpolated clip takes over the name render.mp4, and no file under this working name may
  // remain.
  EXPECT_FALSE(fs::exists(d / "render.48fps.mp4"));

  r = installed.run({"h3", "--prompt", "x", "--width", "64", "--height", "64", "--length", "5", "--out", e.string(),
                     "--interpolate-from", d.string(), "--fps", "60"});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  // The folder now holds a 48 fps render.mp4 as well; the interpolation has to start from the 24
  // fps clip. Going to 60 fps is a factor of 2.5, so this also covers a rate that is not a whole
  // multiple.
  EXPECT_NE(r.out.find("interpolated " + (d / "render24.mp4").string() + " to 60 fps in "), std::string::npos) << r.out;
  // Interpolating an earlier clip samples nothing, so the transformer must not be loaded.
  EXPECT_EQ(r.out.find("loaded DiT"), std::string::npos);
  EXPECT_EQ(test::probeStreams(e / "render.mp4")["streams"][0]["r_frame_rate"], "60/1");
  EXPECT_TRUE(fs::exists(e / "render24.mp4"));
}

}  // namespace
}  // namespace velmora
