/*
 * Loads tiny control patches beside a tiny tower and checks refusals, the rows built from control
 * latents, and their effect on the forward. An H3Control holds blocks that follow chosen tower
 * blocks; rows prepares its input, start mixes that into the tower's sequence, and the blocks'
 * hints are added to the tower with a weight for each row. A ControlRun set on the tower carries
 * the model, rows and weights into forward until resetForNewRender drops it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Control.hpp"
#include "H3/H3Control.hpp"
#include "H3/H3Pack.hpp"
#include "H3Reference.hpp"
#include "TinyTower.hpp"

using fixtures::randomTensor;
using fixtures::TinyH3Control;
using fixtures::TinyH3Transformer;
using h3::H3Control;
using h3::H3Layout;
using h3::H3Transformer;
using h3test::TinyTower;

namespace {

// dir is declared before path because members initialise in that order and path is built from dir.
// Keep the Patch alive while its file is being read.
struct Patch {
  fixtures::ScratchDir dir;
  std::string path;
  explicit Patch(const TinyH3Control& spec) : path((dir / "control.safetensors").string()) { spec.write(path); }
  explicit Patch(const fixtures::TinyCheckpoint& ck) : path((dir / "control.safetensors").string()) { ck.write(path); }
};

// Catches LoadError alone: an exception of another type escapes and fails the test, so refusals
// are pinned to that type as well as to their text.
std::string loadError(const std::string& path, const H3Transformer& tower) {
  try {
    H3Control control(path, tower, core::Int8Storage::resident);
  } catch (const core::LoadError& e) {
    return e.what();
  }
  return "loaded";
}

// Text 5, audio 2 x 3, video 2 frames of 2 x 2 patches.
struct Clip {
  at::Tensor video = randomTensor({1, 4, 2, 4, 4}, at::kFloat, 5);
  at::Tensor audio = randomTensor({1, 8, 2, 3}, at::kFloat, 6);
  at::Tensor text = randomTensor({5, 64}, at::kBFloat16, 7);
  std::vector<int> tags = {1, 1, 0, 1, 0};
  H3Layout layout{5, 2, 4, 4, 3};
  at::Tensor latents = randomTensor({1, 24, 2, 4, 4}, at::kFloat, 9);
  H3Transformer::Conditioning conditioning() const { return {text, tags, std::nullopt, std::nullopt}; }
};

}  // namespace

TEST(H3Control, RefusesPatchesThatDoNotFitTheTower) {
  TinyTower tower;
  // Starts from a valid patch and changes a setting or two, so the refusal can be traced to that
  // change.
  auto spec = [](auto change) {
    TinyH3Control s;
    change(s);
    return s;
  };
  struct Case {
    TinyH3Control patch;
    std::string message;
  } cases[] = {
      {spec([](auto& s) { s.form = std::nullopt; }), "only the curve-form (2.0) control model is supported"},
      {spec([](auto& s) { s.form = "plain"; }), "only the curve-form (2.0) control model is supported"},
      {spec([](auto& s) { s.places = std::nullopt; }), "control_blocks_places doesn't list its 2 blocks"},
      {spec([](auto& s) { s.places = "[0, 1, 2]"; }), "control_blocks_places doesn't list its 2 blocks"},
      {spec([](auto& s) { s.places = "{\"a\": 1}"; }), "control_blocks_places doesn't list its 2 blocks"},
      {spec([](auto& s) { s.places = "[0, 1.5]"; }), "control_blocks_places doesn't list its 2 blocks"},
      {spec([](auto& s) { s.places = "[1, 5]"; }), "its blocks follow tower blocks [1, 5], and this checkpoint has 3 blocks"},
      {spec([](auto& s) { s.places = "[0, 3]"; }), "its blocks follow tower blocks [0, 3], and this checkpoint has 3 blocks"},
      {spec([](auto& s) { s.blocks = 3, s.places = "[0, 3, 3]"; }),
       "its blocks follow tower blocks [0, 3, 3], and this checkpoint has 3 blocks"},
      {spec([](auto& s) { s.blocks = 3, s.places = "[0, 2, 1]"; }),
       "its blocks follow tower blocks [0, 2, 1], and this checkpoint has 3 blocks"},
      {spec([](auto& s) { s.projInWidth = 100; }), "control_proj_in is [64, 100], not [64, 196]"},
      {spec([](auto& s) { s.tableWidth = 32; }), "its adaLN reads 32 values and this checkpoint's time embedding has 64"},
      {spec([](auto& s) { s.mlp = 40; }), "control_blocks.0.mlp.fc1 is [80, 64], not [160, 64] like the tower's blocks"},
  };
  for (const auto& c : cases) {
    Patch patch(c.patch);
    EXPECT_EQ(loadError(patch.path, *tower), "control.safetensors: " + c.message) << c.message;
  }

  fixtures::TinyCheckpoint notAPatch;
  notAPatch.add("control_proj_in.weight", randomTensor({64, 196}));
  EXPECT_EQ(loadError(Patch(notAPatch).path, *tower), "control.safetensors: not a MiniMax H3 Fun ControlNet model patch");

  // A valid patch is refused by a tower whose adaLN is not curve-form.
  TinyH3Transformer plainSpec;
  plainSpec.time = TinyH3Transformer::Time::plain;
  TinyTower plain(plainSpec);
  EXPECT_EQ(loadError(Patch(TinyH3Control{}).path, *plain),
            "control.safetensors: the control model's adaLN is curve-form and this checkpoint's isn't");

  // A block without its output projection is a gap in the stack, not its end.
  Patch gapped(spec([](auto& s) { s.blocks = 3, s.places = "[0, 1, 2]"; }));
  fixtures::dropTensors(gapped.path, "control_blocks.1.after_proj.weight");
  // The count comes from the highest block index in the file, 2, rather than from the first block
  // with a missing tensor.
  EXPECT_EQ(loadError(gapped.path, *tower),
            "tensor not found: control_blocks.1.after_proj.weight in " + gapped.path + ", whose control_blocks run to 2");
}

TEST(H3Control, LoadsBlocksBesideTheirTowerBlocks) {
  TinyTower tower;
  Patch patch{TinyH3Control{}};
  H3Control control(patch.path, *tower, core::Int8Storage::resident);
  // The tiny patch's two blocks follow tower blocks 0 and 2; layers, blocks and afterProj run in
  // parallel, one entry per control block.
  EXPECT_EQ(control.layers, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(control.blocks.size(), 2u);
  EXPECT_EQ(control.afterProj.size(), 2u);
  EXPECT_EQ(control.bytes, static_cast<int64_t>(std::filesystem::file_size(patch.path)));
  EXPECT_EQ(control.blocks[1].norm1.scalar_type(), at::kBFloat16);
}

TEST(H3Control, RowsStartAndWeightsFollowTheLayout) {
  TinyTower tower;
  Patch patch{TinyH3Control{}};
  H3Control control(patch.path, *tower, core::Int8Storage::resident);
  Clip clip;

  at::Tensor rows = H3Control::rows(clip.latents);
  // Two frames of 2 x 2 patches give 8 rows. The 24 latent channels times a 2 x 2 patch fill 96
  // columns, and the other 100 up to 196 are zero.
  ASSERT_EQ(rows.sizes(), (std::vector<int64_t>{8, 196}));
  EXPECT_TRUE(at::equal(rows.slice(1, 0, 96), h3::H3Pack::patchify(clip.latents)));
  EXPECT_EQ(rows.slice(1, 96).abs().max().item<float>(), 0.0f);

  const H3Layout& layout = clip.layout;
  at::Tensor x = randomTensor({layout.seqLen, 64}, at::kBFloat16, 11);
  // The first 11 rows, 5 text and 6 audio, come from the tower's own sequence; the 8 video rows
  // are replaced by the projected control rows. The result is projected and x is added back, in
  // this order and in bfloat16, since the comparison is exact.
  at::Tensor want =
      (*control.beforeProj)(at::cat({x.slice(0, 0, 11), (*control.projIn)(rows).to(at::kBFloat16)})) + x;
  EXPECT_TRUE(at::equal(control.start(x, rows, layout), want));

  at::Tensor w = H3Control::rowWeights({0.25f, 2.0f}, layout, at::kFloat).reshape({-1});
  ASSERT_EQ(w.numel(), layout.seqLen);
  // Text rows weigh 1 and audio rows 0, then each frame's weight covers its 4 patch rows: 5 + 6 +
  // 4 + 4 = 19, the sequence length.
  at::Tensor expected = at::cat({at::ones({5}), at::zeros({6}), at::full({4}, 0.25), at::full({4}, 2.0)});
  EXPECT_TRUE(at::equal(w, expected));
  // The layout has two frames, so one weight doesn't cover it.
  EXPECT_THROW(H3Control::rowWeights({1.0f}, layout, at::kFloat), std::invalid_argument);
}

TEST(H3Control, ForwardAddsTheWeightedHintsOfItsBlocks) {
  TinyTower tower;
  Clip clip;
  h3test::Reference ref{*tower};
  auto plain = tower->forward(clip.video, clip.audio, 0.6f, clip.conditioning(), clip.layout, 1.0f, 3.0f, false);

  auto run = [&](const TinyH3Control& spec, float strength) {
    Patch patch(spec);
    // The Patch ends with this call, so the returned model can't count on its file still being
    // there.
    auto model = std::make_shared<const H3Control>(patch.path, *tower, core::Int8Storage::resident);
    return H3Transformer::ControlRun{model, H3Control::rows(clip.latents), {0.5f, 1.5f}, strength};
  };
  // Hints of zero leave the forward exactly as it was.
  TinyH3Control zero;
  zero.zeroAfter = true;
  tower->control = run(zero, 1.0f);
  auto same = tower->forward(clip.video, clip.audio, 0.6f, clip.conditioning(), clip.layout, 1.0f, 3.0f, false);
  EXPECT_TRUE(at::equal(same.first, plain.first));
  EXPECT_TRUE(at::equal(same.second, plain.second));

  tower->control = run(TinyH3Control{}, 0.7f);
  H3Transformer::Trace trace;
  auto [v, a] = tower->forward(clip.video, clip.audio, 0.6f, clip.conditioning(), clip.layout, 1.0f, 3.0f, false, &trace);
  // The reference gets the same ControlRun, so both sides share the control weights, rows and
  // frame weights; the 3 before it is the number of tower blocks to run.
  auto [rv, ra] = ref.forward(clip.video, clip.audio, 0.6f, clip.text, clip.tags, clip.layout, 1.0f, 3.0f, 3,
                              &*tower->control);
  auto close = [](const at::Tensor& got, const at::Tensor& want) {
    // The error is measured against the largest expected value, so the limits below are fractions
    // of the output's range.
    const double scale = want.abs().max().item<double>();
    return (got - want).abs().max().item<double>() / scale;
  };
  EXPECT_LE(close(v, rv), 2e-2);
  EXPECT_LE(close(a, *ra), 2e-2);
  EXPECT_GT(close(v, plain.first), 5e-2);  // the hints do change the result
  ASSERT_TRUE(trace.controlSkip);
  EXPECT_EQ(trace.controlSkip->slice(0, 5, 11).abs().max().item<float>(), 0.0f);  // audio rows weigh 0

  tower->firstBlockCache = 0.1f;
  // Control and the first block cache can't be used together; forward refuses the pair instead of
  // choosing one.
  EXPECT_THROW(tower->forward(clip.video, clip.audio, 0.6f, clip.conditioning(), clip.layout, 1.0f, 3.0f, false),
               std::invalid_argument);
  tower->resetForNewRender();
  EXPECT_FALSE(tower->control);
}
