/*
 * Checks setupTransformer, which turns a render state into a loaded and fitted tower, and
 * DWDCapture, which keeps the final hidden state of chosen steps. TowerSetup writes a tiny
 * checkpoint, builds states from options and returns what a setup prints, while its models cache
 * carries the tower from one setup to the next and logs the memory asked for. Several tests run
 * setups in sequence on that cache, so a later setup has to undo what an earlier one put on the
 * tower. Environment switches also last from setup to setup, and a test unsets them before a case
 * that must run without them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3Control.hpp"
#include "Fixtures/Model/TinyH3DWD.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "H3/H3Control.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Transformer.hpp"
#include "Support/NumberText.hpp"
#include "velmora/H3/H3DWDCapture.hpp"
#include "velmora/H3/H3RenderPoses.hpp"
#include "velmora/H3/H3RenderState.hpp"

namespace fs = std::filesystem;
namespace render = velmora::H3Render;
using fixtures::errorText;
using fixtures::randomTensor;
using fixtures::TinyCheckpoint;

namespace {

// A tiny tower and the render state its setup reads: a 64 × 64 clip of 5 frames, a prompt of 5
// rows, and a cache that keeps the tower between setups and records its memory lines.
struct TowerSetup {
  // Members are destroyed in reverse order, so the directory outlives the models, whose tower was
  // loaded from a file in it.
  fixtures::ScratchDir dir;
  velmora::H3Models models;
  std::vector<std::string> memory;
  fixtures::ScopedEnvironment environment;
  TowerSetup() {
    fixtures::TinyH3Transformer{}.write(dir / "dit.safetensors");
    models.configure(true, std::numeric_limits<int64_t>::max(), 0, false);
    // The log holds this object's address, so a TowerSetup must stay where it was built.
    models.log = [this](const std::string& line) { memory.push_back(line); };
  }
  render::Options options() const {
    render::Options o(dir.path().string());
    o.setUnet((dir / "dit.safetensors").string());
    return o;
  }
  std::unique_ptr<render::RenderState> state(const render::Options& o) {
    auto s = std::make_unique<render::RenderState>(o, models, [](const render::Progress&) {});
    // These values have to agree with each other: temporalShape(5) gives 2 latent frames and 8
    // audio latents, 64 pixels are 4 latent cells, and context, tags and layout share 5 text rows.
    // Tests that need a larger memory demand replace maxTokens or the layout afterwards, without
    // larger tensors.
    s->shape = render::temporalShape(5);
    s->latentH = s->latentW = 4;
    s->context = randomTensor({5, 24}, at::kFloat, 3);
    s->tags = {1, 1, 1, 1, 1};
    s->layout.emplace(5, s->shape.latentT, 4, 4, s->shape.audioT);
    s->maxTokens = s->layout->seqLen;
    s->sigmas = {1.0f, 0.5f, 0.0f};
    return s;
  }
  // The setup's lines.
  std::string run(render::RenderState& s) {
    testing::internal::CaptureStdout();
    try {
      render::setupTransformer(s);
    } catch (...) {
      // GoogleTest allows one stdout capture at a time, so a failed setup has to end its own
      // before the error goes on; otherwise the next run would abort the test program.
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }
  std::string write(const std::string& name, const TinyCheckpoint& file) const {
    file.write(dir / name);
    return (dir / name).string();
  }
};

// B times A has the target's out x in shape, with the rank as the inner size. The seeds are fixed,
// so equal shapes get equal values on each run.
void addFactor(TinyCheckpoint& file, const std::string& target, int64_t out, int64_t in, int64_t rank) {
  file.add(target + ".lora_A.weight", randomTensor({rank, in}, at::kFloat, 1) * 0.01);
  file.add(target + ".lora_B.weight", randomTensor({out, rank}, at::kFloat, 2) * 0.01);
}

}  // namespace

TEST(H3RenderTransformer, DWDCapturesTheLastStepOfEachPassItDecodes) {
  render::DWDCapture capture({1.0f, 0.6f, 0.25f, 0.0f}, {0.8583f, 0.5333f, 0.0f}, "adapter");
  // The last sigma above 0 of each schedule is the one whose step is captured: 0.25 for the base
  // pass at index 0, 0.5333 for the refine pass at index 1.
  EXPECT_EQ(capture.sigmas, (std::array<float, 2>{0.25f, 0.5333f}));
  const at::Tensor hidden = at::ones({4, 8}, at::kBFloat16), tEmb = at::ones({16});
  capture(0.6f, hidden, tEmb);
  EXPECT_TRUE(capture.captures.empty());
  capture(0.25f, hidden, tEmb);
  // The const applies to the tensor handle, not to its storage, so the fill changes the buffer the
  // capture was given.
  hidden.fill_(2);  // the forward's buffers change afterwards; the capture keeps its copy
  // The count is asserted first because indexing the map would itself insert an empty entry.
  ASSERT_EQ(capture.captures.count(0), 1u);
  EXPECT_EQ(capture.captures[0].hidden.scalar_type(), at::kBFloat16);
  EXPECT_EQ(capture.captures[0].hidden[0][0].item<float>(), 1.0f);
  EXPECT_EQ(capture.captures[0].tEmb.scalar_type(), at::kFloat);
  capture(0.5333f, hidden, tEmb);  // the refine sigma, but the base pass runs
  EXPECT_EQ(capture.captures.count(1), 0u);
  capture.pass = 1;
  capture(0.5333f, hidden, tEmb);
  EXPECT_EQ(capture.captures.count(1), 1u);

  // A plain or upscale refine is decoded by the VAE: its sentinel matches no sigma.
  render::DWDCapture plain({1.0f, 0.0f}, {0.8583f, 0.0f}, "plain");
  EXPECT_EQ(plain.sigmas[1], -1.0f);
  // With an adapter, a refine schedule that has no step gives 0 and not the sentinel, while a base
  // schedule without a step is an error.
  EXPECT_EQ(render::DWDCapture({1.0f, 0.0f}, {0.0f}, "adapter").sigmas[1], 0.0f);
  EXPECT_EQ(errorText([] { render::DWDCapture({0.0f}, {}, "adapter"); }),
            "--dwd on: the base schedule has no step above sigma 0 to capture");
}

TEST(H3RenderTransformer, SetupMakesRoomLoadsAndFitsTheTowerThenTakesOffWhatTheNextRenderDoesNotAsk) {
  TowerSetup setup;
  auto o = setup.options();
  TinyCheckpoint lora, adapter;
  // The two modules have different ranks so that the printed line has to list both, as 16/32.
  addFactor(lora, "blocks.0.mlp.fc1", 160, 64, 16);
  addFactor(lora, "blocks.1.mlp.fc1", 160, 64, 32);
  // A full weight counts as a replaced linear and a factor pair as a LoRA module, so this adapter
  // takes both paths.
  adapter.add("blocks.1.mlp.fc2.weight", randomTensor({64, 80}, at::kFloat, 3) * 0.05);
  addFactor(adapter, "blocks.0.attn.qkv_proj", 384, 64, 2);
  o.loras = {{setup.write("a.safetensors", lora), 0.5f}};
  o.adapter = render::WeightedFile{setup.write("pi.safetensors", adapter), 1.0f};
  // A low-rank plan over one projection.
  fs::create_directories(setup.dir / "factors");
  // The 160 x 8 and 8 x 64 factors multiply to the shape of the projection, and the 8 in the plan
  // is their shared size. The plan names the factor directory relative to itself.
  TinyCheckpoint().add("a", randomTensor({160, 8})).add("b", randomTensor({8, 64})).write(setup.dir / "factors/blocks.2.mlp.fc1.safetensors");
  std::ofstream(setup.dir / "plan.json") << R"({"factors": "factors", "layers": {"blocks.2.mlp.fc1": 8}})";
  o.svdPlan = (setup.dir / "plan.json").string();
  o.attention = "dense";
  o.denseAttention = "bf16";
  o.firstBlockCache = 0.1f;
  auto s = setup.state(o);
  // 50,000 tokens at 160,000 bytes are 8 GB, which with the fixed 4 GB makes the 12.0 below; the
  // tiny load disappears in the rounding.
  s->maxTokens = 50'000;
  const std::string out = setup.run(*s);
  // The need is the load and 160,000 bytes a token of the longest sequence and 4 GB.
  ASSERT_FALSE(setup.memory.empty());
  EXPECT_EQ(setup.memory[0].rfind("  memory: DiT needs 12.0 GB, ", 0), 0u) << setup.memory[0];
  // Searching backwards from position 0 can match nowhere but at the start, so this also fixes the
  // order: low-rank plan, adapter, then user LoRAs.
  EXPECT_EQ(out.rfind("  low-rank: 1 linears from " + (setup.dir / "factors").string() + "\n"
                      "  adapter pi.safetensors: 1 replaced linears, 1 LoRA modules (", 0), 0u) << out;
  EXPECT_NE(out.find("s)\n  lora a.safetensors x0.5: 2 modules, rank 16/32\nloaded DiT (resident) in "), std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  resident after load: "), std::string::npos) << out;
  h3::H3Transformer& dit = *s->dit;
  EXPECT_EQ(dit.loraGroups(), (std::map<std::string, int>{{"adapter", 1}, {"user", 2}}));
  EXPECT_TRUE(dit.adapterOriginals);
  EXPECT_EQ(dit.firstBlockCache, 0.1f);
  EXPECT_FALSE(dit.sparseAttention);
  EXPECT_FALSE(dit.int8Dense);
  EXPECT_EQ(s->resolvedContext.sizes(), (std::vector<int64_t>{5, 64}));
  EXPECT_FALSE(s->refVideoRows);
  EXPECT_FALSE(s->refAudioRows);

  // The next render on the kept tower asks for none of it.
  auto plain = setup.options();
  // The plan is repeated because it belongs to the load, as the file and the storage do; the
  // adapter, the LoRAs and the cache setting are left out and must come off.
  plain.svdPlan = o.svdPlan;
  auto next = setup.state(plain);
  // The default sparse attention stays on where the INT8 kernels serve, whatever this CPU has.
  next->attentionKernelsAvailable = [] { return true; };
  setup.run(*next);
  // The same tower serves both states, so the checks through dit, taken from the first, see what
  // the second setup changed.
  EXPECT_EQ(next->dit, s->dit);
  EXPECT_TRUE(dit.loraGroups().empty());
  EXPECT_FALSE(dit.adapterOriginals);
  EXPECT_EQ(dit.firstBlockCache, 0.0f);
  ASSERT_TRUE(dit.sparseAttention);
  EXPECT_DOUBLE_EQ(dit.sparseAttention->keepRatio, 0.1);
}

TEST(H3RenderTransformer, WithoutTheINT8AttentionTheSetupFallsBackToDenseAfterTheTimeSwitches) {
  TowerSetup setup;
  setup.environment.set("VELMORA_CHUNK", "2");
  auto s = setup.state(setup.options());
  s->attentionKernelsAvailable = [] { return false; };
  const std::string out = setup.run(*s);
  // Five frames last 0.21 s, so one 2 s chunk covers them. The fallback changes the attention
  // alone: the chunk route printed before it is still on the tower at the end.
  EXPECT_EQ(out.rfind("  chunked attention: 1 chunks of 2.0 s, each sees +-1 (VELMORA_CHUNK)\n"
                      "note: INT8/VSA attention kernels are unavailable here; running dense bf16 SDPA\n"
                      "loaded DiT (resident) in ",
                      0),
            0u)
      << out;
  EXPECT_FALSE(s->dit->sparseAttention);
  EXPECT_FALSE(s->dit->int8Dense);
  EXPECT_TRUE(s->dit->timeRoute());

  // Window clocks on a chunked route would fail in every forward: refused before the room is made.
  setup.environment.set("VELMORA_LVSA_ROPE", "1");
  // Emptied so that a memory line found after the refusal could come from nowhere but the refused
  // setup.
  setup.memory.clear();
  auto clocks = setup.state(setup.options());
  EXPECT_EQ(errorText([&] { setup.run(*clocks); }),
            "VELMORA_LVSA_ROPE=1 with VELMORA_CHUNK: the INT8 attention has no window-clock rotation; unset one of them");
  EXPECT_TRUE(setup.memory.empty());
  EXPECT_FALSE(clocks->dit);
  setup.environment.set("VELMORA_CHUNK", std::nullopt);
  auto unchunked = setup.state(setup.options());
  EXPECT_NE(setup.run(*unchunked).find("  one sequence with window clocks for the global keys (VELMORA_LVSA_ROPE)\n"),
            std::string::npos);
}

TEST(H3RenderTransformer, ReferenceRowsSharedTextDWDAndControlInTheSetup) {
  TowerSetup setup;
  auto s = setup.state(setup.options());
  s->in.condLatents = {randomTensor({1, 4, 1, 4, 4}, at::kFloat, 8)};
  s->in.refImageLatents = {randomTensor({1, 4, 1, 4, 4}, at::kFloat, 9)};
  setup.run(*s);
  ASSERT_TRUE(s->refVideoRows);
  // Condition latents go before reference images; the other order would give different rows.
  EXPECT_TRUE(s->refVideoRows->equal(*h3::H3Noise::refVideoRows({s->in.condLatents[0], s->in.refImageLatents[0]}, 0, 0.999)));
  EXPECT_FALSE(s->refAudioRows);

  // Shared text: saved from the setup's own refinement; refused with a refine pass.
  const std::string pair = (setup.dir / "shared.safetensors").string();
  // These switches stay set for the refused refine below and are cleared after it, or the DWD and
  // control setups would take the shared-text path too.
  setup.environment.set("VELMORA_H3_TEXT_SAVE", pair);
  setup.environment.set("VELMORA_H3_TEXT_ID", "t");
  setup.environment.set("VELMORA_H3_TEXT_CAPTURE_ONLY", "1");
  auto saving = setup.state(setup.options());
  const std::string out = setup.run(*saving);
  EXPECT_NE(out.find("shared refined text saved: " + pair + "\nshared text capture complete; no main diffusion blocks "
                     "executed\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(saving->textCaptureOnly);
  EXPECT_TRUE(fs::exists(pair));
  auto refined = setup.options();
  refined.refine = true;
  auto refusing = setup.state(refined);
  EXPECT_EQ(errorText([&] { setup.run(*refusing); }), "shared text diagnostic supports unwindowed base only");
  for (const char* name : {"VELMORA_H3_TEXT_SAVE", "VELMORA_H3_TEXT_ID", "VELMORA_H3_TEXT_CAPTURE_ONLY"})
    setup.environment.set(name, std::nullopt);

  // DWD: the capture goes on with an adapter that has a head, and one without is refused.
  TinyCheckpoint withHead, without;
  // This adapter holds a head and nothing else, hence the two zero counts in its line.
  fixtures::TinyH3DWD{}.addTo(withHead);
  addFactor(without, "blocks.0.attn.qkv_proj", 384, 64, 2);
  auto dwd = setup.options();
  dwd.dwd = true;
  dwd.adapter = render::WeightedFile{setup.write("dwd.safetensors", withHead), 1.0f};
  auto capturing = setup.state(dwd);
  EXPECT_NE(setup.run(*capturing).find("  adapter dwd.safetensors: 0 replaced linears, 0 LoRA modules, DWD head ("),
            std::string::npos);
  ASSERT_TRUE(capturing->dwdHead);
  ASSERT_TRUE(capturing->dwdCapture);
  // The state's schedule is 1, 0.5, 0, so 0.5 is its last step above 0.
  EXPECT_EQ(capturing->dwdCapture->sigmas[0], 0.5f);
  EXPECT_TRUE(capturing->dit->onFinalHidden);
  dwd.adapter = render::WeightedFile{setup.write("plain.safetensors", without), 1.0f};
  auto headless = setup.state(dwd);
  EXPECT_EQ(errorText([&] { setup.run(*headless); }), "--dwd on: plain.safetensors has no DWD head");

  // Pose control runs the patch beside the tower.
  fixtures::TinyH3Control{}.write(setup.dir / "c.safetensors");
  auto posed = setup.options();
  posed.control = (setup.dir / "c.safetensors").string();
  posed.poseWeights = std::vector<float>{1.0f, 1.0f};
  auto controlled = setup.state(posed);
  controlled->in.controlRows = at::zeros({8, h3::H3Control::kRowWidth});
  // The need is at least the patch and 200,000 bytes a token of the base sequence and 4 GB, above
  // what the longest sequence alone asks.
  controlled->layout.emplace(5, controlled->shape.latentT, 100, 100, controlled->shape.audioT);
  const int64_t tokens = controlled->layout->seqLen;
  const int64_t controlNeed = static_cast<int64_t>(fs::file_size(setup.dir / "c.safetensors")) + tokens * 200'000 +
                              4'000'000'000 + setup.models.loadBytes(velmora::H3Models::Kind::dit, posed.unet(),
                                                                     posed.storage, posed.svdPlan);
  setup.memory.clear();
  EXPECT_NE(setup.run(*controlled).find("  control c.safetensors: 2 blocks after tower blocks 0,2, strength 1 ("),
            std::string::npos);
  ASSERT_FALSE(setup.memory.empty());
  EXPECT_EQ(setup.memory[0].rfind("  memory: DiT needs " + support::formatFixed(controlNeed / 1e9, 1) + " GB, ", 0), 0u)
      << setup.memory[0] << " for " << tokens << " tokens";
  ASSERT_TRUE(controlled->dit->control);
  // The tower gets the state's own tensor, not an equal copy.
  EXPECT_TRUE(controlled->dit->control->rows.is_same(*controlled->in.controlRows));
  EXPECT_EQ(controlled->dit->control->weights, (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(controlled->dit->control->strength, 1.0f);
}
