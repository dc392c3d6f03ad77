// The PAN 2 parity commands on dumps our own stages write from the tiny diffusers tree under the
// models root: every stage agrees with itself exactly, and the edge cases print their lines.
#include <gtest/gtest.h>

#include <fstream>

#include "PAN2/PAN2Negative.hpp"
#include "PAN2/PAN2Sampler.hpp"
#include "PAN2/PAN2Text.hpp"
#include "PAN2/PAN2Transformer.hpp"
#include "PAN2/Wan22VAEDecoder.hpp"
#include "PAN2/Wan22VAEEncoder.hpp"
#include "Fixtures/Model/ImageFixtures.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/PAN2Fixture.hpp"
#include "velmora/PAN2/PAN2Render.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Arrays = std::map<std::string, at::Tensor>;

// Tensors such as a permuted picture are views with strides, while safetensors holds dense
// row-major data, so each one is made contiguous before it is stored.
void save(const fs::path& path, const Arrays& arrays) {
  std::map<std::string, core::StoredTensor> stored;
  for (const auto& [name, t] : arrays) stored.emplace(name, t.contiguous());
  core::saveSafeTensors(path, stored);
}

// Pads to two digits for the dump's array names: 3 gives "03" as in pos_layer03, and 12 stays
// "12".
std::string two(int64_t k) { return (k < 10 ? "0" : "") + std::to_string(k); }

// Token ids are int64 in memory but are stored in the dump as 32-bit integers.
at::Tensor idTensor(const std::vector<int64_t>& ids) { return at::tensor(ids, at::kLong).to(at::kInt); }

// Holds both sides of the comparison: write() runs the stages in this process and saves their
// arrays, and run() starts the installed program, which computes them again and compares. With the
// same weights and settings on both sides the error should be exactly zero. src is built from
// installed, so it must stay declared after it.
struct Dumped {
  test::InstalledPAN2 installed;
  fs::path src = installed.models / "src/pan2";

  // A dump of a 5-frame 64 x 64 clip (latents 2 x 4 x 4) with the given condition frames.
  void write(const fs::path& dump, bool conditioned, const std::string& negative) {
    fs::create_directories(dump);
    // The spaces and the line feed are deliberate padding: the ids below come from the bare "a red
    // fox", so they match only if the command trims the file.
    std::ofstream(dump / "prompt.txt") << "  a red fox\n";
    const pan2::PAN2Text text((src / "text_encoder").string(),
                              (installed.dir / "prefix/share/velmora/qwen35_tokenizer").string(), core::Int8Storage::int8);
    Arrays textFile;
    qwen35::Qwen35Text::Trace trace;
    for (const std::string label : {"pos", "neg"}) {
      const auto tokens = text.tokenize(label == "pos" ? "a red fox" : negative);
      textFile[label + "_ids"] = idTensor(tokens.ids);
      textFile[label + "_crop"] = at::full({1}, tokens.crop, at::kInt);
      // Only the positive prompt records its layers; the negative passes a null trace, so the dump
      // holds just its ids, crop and context.
      textFile[label + "_context"] = text.encode(tokens.ids, tokens.crop, label == "pos" ? &trace : nullptr);
      if (label == "pos") textFile["pos_embeds"] = text.model().embed(tokens.ids);
    }
    for (const auto& [i, layer] : trace.layers) textFile["pos_layer" + two(i)] = layer;
    save(dump / "text.safetensors", textFile);

    const pan2::PAN2Transformer dit(core::Checkpoint((src / "transformer").string()), {}, core::Int8Storage::int8);
    // 48 latent channels, 2 latent frames for the 5 video frames, and 64 / 16 = 4 cells each way.
    const at::Tensor noise = at::randn({48, 2, 4, 4});
    at::Tensor cond = at::zeros({49, 2, 4, 4});
    if (conditioned) {
      // narrow gives a view of the first latent frame, so normal_ writes into cond itself. That
      // also covers channel 48, the mask, which is why the mask is set to 1 afterwards and not
      // before.
      cond.narrow(1, 0, 1).normal_();
      cond[48][0].fill_(1);
    }
    // The model input has 48 + 49 = 97 channels.
    const at::Tensor x = at::cat({noise, cond}, 0);
    pan2::PAN2Transformer::Trace blocks;
    // These are the refined contexts. The call file keeps the raw ones from the encoder, so the
    // forward command has to repeat the refinement, and "refiner" lets it check the result.
    const at::Tensor pos = dit.context(textFile["pos_context"]), neg = dit.context(textFile["neg_context"]);
    const at::Tensor posOut = dit(x, 900.0f, pos, std::nullopt, &blocks);
    const at::Tensor negOut = dit(x, 900.0f, neg);
    // x gets a leading batch dimension of 1, as do noise, cond and the latents in the other files.
    save(dump / "call00.safetensors", {{"x", x.unsqueeze(0)}, {"timestep", at::full({1}, 900.0f)},
                                       {"pos_context", textFile["pos_context"]}, {"neg_context", textFile["neg_context"]},
                                       {"pos_out", posOut}, {"neg_out", negOut}});
    Arrays blockFile{{"refiner", pos}};
    for (const auto& [i, v] : blocks.video) {
      blockFile["block" + two(i) + "_video"] = v;
      blockFile["block" + two(i) + "_text"] = blocks.text.at(i);
    }
    save(dump / "blocks_pos.safetensors", blockFile);
    save(dump / "noise.safetensors", {{"noise", noise.unsqueeze(0)}});
    save(dump / "cond.safetensors", {{"cond", cond.unsqueeze(0)}});
    // The guidance of 2.5, 2 steps and shift of 9 are repeated in run.json below. The two must
    // agree, or the sample command would run another schedule and no longer match. The condition
    // frame count is 1 or 0, in line with the mask.
    pan2::PAN2Sampler::Inputs in{noise, cond, conditioned ? 1 : 0, pos, neg, 2.5f, 2, 9.0f};
    Arrays steps;
    const at::Tensor latents = pan2::PAN2Sampler::sample(dit, in, [&](int64_t i, const at::Tensor& xi, const at::Tensor& v) {
      // Cloned so that later in-place work on the tensors cannot change steps already recorded.
      steps["x" + two(i)] = xi.clone();
      steps["v" + two(i)] = v.clone();
    });
    save(dump / "steps.safetensors", steps);
    save(dump / "final.safetensors", {{"latents", latents.unsqueeze(0)}});

    const core::Checkpoint vae((src / "vae/diffusion_pytorch_model.safetensors").string());
    save(dump / "decoded.safetensors", {{"frames", pan2::Wan22VAEDecoder(vae, at::kFloat).decode(latents)}});
    // The picture is 80 x 64 and the clip 64 x 64, so firstFrame has to fit it to another shape
    // and the encode check covers that step as well.
    fixtures::testPicture(80, 64).writePNG((dump / "image.png").string());
    const at::Tensor pixels = PAN2Render::firstFrame((dump / "image.png").string(), 64, 64);
    // The encoder takes the pixels as height x width x channels; the dump stores them channels
    // first, as [1, 3, 64, 64].
    save(dump / "encode.safetensors", {{"pixels", pixels.permute({2, 0, 1}).unsqueeze(0)},
                                       {"latents", pan2::Wan22VAEEncoder(vae, at::kFloat).encode(pixels).unsqueeze(0)}});

    const auto schedule = pan2::PAN2Sampler::schedule(2, 9);
    // Floats are widened to double, which is exact, so the sigmas and timesteps survive the trip
    // through JSON with a difference of 0.0.
    const json run{{"prompt_file", "prompt.txt"}, {"negative", negative}, {"frames", 5}, {"fps", 24},
                   {"steps", 2}, {"shift", 9}, {"cfg", 2.5},
                   {"sigmas", std::vector<double>(schedule.sigmas.begin(), schedule.sigmas.end())},
                   {"timesteps", std::vector<double>(schedule.timesteps.begin(), schedule.timesteps.end())},
                   {"width", 64}, {"height", 64}, {"image", "image.png"}};
    std::ofstream(dump / "run.json") << run.dump(2);
  }
  // Always adds --dump; a test of a missing --dump has to call installed.run directly.
  support::RunResult run(const std::string& word, const fs::path& dump, std::vector<std::string> more = {}) {
    std::vector<std::string> args{word, "--dump", dump.string()};
    args.insert(args.end(), more.begin(), more.end());
    return installed.run(args);
  }
};

// Counts only lines that end in a line feed: "a\nb" gives just "a". The exact line counts in the
// tests rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') out.push_back(std::exchange(line, {}));
    else line += c;
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The dump uses the default negative for 5 frames at 24 a second, so the text command can report
// it as identical. The commands run one after another on the same dump, and the block file is
// deleted halfway, after the full forward check.
TEST(PAN2Parity, EveryStageAgreesWithADumpOfOurOwnStages) {
  Dumped d;
  const fs::path dump = d.installed.dir / "dump";
  d.write(dump, false, pan2::PAN2Negative::prompt(5, 24));

  auto r = d.run("pan2-text", dump);
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\ndefault negative: identical\npos ids: ")) << r.out;
  EXPECT_TRUE(has(r.out, " tokens, crop ") && has(r.out, ", identical\n  pos embeds: rel max err 0.000e+00"));
  // Layers count from 0, so 03 is the last of the 4-layer encoder.
  EXPECT_TRUE(has(r.out, "  layer 03: rel max err 0.000e+00, cosine 1.000000\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  pos context: rel max err 0.000e+00, cosine 1.000000\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  neg context: rel max err 0.000e+00, cosine 1.000000\n")) << r.out;
  EXPECT_TRUE(has(r.out, "loaded 4-layer encoder from " + (d.src / "text_encoder").string() + " in "));

  r = d.run("pan2-forward", dump);
  ASSERT_EQ(r.status.code, 0) << r.err;
  const auto forward = lines(r.out);
  ASSERT_EQ(forward.size(), 10u) << r.out;  // loaded; pos, refined context, 2 blocks x 2, output; neg, output
  EXPECT_TRUE(forward[0].starts_with("loaded " + (d.src / "transformer").string() + " (2 blocks, int8) in "));
  EXPECT_TRUE(forward[1].starts_with("pos (t 900.000): ")) << forward[1];
  EXPECT_EQ(forward[2], "  refined context: rel max err 0.000e+00, cosine 1.000000");
  EXPECT_EQ(forward[3], "  block 00 video: rel max err 0.000e+00, cosine 1.000000");
  EXPECT_EQ(forward[6], "  block 01 text: rel max err 0.000e+00, cosine 1.000000");
  EXPECT_EQ(forward[7], "  pos output: rel max err 0.000e+00, cosine 1.000000");
  EXPECT_TRUE(forward[8].starts_with("neg (t 900.000): ")) << forward[8];
  EXPECT_EQ(forward[9], "  neg output: rel max err 0.000e+00, cosine 1.000000");

  // Without the block file: the timing and output lines only.
  fs::remove(dump / "blocks_pos.safetensors");
  r = d.run("pan2-forward", dump);
  // Ten lines less the refined context and the four block lines.
  ASSERT_EQ(lines(r.out).size(), 5u) << r.out;
  EXPECT_FALSE(has(r.out, "  block") || has(r.out, "refined"));

  r = d.run("pan2-sample", dump);
  ASSERT_EQ(r.status.code, 0) << r.err;
  // Two steps need three sigmas, one at each end of every step.
  EXPECT_TRUE(r.out.starts_with("sigmas: 3 vs 3, max diff 0.0; timesteps max diff 0.0\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  step 00 x: rel max err 0.000e+00") && has(r.out, "  step 01 v: rel max err 0.000e+00"));
  EXPECT_TRUE(has(r.out, "\n  step 2/2 ") && has(r.out, "\nsampled in "));
  EXPECT_TRUE(has(r.out, "  final latents: rel max err 0.000e+00, cosine 1.000000\n")) << r.out;

  r = d.run("pan2-decode", dump);
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "loaded VAE (float32) in ") && has(r.out, "decoded 5 frames 64x64 in "));
  // An exact match has zero error and so an infinite PSNR; the command prints 120.0 dB for it.
  EXPECT_TRUE(has(r.out, "  frame 4: rel max err 0.000e+00, cosine 1.000000\nPSNR 120.0 dB\n")) << r.out;
  // Only the load line is checked, since the dump was decoded in float32 and bfloat16 results need
  // not equal it.
  EXPECT_TRUE(has(d.run("pan2-decode", dump, {"--dtype", "bfloat16"}).out, "loaded VAE (bfloat16) in "));

  r = d.run("pan2-encode", dump);
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "  pixels: rel max err 0.000e+00, cosine 1.000000\n  latents: rel max err 0.000e+00, cosine 1.000000\n");
}

// The cases edit one dump step by step and later ones run on what earlier ones left, so their
// order matters.
TEST(PAN2Parity, EdgeCasesPrintTheirLines) {
  Dumped d;
  const fs::path dump = d.installed.dir / "dump";
  d.write(dump, true, "no people");
  // A conditioned dump: its mask channel gives one condition frame, as the dump sampled.
  auto r = d.run("pan2-sample", dump);
  EXPECT_TRUE(has(r.out, "  final latents: rel max err 0.000e+00, cosine 1.000000\n")) << r.out << r.err;

  // A changed id and a negative that is not the default.
  auto text = core::loadSafeTensors(dump / "text.safetensors");
  Arrays arrays;
  // Cloned so that the edit and the write back to the same path do not depend on the loaded file's
  // memory.
  for (auto& [name, t] : text.tensors) arrays[name] = t.array.clone();
  // Changes one id in place; the report counts positions from 0, hence "first difference at 3". A
  // mismatch is a finding and not an error, so the command still exits with 0.
  arrays["pos_ids"][3] = 7;
  save(dump / "text.safetensors", arrays);
  r = d.run("pan2-text", dump);
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\nnegative: not the default (or ours differs)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "pos ids: MISMATCH, ours ") && has(r.out, "), first difference at 3\n")) << r.out;
  EXPECT_TRUE(has(r.out, "neg ids: ") && has(r.out, "\n  pos context: rel max err "));

  // A decode reference of another shape: the mismatch line and no PSNR.
  save(dump / "decoded.safetensors", {{"frames", at::zeros({5, 64, 32, 3})}});
  // The reference is half as wide, 32 instead of 64, in frames x height x width x channels order.
  r = d.run("pan2-decode", dump);
  EXPECT_TRUE(has(r.out, "\n  shape mismatch [5, 64, 64, 3] vs [5, 64, 32, 3]\n")) << r.out;
  EXPECT_FALSE(has(r.out, "PSNR"));

  // A negative beginning with a line feed has no user header: an error, not a stop.
  json run = json::parse(std::ifstream(dump / "run.json"));
  run["negative"] = "\nno people";
  std::ofstream(dump / "run.json") << run.dump();
  r = d.run("pan2-text", dump);
  // Exit code 1 with an "error:" line shows the exception was caught and reported, not left to end
  // the process by a signal.
  EXPECT_EQ(r.status.code, 1);
  EXPECT_TRUE(has(r.err, "error: the prompt's token ids hold no user header")) << r.err;

  r = d.run("pan2-bench", dump, {"--tokens", "16", "--text", "4"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  const auto bench = lines(r.out);
  ASSERT_EQ(bench.size(), 12u) << r.out;
  EXPECT_TRUE(bench[5].starts_with("joint attention (q/k/v…sdpa)")) << bench[5];
  EXPECT_TRUE(bench[11].starts_with("whole block                 ") && bench[11].ends_with(" ms"));
  r = d.installed.run({"pan2-bench", "--tokens", "16"});
  EXPECT_EQ(r.err, "error: --dump <dir> is required\n");
  // 1e3 equals 1000, but the flag takes whole numbers in plain digits only.
  r = d.run("pan2-bench", dump, {"--tokens", "1e3"});
  EXPECT_EQ(r.err, "error: --tokens: not a whole number: 1e3\n");

  // Sizes past the render's, or past the dump's own arrays, are refused before anything is made
  // of them (2e9 steps or a 60000² frame once took gigabytes before failing).
  run["steps"] = 2000000000;
  run["width"] = 60000;
  run["height"] = 60000;
  std::ofstream(dump / "run.json") << run.dump();
  // Both bad values sit in the same run.json: sample names the step count, and encode names the
  // size, which it compares with the 64 x 64 pixels stored in the dump.
  r = d.run("pan2-sample", dump);
  EXPECT_EQ(r.err, "error: run.json \"steps\" is 2000000000: the render takes 1 to 200 steps\n");
  r = d.run("pan2-encode", dump);
  EXPECT_EQ(r.err, "error: run.json \"width\", \"height\" 60000x60000 is not the size of encode.safetensors "
                   "\"pixels\" [3, 64, 64]\n");
}

}  // namespace
}  // namespace velmora
