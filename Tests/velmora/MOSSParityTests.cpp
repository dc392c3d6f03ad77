// The MOSS Image parity stages run on dumps written from our own stages: exact dumps agree
// exactly, perturbed ones print mismatches and still exit 0; the fixed check lines.
#include <gtest/gtest.h>

#include <fstream>

#include "Support/AtomicFile.hpp"
#include "velmora/MOSSFixture.hpp"
#include "velmora/MOSSImage/MOSSParity.hpp"
#include "velmora/ParityRun.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The lines are compared as whole strings, so a change of wording, spacing or number format fails
// here. Differences are placed by zero-based index.
TEST(MOSSParityLines, FixedFormsOfTheCheckLines) {
  EXPECT_EQ(MOSSParity::idsLines("pos", {1, 2}, {1, 2}), (std::vector<std::string>{"pos ids: 2 tokens, identical"}));
  // The lists part at index 1, where 2 meets 9. Ours holds 6 ids but the second line prints only 4
  // of them, while the shorter reference is printed whole.
  EXPECT_EQ(MOSSParity::idsLines("neg", {1, 2, 3, 4, 5, 6}, {1, 9, 3}),
            (std::vector<std::string>{"neg ids: MISMATCH, ours 6 vs 3, first difference at 1",
                                      "  ours [1, 2, 3, 4] ref [1, 9, 3]"}));
  // Equal over their shared length, the lists differ at the index where the shorter one ends, here
  // 2.
  EXPECT_EQ(MOSSParity::idsLines("pos", {1, 2}, {1, 2, 3}),
            (std::vector<std::string>{"pos ids: MISMATCH, ours 2 vs 3, first difference at 2",
                                      "  ours [1, 2] ref [1, 2, 3]"}));
  EXPECT_EQ(MOSSParity::scheduleLine({1.0f, 0.0f}, {1.0, 0.0}), "sigmas: 2, identical");
  // The difference is taken over the shared positions: 0 at the first and |0.5 - 0.25| = 0.25 at
  // the second. The third reference value shows only in the count "2 vs 3".
  EXPECT_EQ(MOSSParity::scheduleLine({1.0f, 0.5f}, {1.0, 0.25, 0.0}), "sigmas: MISMATCH, max difference 0.25 (2 vs 3)");
  // The two arguments fill the ComfyUI half of the line; our own window does not come from them.
  // Differing windows are printed side by side without the word MISMATCH.
  EXPECT_EQ(MOSSParity::windowLine(0.8, 1.0), "SLG window: ours 0.8333333333333334...1.0, ComfyUI 0.8...1.0");
  // Three of the four flags are true, hence "3 of 4".
  EXPECT_EQ(MOSSParity::skipStepsLine({true, true, true, false}, {true, true, true, false}),
            "SLG steps: 3 of 4, identical");
  EXPECT_EQ(MOSSParity::skipStepsLine({true, false}, {true}), "SLG steps: MISMATCH, ours [true, false] vs [true]");
  // Only the 3 bytes both sides have are compared: 10 equals 10, 20 is 1 away from 21, and 30 is 3
  // away from 33. That gives 1/3 identical and 2/3 within 1; the fourth byte of ours is left out
  // of the shares.
  EXPECT_EQ(MOSSParity::pngLine({10, 20, 30, 40}, {10, 21, 33}),
            "PNG bytes: 33.33% identical, 66.67% within 1, max difference 3");
  // With one side empty there is nothing to divide by, so the line states both sizes instead of
  // percentages.
  EXPECT_EQ(MOSSParity::pngLine({}, {1, 2, 3}), "PNG bytes: no pixels to compare (ours 0, reference 3 bytes)");
}

TEST(MOSSParityLines, UnknownStageWord) {
  try {
    // The stage word is refused by an exception; if the call returns normally, the next line fails
    // the test.
    MOSSParity::run("moss-encode", {"--dump", "d"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "moss-encode: not implemented yet");
  }
}

// The trailing newline is part of the prompt: the text stage reads it from a file, and dropping it
// there could change the token ids.
const std::string kMOSSPrompt = "a red cube\n";
const std::string kNegative = "a blue dog";

struct MOSSDumpFiles {
  using Installed = test::InstalledMOSS;
  // The last argument is the step count, which the sample test sees again as 5 sigmas and "of 4"
  // skip flags. Changing it means changing those expected lines.
  static void write(const Installed& installed, const fs::path& dump) {
    test::writeMOSSDump(installed, dump, kMOSSPrompt, kNegative, "fast", 4);
  }
};
// The stages run single-threaded: the same reductions give the same bits.
struct MOSSDumpRun : test::DumpSuite<MOSSDumpFiles> {
  // This static function hides the one in the base instead of overriding it, so the base must be
  // called by name. The thread setting comes first, so that it already holds for whatever the
  // base's setup runs.
  static void SetUpTestSuite() {
    test::singleThreaded();
    DumpSuite::SetUpTestSuite();
  }
};

using test::agrees;

TEST_F(MOSSDumpRun, TheTextStageAgreesExactlyAndAnotherNegativeMismatches) {
  const Args base{"moss-text", "--dump", dump.string(), "--prompt-file", (dump / "prompt.txt").string()};
  const std::string out = run(base);
  EXPECT_NE(out.find("loaded 4-layer encoder in "), std::string::npos) << out;
  // Spanning the line break checks that the ids line directly follows the load line.
  EXPECT_NE(out.find("s (int8)\npos ids: "), std::string::npos) << out;
  EXPECT_NE(out.find("neg ids: "), std::string::npos);
  EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  encoded in "), std::string::npos);
  // The encoder has four layers, so 00 and 03 are its first and last. Agreement at both ends and
  // at the output covers the whole chain.
  for (const char* name : {"pos embeds", "layer 00", "layer 03", "pos output", "neg embeds", "neg output"}) {
    EXPECT_TRUE(agrees(out, name)) << name << "\n" << out;
  }
  Args other = base;
  // The flag is added to a copy of the first run's arguments, so the negative text is the only
  // thing that changes.
  other.insert(other.end(), {"--negative", "a blue cat!"});
  const std::string changed = run(other);
  EXPECT_NE(changed.find("neg ids: MISMATCH, ours "), std::string::npos) << changed;
  EXPECT_NE(changed.find("\n  ours ["), std::string::npos);
  EXPECT_TRUE(agrees(changed, "neg output"));  // the reference ids are used
  // A missing flag is a usage error and is expected to end with status 1, unlike a mismatch, which
  // is only reported.
  EXPECT_EQ(run({"moss-text", "--dump", dump.string()}, 1), "error: --prompt-file <f> is required\n");
}

TEST_F(MOSSDumpRun, TheForwardStageReplaysRowsAndSkipsBlock22OnTheNegativeRow) {
  // Without --call the stage takes call 0, the positive row.
  const std::string first = run({"moss-forward", "--dump", dump.string()});
  EXPECT_NE(first.find("loaded moss_image_base_int8_convrot.safetensors (w8a8) in "), std::string::npos) << first;
  EXPECT_NE(first.find("call 0 pos (sigma 0.999980): 256 image + "), std::string::npos) << first;
  for (const char* name : {"text embedder", "layer 00 image", "layer 00 text", "layer 22 image", "pos output"}) {
    EXPECT_TRUE(agrees(first, name)) << name << "\n" << first;
  }
  // Call 1 is the negative row at the same sigma, where layer 22 is left out. Layer 21 must still
  // agree, as it runs before the skip, and so must the output, which depends on the skip being
  // made.
  const std::string neg = run({"moss-forward", "--dump", dump.string(), "--call", "1"});
  EXPECT_NE(neg.find("call 1 neg (sigma 0.999980, layer 22 skipped): "), std::string::npos) << neg;
  EXPECT_TRUE(agrees(neg, "layer 21 text"));
  EXPECT_EQ(neg.find("layer 22 image"), std::string::npos);  // the skipped block traced nothing
  EXPECT_TRUE(agrees(neg, "neg output"));
  // Call 2 carries both rows, so one run has to give two outputs that agree.
  const std::string both = run({"moss-forward", "--dump", dump.string(), "--call", "2"});
  EXPECT_EQ(both.find("layer 00"), std::string::npos);  // not the first call of either row alone
  EXPECT_TRUE(agrees(both, "pos output"));
  EXPECT_TRUE(agrees(both, "neg output"));
  const std::string int8 = run({"moss-forward", "--dump", dump.string(), "--storage", "int8"});
  EXPECT_NE(int8.find(" (int8) in "), std::string::npos);
  // The dump has no call 9: the run fails, and its message has to contain the number asked for.
  EXPECT_NE(run({"moss-forward", "--dump", dump.string(), "--call", "9"}, 1).find("9"), std::string::npos);

  // A file of that name directly under diffusion_models/ is the one opened.
  const fs::path flat = installed->models / "diffusion_models/moss_image_base_int8_convrot.safetensors";
  // The sft weights are copied under the base file's name, so the output can differ from the dump
  // only if this copy was opened.
  fs::copy_file(installed->models / "diffusion_models/moss/moss_image_sft_int8_convrot.safetensors", flat);
  const std::string other = run({"moss-forward", "--dump", dump.string()});
  // The copy goes before the result is checked, because the runs that follow use the same model
  // folder and would open it too.
  fs::remove(flat);
  EXPECT_FALSE(agrees(other, "pos output")) << other;

  // A call with no rows leaves nothing to replay: the model is still loaded, but no call line is
  // printed.
  const fs::path empty = edited("empty-call", [](nlohmann::json& r) {
    r["calls"] = nlohmann::json::array({{{"cond_or_uncond", nlohmann::json::array()}, {"replaced", nlohmann::json::array()}}});
  });
  const std::string loadedOnly = run({"moss-forward", "--dump", empty.string()});
  EXPECT_EQ(loadedOnly.find("call 0"), std::string::npos);
  EXPECT_NE(loadedOnly.find("loaded "), std::string::npos);
}

TEST_F(MOSSDumpRun, TheSampleStageReplaysThenSamplesAndReportsTheSkips) {
  const std::string out = run({"moss-sample", "--dump", dump.string(), "--save", (installed->dir / "s.safetensors").string()});
  // Four steps need five sigmas, one at each end of each step.
  EXPECT_NE(out.find("sigmas: 5, identical\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SLG window: ours 0.8333333333333334...1.0, ComfyUI 0.8333333333333334...1.0\n"), std::string::npos);
  EXPECT_NE(out.find("SLG steps: "), std::string::npos);
  EXPECT_NE(out.find(" of 4, identical\n"), std::string::npos) << out;
  EXPECT_NE(out.find("noise: [1, 128, 16, 16], identical\n"), std::string::npos);
  // The replay feeds the recorded denoised values to the sampler, so the DiT plays no part and the
  // error must be exactly zero.
  EXPECT_NE(out.find("replay on ComfyUI's denoised values:\n  x per step: worst rel max err 0.000e+00\n    final: "),
            std::string::npos) << out;
  EXPECT_NE(out.find("loaded the DiT (w8a8) in "), std::string::npos);
  // Sigma 0.999980 lies inside the window 0.8333...1.0, so the first step skips the layer.
  EXPECT_NE(out.find("step 1/4 sigma 0.999980 (layer 22 skipped)\n"), std::string::npos) << out;
  EXPECT_TRUE(agrees(out, "denoised"));
  EXPECT_TRUE(agrees(out, "final"));
  const auto saved = core::loadSafeTensors(installed->dir / "s.safetensors");
  // The saved latent has three dimensions, without the leading batch dimension that the noise has.
  EXPECT_EQ(saved.tensors.at("latent").array.dim(), 3);

  const std::string replay = run({"moss-sample", "--dump", dump.string(), "--replay-only", "0"});
  EXPECT_EQ(replay.find("loaded the DiT"), std::string::npos);

  // The mode change alters the sigmas and the seed change alters the noise, so the two mismatch
  // lines have separate causes. The run still ends normally.
  const fs::path quality = edited("quality", [](nlohmann::json& r) {
    r["mode"] = "quality";
    r["seed"] = 8;
  });
  const std::string mismatched = run({"moss-sample", "--dump", quality.string(), "--replay-only", "1"});
  EXPECT_NE(mismatched.find("sigmas: MISMATCH, max difference "), std::string::npos) << mismatched;
  EXPECT_NE(mismatched.find("noise: MISMATCH, max difference "), std::string::npos);

  const fs::path turbo = edited("turbo", [](nlohmann::json& r) { r["mode"] = "turbo"; });
  EXPECT_EQ(run({"moss-sample", "--dump", turbo.string()}, 1), "error: unknown mode\n");
  // A window needs two ends; the error for a single number has to name the field.
  const fs::path window = edited("window", [](nlohmann::json& r) { r["slg_sigma_window"] = {0.8}; });
  EXPECT_NE(run({"moss-sample", "--dump", window.string()}, 1).find("slg_sigma_window"), std::string::npos);
  const fs::path negative = edited("negative-seed", [](nlohmann::json& r) { r["seed"] = -1; });
  EXPECT_NE(run({"moss-sample", "--dump", negative.string()}, 1).find("negative"), std::string::npos);
  // The record is left unedited; the separate folder lets the next line replace its noise file.
  // The new file holds only noise00, so the lookup fails at noise01.
  const fs::path noStepNoise = edited("no-step-noise", [](nlohmann::json&) {});
  core::saveSafeTensors(noStepNoise / "stepnoise.safetensors", {{"noise00", core::StoredTensor(at::zeros({1, 128, 16, 16}))}});
  const std::string missing = run({"moss-sample", "--dump", noStepNoise.string()}, 1);
  EXPECT_NE(missing.find("stepnoise.safetensors has no array \"noise01\""), std::string::npos) << missing;
}

TEST_F(MOSSDumpRun, TheDecodeStageDecodesTwiceInFloat16UnlessF32) {
  const std::string out = run({"moss-decode", "--dump", dump.string(), "--vae-dtype", "bf16"});
  // The exact line count also catches an extra line that the searches below would miss.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_NE(out.find("decoded [256, 256, 3] in "), std::string::npos) << out;
  EXPECT_NE(out.find("s (float16), peak "), std::string::npos);
  EXPECT_TRUE(agrees(out, "image"));
  EXPECT_NE(out.find("PNG bytes: 100.00% identical, 100.00% within 1, max difference 0\n"), std::string::npos) << out;

  const fs::path latent = installed->dir / "latent.safetensors";
  const auto final = core::loadSafeTensors(dump / "final.safetensors");
  // Indexing with [0] drops the batch dimension, which gives the three-dimensional form that the
  // sample stage saves under the same name.
  test::saveArrays(latent, {{"latent", final.tensors.at("latent").array[0]}});
  // With a latent of the caller's own, the stage prints no comparison lines; it decodes and writes
  // the picture.
  const std::string wide = run({"moss-decode", "--dump", dump.string(), "--vae-dtype", "f32", "--latent",
                                latent.string(), "--out", (installed->dir / "d.png").string()});
  EXPECT_NE(wide.find("(float32)"), std::string::npos);
  EXPECT_EQ(wide.find("PNG bytes"), std::string::npos);
  EXPECT_EQ(wide.find("image:"), std::string::npos);
  EXPECT_NE(wide.find("wrote "), std::string::npos);
  EXPECT_TRUE(fs::exists(installed->dir / "d.png"));
}

}  // namespace
}  // namespace velmora
