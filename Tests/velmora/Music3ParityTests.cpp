/*
 * Runs the Music 3 parity commands on tiny models against reference dumps that the tests write
 * themselves. Each test fills a dump folder with run.json and safetensors files, calls
 * Music3Parity::run with stdout captured, and checks the printed lines or the message of the
 * exception. The models are written once per suite and found through VELMORA_MODELS, which has to
 * be set before a command runs. Many dumped tensors are random, so for these the tests pin labels,
 * order and line counts and not the measured differences. Where agreement is expected, the dump
 * holds the model's own tokens or codes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMusic3.hpp"
#include "MiniMaxMusic/Music3AR.hpp"
#include "MiniMaxMusic/Music3DiT.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/Music3/Music3Parity.hpp"

namespace velmora {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Text after the last newline is dropped and empty lines are kept: "a\n\nb" gives "a" and "". A
// command's final line must therefore end in a newline to be seen by the tests.
std::vector<std::string> printedLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
  return out;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string isn't
// scanned.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Keeps the printed order. Callers check the size to prove that a line appears exactly once, or
// not at all.
std::vector<std::string> starting(const std::vector<std::string>& all, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : all)
    if (startsWith(l, prefix)) out.push_back(l);
  return out;
}

// Self-made dumps on the tiny models, found through the models root.
class Music3ParityDump : public ::testing::Test {
 protected:
  // The program reads the models folder once per process: the suite's tests share one.
  static void SetUpTestSuite() {
    // The folder must exist before models() is called, since models() dereferences the optional
    // without a check.
    models_.emplace();
    fixtures::writeMusic3Models(models());
    setenv("VELMORA_MODELS", models().c_str(), 1);
  }
  static void TearDownTestSuite() { models_.reset(); }
  static fs::path models() { return *models_ / "models"; }
  // GoogleTest builds a new fixture for each test, so dumps aren't shared between tests. The
  // folder has to be made here because opening an ofstream doesn't create it.
  void SetUp() override { fs::create_directories(dir / "dump"); }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // command reads it; a second call replaces the earlier settings.
  void runJSON(json run) { std::ofstream(dir / "dump" / "run.json") << run.dump(); }
  // Writes one file of the dump. Writing the same name again replaces it, which lets a test go
  // from a mismatching dump to a matching one.
  void arrays(const std::string& file, const std::map<std::string, at::Tensor>& tensors) {
    std::map<std::string, core::StoredTensor> stored;
    for (const auto& [k, v] : tensors) stored[k] = core::StoredTensor(v);
    core::saveSafeTensors(dir / "dump" / file, stored);
  }
  // Runs one command, named by word, on this test's dump and returns its complete lines;
  // exceptions go on to the caller.
  std::vector<std::string> run(const std::string& word, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--dump", (dir / "dump").string()};
    args.insert(args.end(), more.begin(), more.end());
    testing::internal::CaptureStdout();
    try {
      Music3Parity::run(word, args);
    } catch (...) {
      // The capture has to be ended before rethrowing: GoogleTest permits one stdout capture at a
      // time, so the next run in the same test would otherwise abort.
      testing::internal::GetCapturedStdout();
      throw;
    }
    return printedLines(testing::internal::GetCapturedStdout());
  }
  std::string encoder() const { return (models() / fixtures::kMusic3Encoder).string(); }
  // The base run.json, to which tests add steps, latent_shape, calls or frames. Models are given
  // by bare file name, without their folder. The seed, cfg and top_k must stay equal to those
  // writeDump passes to generate, or the dumped codes would no longer be what these settings
  // produce.
  json settings() const {
    return {{"clip", fs::path(fixtures::kMusic3Encoder).filename().string()}, {"duration", 0.2}, {"seed", 0},
            {"cfg", 1.7}, {"top_k", 50}, {"caption", "jazz"}, {"lyrics", "la"},
            {"unet", fs::path(fixtures::kMusic3DiT).filename().string()},
            {"vae", fs::path(fixtures::kMusic3DAV).filename().string()}};
  }
  // Tokenizes the same caption and lyrics as settings() holds; if the two differ, the "identical"
  // check on the ids fails. Each call loads the encoder anew.
  std::vector<int64_t> ids() const {
    music3::Music3AR model(encoder(), core::Int8Storage::packed);
    return model.tokenize("jazz", "la");
  }
  fixtures::ScratchDir dir;
  static inline std::optional<fixtures::ScratchDir> models_;
};

TEST_F(Music3ParityDump, TextChecksIdsSeedAndGeneratorOffsets) {
  runJSON(settings());
  arrays("text.safetensors", {{"ids", at::tensor(ids()).to(at::kInt)}});
  // Offsets 16 apart must be reported, as the generator moves 32 per frame: three frames start at
  // 0, 32 and 64.
  arrays("ar.safetensors", {{"offsets", at::tensor(std::vector<int64_t>{0, 16, 32})}});
  auto out = run("music3-text", {"--storage", "int8"});
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(startsWith(out[0], "ids: ")) << out[0];
  EXPECT_NE(out[0].find(" tokens, identical"), std::string::npos);
  EXPECT_NE(std::find(out.begin(), out.end(), "derived seed 9167819359166134923"), out.end());
  EXPECT_EQ(out.back(), "generator offsets: MISMATCH [0, 16, 32] vs [0, 32, 64]");
  arrays("ar.safetensors", {{"offsets", at::tensor(std::vector<int64_t>{0, 32, 64})}});
  EXPECT_EQ(run("music3-text").back(), "generator offsets: 3 frames, 32 per frame, identical");
}

TEST_F(Music3ParityDump, ForwardTakesTheRowMarkedZeroAsPositiveAndDefaultsToW8A8) {
  json r = settings();
  // Row 0 is marked 1 and row 1 is marked 0, so the negative row comes first in the batch. A
  // command that assumed positive first would swap the two labels checked below.
  r["calls"] = json::array({{{"cond_or_uncond", {1, 0}}}});
  runJSON(r);
  arrays("context.safetensors", {{"context", at::randn({2, 5, 8 * 256})}});
  arrays("call00.safetensors", {{"x", at::randn({2, 128, 17})}, {"timestep", at::full({2}, 0.75)},
                                {"out", at::randn({2, 128, 17})}});
  arrays("blocks.safetensors", {{"window0_x", at::randn({1, 128, 17})}, {"window0_condition", at::randn({1, 128, 17})},
                                {"window0_out", at::randn({1, 128, 17})}, {"layer01", at::randn({1, 18, 128})}});
  auto out = run("music3-forward");
  ASSERT_GE(out.size(), 6u);
  EXPECT_TRUE(startsWith(out[0], "loaded the DiT in ")) << out[0];
  EXPECT_NE(out[0].find("s (w8a8)"), std::string::npos);
  EXPECT_TRUE(startsWith(out[1], "  window 0 (row 0) layer 01: ")) << out[1];
  EXPECT_TRUE(startsWith(out[2], "  window 0 (row 0) output: ")) << out[2];
  EXPECT_TRUE(startsWith(out[3], "  negative row in "));
  EXPECT_TRUE(startsWith(out[4], "  call 0 negative output (t 0.75): ")) << out[4];
  EXPECT_TRUE(startsWith(out[6], "  call 0 positive output (t 0.75): ")) << out[6];
  // The dump lists a single call, so index 1 is out of range.
  EXPECT_THROW(run("music3-forward", {"--call", "1"}), std::exception);
  EXPECT_NE(run("music3-forward", {"--storage", "int8"})[0].find("s (int8)"), std::string::npos);
}

TEST_F(Music3ParityDump, SampleWithTeacherForcingDropsTheStepStateLines) {
  json r = settings();
  r["steps"] = 2;
  r["latent_shape"] = {1, 128, 17};
  r["calls"] = json::array({{{"cond_or_uncond", {0, 1}}}});
  runJSON(r);
  arrays("context.safetensors", {{"context", at::randn({2, 5, 8 * 256})}});
  // Two steps need three sigmas, the last being 0. These values must equal the schedule the
  // command computes, and they also appear in the step labels: step 00 has σ 1.000, step 01 σ
  // 0.500.
  arrays("noise.safetensors", {{"sigmas", at::tensor(std::vector<float>{1.0f, 0.5f, 0.0f})}, {"noise", at::randn({1, 128, 17})}});
  arrays("steps.safetensors", {{"x00", at::randn({1, 128, 17})}, {"x01", at::randn({1, 128, 17})},
                               {"denoised00", at::randn({1, 128, 17})}, {"denoised01", at::randn({1, 128, 17})}});
  arrays("final.safetensors", {{"latent", at::randn({1, 128, 17})}});
  // Only the value 1 turns teacher forcing on here: "yes" leaves the run free, so its step states
  // are still compared and printed.
  auto free = run("music3-sample", {"--teacher", "yes"});
  EXPECT_EQ(free[0], "sigmas: 3, identical");
  EXPECT_EQ(starting(free, "  step 00 x: ").size(), 1u);
  EXPECT_EQ(starting(free, "  step 01 denoised (σ 0.500): ").size(), 1u);
  auto forced = run("music3-sample", {"--teacher", "1"});
  EXPECT_TRUE(starting(forced, "  step 00 x").empty());
  EXPECT_EQ(starting(forced, "  step 00 denoised (σ 1.000): ").size(), 1u);
  EXPECT_TRUE(startsWith(forced.back(), "  final latent: "));
}

// The sizes a dump gives are held to the render's own bounds before the schedule or the noise
// is made of them (300 million steps once took 1.3 GB before failing).
TEST_F(Music3ParityDump, SampleSizesPastTheRendersAreRefusedBeforeAnyAllocation) {
  // No context.safetensors is written, so the expected messages also show that the sizes are
  // judged before that file's absence is reported.
  arrays("noise.safetensors", {{"sigmas", at::ones({3})}, {"noise", at::randn({1, 128, 17})}});
  arrays("steps.safetensors", {{"x00", at::randn({1, 128, 17})}});
  // Starts from settings within the bounds, applies one edit and returns the resulting message, so
  // each case fails for its own value alone.
  const auto refusal = [&](const std::function<void(json&)>& edit) {
    json r = settings();
    r["steps"] = 2;
    r["latent_shape"] = {1, 128, 17};
    edit(r);
    runJSON(r);
    try {
      run("music3-sample");
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  // Covers both sides of the step range and of the length range. 18446744073709551615 is the
  // largest unsigned 64-bit value and would become -1 if read as signed; the message must show it
  // as written, distinct from the real -1 case.
  const std::pair<std::function<void(json&)>, std::string> cases[] = {
      {[](json& r) { r["steps"] = 300000000; }, "run.json \"steps\" is 300000000: the render takes 1 to 200 steps"},
      {[](json& r) { r["steps"] = 0; }, "run.json \"steps\" is 0: the render takes 1 to 200 steps"},
      {[](json& r) { r["latent_shape"] = {1, 64, 1000000000000}; },
       "run.json \"latent_shape\" length 1000000000000: a song's latents are 1 to 31007 long"},
      {[](json& r) { r["latent_shape"] = {1, 64, 18446744073709551615ull}; },
       "run.json \"latent_shape\" length 18446744073709551615: a song's latents are 1 to 31007 long"},
      {[](json& r) { r["latent_shape"] = {1, 64, -1}; },
       "run.json \"latent_shape\" length -1: a song's latents are 1 to 31007 long"},
  };
  for (const auto& [edit, message] : cases) EXPECT_EQ(refusal(edit), message);
}

TEST_F(Music3ParityDump, DecodeReportsSignalToNoise) {
  // Identical signals give a finite 300, while a silent reference gives an infinity; isinf accepts
  // either sign.
  EXPECT_FLOAT_EQ(Music3Parity::snr(at::tensor({1.0f, 0.0f}), at::tensor({1.0f, 0.0f})), 300.0f);
  EXPECT_TRUE(std::isinf(Music3Parity::snr(at::zeros({3}), at::zeros({3}))));
  runJSON(settings());
  // The tiny decoder makes 512 samples per latent position, so 3 positions give the 1536 samples
  // that both dumped signals must have.
  arrays("final.safetensors", {{"latent", at::randn({1, 128, 3})}});
  arrays("decoded.safetensors", {{"raw", at::randn({1, 2, 1536})}, {"waveform", at::randn({1, 2, 1536})}});
  auto out = run("music3-decode");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(startsWith(out[0], "decoded 1536 samples in "));
  EXPECT_TRUE(startsWith(out[2], "  raw SNR "));
  EXPECT_TRUE(startsWith(out[4], "  waveform SNR "));
}

// Adds a dump of the autoregressive stage whose codes come from the same tiny encoder, so exact
// agreement can be expected, and a miss can be placed at a chosen frame.
class Music3ParityARDump : public Music3ParityDump {
 protected:
  // A dump whose reference frames are our own free-running codes, frame `changed` altered.
  void writeDump(int64_t frames, int64_t changed = -1) {
    // Uses the storage that music3-ar reports by default, as another storage could round
    // differently and sample other codes.
    music3::Music3AR model(encoder(), core::Int8Storage::w8a8);
    std::vector<int64_t> prompt = model.tokenize("jazz", "la");
    json r = settings();
    // There are 25 frames per second, so 3 frames are 0.12 s.
    r["duration"] = frames / 25.0;
    r["frames"] = frames;
    runJSON(r);
    auto out = model.generate(prompt, {0, frames, 1.7f, 50});
    // Copies exactly the first `frames` entries, so generate must have returned at least that
    // many.
    std::vector<int64_t> c0(out.c0.begin(), out.c0.begin() + frames);
    at::Tensor codes = at::zeros({frames, 1, 8}, at::kLong);
    for (int64_t j = 0; j < frames; ++j)
      for (int k = 0; k < 8; ++k) codes[j][0][k] = out.codes[j][k];
    if (changed >= 0) {
      // The new value always differs from the old and stays within 1 to 16000: 7 becomes 8, and
      // 16000 becomes 1. Codebook 0 holds c0 minus one, so it is changed along with it to keep the
      // two arrays consistent.
      c0[changed] = c0[changed] % 16000 + 1;
      codes[changed][0][0] = c0[changed] - 1;
    }
    arrays("text.safetensors", {{"ids", at::tensor(prompt).to(at::kInt)}, {"last_hidden", at::randn({2, 256})},
                                {"layer00", at::randn({2, static_cast<int64_t>(prompt.size()), 256})}});
    arrays("ar.safetensors", {{"c0", at::tensor(c0)}, {"codes", codes}, {"hidden", at::randn({frames, 2, 256})}});
    arrays("cond.safetensors", {{"cond", at::randn({1, frames - 1, 8 * 256})}});
  }
};

TEST_F(Music3ParityARDump, TeacherForcedRunReportsHiddenStatesCodebooksAndFreeAgreement) {
  writeDump(3);
  auto out = run("music3-ar");
  EXPECT_TRUE(startsWith(out[0], "loaded the encoder in "));
  EXPECT_NE(out[0].find("s (w8a8), peak "), std::string::npos);
  EXPECT_EQ(starting(out, "  prefill layer 00: ").size(), 1u);
  // Cuts each line at its colon, leaving out the measured values. Comparing the whole list pins
  // the order and the fact that frame 1 is reported twice.
  std::vector<std::string> frames;
  for (const auto& l : starting(out, "  frame ")) frames.push_back(l.substr(0, l.find(':')));
  EXPECT_EQ(frames, (std::vector<std::string>{"  frame 0 sampling hidden", "  frame 1 sampling hidden",
                                              "  frame 1 sampling hidden", "  frame 2 sampling hidden"}));
  // The forced codes are the model's own, so every codebook agrees.
  EXPECT_EQ(starting(out, "  codebook 0: 3/3 sampled identically").size(), 1u);
  EXPECT_EQ(starting(out, "  codebook 7: 3/3 sampled identically").size(), 1u);
  EXPECT_TRUE(startsWith(out.back(), "  encoder output (teacher-forced): "));

  // Replaces the 3-frame dump with 8 frames of which frame 5 is altered. The free run must
  // therefore agree on frames 0 to 4, written as the half-open range 0..<5, and miss first at 5.
  writeDump(8, 5);
  auto free = run("music3-ar", {"--free", "1"});
  EXPECT_NE(free.back().find("codes identical to ComfyUI's for frames 0..<5"), std::string::npos) << free.back();
  auto codebook0 = starting(free, "  codebook 0: ");
  ASSERT_EQ(codebook0.size(), 1u);
  EXPECT_NE(codebook0[0].find(", first miss at frame 5"), std::string::npos) << codebook0[0];
}

TEST_F(Music3ParityARDump, Layer0WinsOverTheBenchWhichTimesEveryPiece) {
  writeDump(2);
  const int64_t t = 3;
  // One tensor for each point in the layer that is checked, 2 rows of 3 tokens. The outputs of qkv
  // and gate_up are 512 wide and the others 256, matching the layer shapes in the bench labels
  // below.
  std::map<std::string, at::Tensor> layer0;
  for (const char* name : {"input_layernorm_in", "input_layernorm_out", "qkv_in", "o_in", "o_out", "post_norm_in",
                           "post_norm_out", "gate_up_in", "layer_out"})
    layer0[name] = at::randn({2, t, 256});
  layer0["qkv_out"] = at::randn({2, t, 512});
  layer0["gate_up_out"] = at::randn({2, t, 512});
  arrays("layer0.safetensors", layer0);
  auto checked = run("music3-ar", {"--layer0", (dir / "dump" / "layer0.safetensors").string(), "--bench", "2"});
  // The load line and eight checks, with no timings, although --bench was given too.
  ASSERT_EQ(checked.size(), 9u);
  EXPECT_TRUE(startsWith(checked[1], "  input_layernorm: "));
  EXPECT_TRUE(startsWith(checked[8], "  swiglu + down + residual (from their gate_up): "));

  auto bench = run("music3-ar", {"--bench", "2"});
  std::vector<std::string> labels;
  // Skips the load line and cuts at the last colon, so the timings, which vary from run to run,
  // aren't compared.
  for (size_t i = 1; i < bench.size(); ++i) labels.push_back(bench[i].substr(0, bench[i].rfind(':')));
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "  layer 0 qkv [512, 256], M = 2, ×36", "    of which quantize, ×36",
                        "  layer 0 o [256, 256], M = 2, ×36", "    of which quantize, ×36",
                        "  layer 0 gate_up [512, 256], M = 2, ×36", "    of which quantize, ×36",
                        "  layer 0 down [256, 256], M = 2, ×36", "    of which quantize, ×36",
                        "  main forward (1 token, KV cache " + std::to_string(ids().size() + 3) + ")",
                        "  depth decoder, 7 passes of 2…8 tokens", "  c0 head + sampling",
                        "  CPU Philox, 16,385 + 7 × 1,024"}))
      << ::testing::PrintToString(bench);
  EXPECT_THROW(run("music3-ar", {"--bench", "-1"}), std::exception);
  // A cache or a bench longer than a song is refused before the cache is made.
  const auto refusal = [&](const std::vector<std::string>& more) {
    // Returns the message, or "no error" if the command accepts the arguments, so that a missing
    // refusal shows up as a plain text difference.
    try {
      run("music3-ar", more);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  const std::string prompt = std::to_string(ids().size());
  // The lower bound grows with the bench: the prompt's ids plus the 2 frames asked for. The upper
  // one is the ids plus 9001, one more than the 9000 frames of the longest song, which last 360 s
  // at 25 per second.
  EXPECT_EQ(refusal({"--bench", "2", "--capacity", "1000000000000"}),
            "--capacity 1000000000000: the cache of these " + prompt + " ids takes " + std::to_string(ids().size() + 2) +
                " to " + std::to_string(ids().size() + 9001) + " positions");
  EXPECT_EQ(refusal({"--bench", "2", "--capacity", "1"}).rfind("--capacity 1: the cache of these ", 0), 0u);
  EXPECT_EQ(refusal({"--bench", "2000000000"}), "--bench 2000000000: at most 9000 frames, a song's longest");
}

}  // namespace
}  // namespace velmora
