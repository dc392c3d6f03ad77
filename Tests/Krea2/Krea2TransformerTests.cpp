// The Krea 2 transformer on a tiny int8 ConvRot checkpoint: the rotary table and its pairwise
// rotation, the timestep features, grouped heads, the text path and trace, teacher inputs, the
// feed-forward and the load errors.
#include "Krea2/Krea2Transformer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyKrea2.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace {

using krea2::Krea2Transformer;

// The file name is fixed, so a second call with the same dir replaces the first checkpoint.
std::unique_ptr<Krea2Transformer> load(const fixtures::TinyCheckpoint& tiny, const fixtures::ScratchDir& dir,
                                       at::ScalarType dtype = at::kBFloat16) {
  const auto path = dir / "dit.safetensors";
  tiny.write(path);
  return std::make_unique<Krea2Transformer>(core::Checkpoint(path.string()), Krea2Transformer::Config{},
                                            core::Int8Storage::int8, dtype);
}

TEST(Krea2Transformer, RopeTableTurnsImageTokensByRowAndColumn) {
  fixtures::ScratchDir dir;
  const auto dit = load(fixtures::TinyKrea2DiT{}.checkpoint(), dir);
  // The 64 frequencies fall into 16, 24 and 24 for axes 0, 1 and 2, and each axis starts again at
  // 1. Index 39 is number 23 of axis 1, which gives the exponent -2 * 23 / 48 = -46 / 48.
  const auto freqs = Krea2Transformer::frequencies(dit->config());
  ASSERT_EQ(freqs.size(), 64u);
  EXPECT_EQ(freqs[0], (std::pair<double, int>{1.0, 0}));
  EXPECT_EQ(freqs[16], (std::pair<double, int>{1.0, 1}));
  EXPECT_EQ(freqs[40], (std::pair<double, int>{1.0, 2}));
  EXPECT_DOUBLE_EQ(freqs[39].first, std::pow(1000.0, -46.0 / 48.0));
  EXPECT_DOUBLE_EQ(freqs[15].first, std::pow(1000.0, -30.0 / 32.0));
  EXPECT_EQ(freqs[63].second, 2);

  // The origin must give cosine 1 and sine 0. In the second position row 3 and column 5 differ, so
  // swapped axes would be noticed.
  const auto [cos, sin] = dit->ropeTable({{0, 0, 0}, {0, 3, 5}});
  ASSERT_EQ(cos.sizes(), (std::vector<int64_t>{2, 64}));
  EXPECT_TRUE(at::equal(cos[0], at::ones({64})));
  EXPECT_TRUE(at::equal(sin[0], at::zeros({64})));
  for (int64_t k = 0; k < 64; ++k) {
    // Indices below 16 belong to the axis that is 0 here and do not turn; 16 to 39 turn with the
    // row and the rest with the column.
    const double turn = k < 16 ? 0.0 : (k < 40 ? 3.0 : 5.0);
    EXPECT_EQ(cos[1][k].item<float>(), static_cast<float>(std::cos(freqs[k].first * turn))) << k;
    EXPECT_EQ(sin[1][k].item<float>(), static_cast<float>(std::sin(freqs[k].first * turn))) << k;
  }

  // The rotation against the pairwise formula, element by element.
  const at::Tensor x = at::randn({1, 2, 2, 128}).to(at::kBFloat16);
  const at::Tensor y = dit->rope(x, cos, sin).to(at::kFloat);
  const at::Tensor xf = x.to(at::kFloat);
  for (int64_t s = 0; s < 2; ++s) {
    for (int64_t r : {0, 20, 45, 63}) {
      // Frequency r turns the neighbouring elements 2r and 2r + 1, not elements half a head apart.
      // The result comes back in bfloat16, where numbers between 2 and 4 are 1/64 apart, so the
      // tolerance has to be coarse.
      const float c = cos[s][r].item<float>(), n = sin[s][r].item<float>();
      const float x0 = xf[0][1][s][2 * r].item<float>(), x1 = xf[0][1][s][2 * r + 1].item<float>();
      EXPECT_NEAR(y[0][1][s][2 * r].item<float>(), c * x0 - n * x1, 2e-2) << s << " " << r;
      EXPECT_NEAR(y[0][1][s][2 * r + 1].item<float>(), n * x0 + c * x1, 2e-2) << s << " " << r;
    }
  }
}

TEST(Krea2Transformer, TimestepFeaturesAtSigmaZeroAreCosinesFirst) {
  // Sigma 0 makes all angles zero, which shows the order of the halves: ones from the cosine, then
  // zeros from the sine.
  const at::Tensor f = Krea2Transformer::timestepFeatures(0.0f, 256);
  ASSERT_EQ(f.sizes(), (std::vector<int64_t>{1, 256}));
  EXPECT_TRUE(at::equal(f.narrow(1, 0, 128), at::ones({1, 128})));
  EXPECT_TRUE(at::equal(f.narrow(1, 128, 128), at::zeros({1, 128})));
  const at::Tensor g = Krea2Transformer::timestepFeatures(0.5f, 256);
  // Sigma is multiplied by 1000, so 0.5 gives 500. 9.2103404 is ln 10000, and it is divided by
  // 128, not 127, so the last frequency stays above 1/10000.
  EXPECT_FLOAT_EQ(g[0][1].item<float>(), std::cos(500.0f * std::exp(-9.2103404f / 128.0f)));
}

TEST(Krea2Transformer, ShapesComeFromTheCheckpointAndACallKeepsTheLatentShape) {
  fixtures::ScratchDir dir;
  fixtures::TinyKrea2DiT tiny;
  tiny.scaleSpread = 0;
  const auto dit = load(tiny.checkpoint(), dir);
  // The model was given a default Config, so these numbers show what loading settled on for the
  // tiny checkpoint.
  const auto& c = dit->config();
  EXPECT_EQ(c.features, 64);
  EXPECT_EQ(c.layers, 2);
  EXPECT_EQ(c.heads, 2);
  EXPECT_EQ(c.kvHeads, 1);
  EXPECT_EQ(c.textDim, 16);
  EXPECT_EQ(c.textHeads, 1);
  EXPECT_EQ(c.channels, 16);
  // A zero stored scale is the plain RMS norm's unit weight.
  EXPECT_TRUE(at::equal(dit->blocks()[0].prenorm, at::ones({64})));

  // A 4 x 6 latent makes 2 x 3 = 6 patches, which join three prompt tokens for a sequence of nine.
  const at::Tensor x = at::randn({16, 4, 6});
  const at::Tensor context = at::randn({3, 12, 16});
  Krea2Transformer::Trace trace;
  const at::Tensor v = (*dit)(x, 0.75f, context, &trace);
  ASSERT_EQ(v.sizes(), (std::vector<int64_t>{16, 4, 6}));
  EXPECT_EQ(v.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::isfinite(v).all().item<bool>());
  // Only block 0 records its input; the input of block 1 is the output recorded for block 0. The
  // shapes below follow the text path: twelve taps per token, folded into one by the projector,
  // then widened from 16 to 64.
  EXPECT_EQ(trace.order, (std::vector<std::string>{"txtfusion_layerwise", "txtfusion_projector", "txtfusion_out",
                                                   "txtmlp_out", "block00_in", "block00_out", "block01_out"}));
  EXPECT_EQ(trace.states.at("txtfusion_layerwise").sizes(), (std::vector<int64_t>{3, 12, 16}));
  EXPECT_EQ(trace.states.at("txtfusion_projector").sizes(), (std::vector<int64_t>{3, 16}));
  EXPECT_EQ(trace.states.at("txtmlp_out").sizes(), (std::vector<int64_t>{3, 64}));
  EXPECT_EQ(trace.states.at("block00_in").sizes(), (std::vector<int64_t>{3 + 6, 64}));
  // The match is exact, so recording a trace must not change the computation.
  EXPECT_TRUE(at::equal((*dit)(x, 0.75f, context), v));
  // One context token: the refiners attend over that token alone.
  EXPECT_EQ((*dit)(x, 0.2f, context.narrow(0, 0, 1)).sizes(), (std::vector<int64_t>{16, 4, 6}));
}

TEST(Krea2Transformer, TeacherInputsReplaceABlockInput) {
  fixtures::ScratchDir dir;
  const auto dit = load(fixtures::TinyKrea2DiT{}.checkpoint(), dir);
  const at::Tensor x = at::randn({16, 2, 2});
  const at::Tensor context = at::randn({2, 12, 16});
  Krea2Transformer::Trace plain;
  const at::Tensor v = (*dit)(x, 0.5f, context, &plain);

  Krea2Transformer::Trace own;
  // teacher[1] stands in for the input of block 1. Feeding back the output that block 0 gave in
  // the plain run must therefore change nothing, down to the last bit.
  own.teacher[1] = plain.states.at("block00_out");
  EXPECT_TRUE(at::equal((*dit)(x, 0.5f, context, &own), v));

  Krea2Transformer::Trace forced;
  // Zeros of the right shape, handed over as float, do change the result.
  forced.teacher[1] = at::zeros_like(plain.states.at("block00_out")).to(at::kFloat);
  const at::Tensor w = (*dit)(x, 0.5f, context, &forced);
  EXPECT_FALSE(at::equal(w, v));
  // Block 0 still runs, and its own output is recorded rather than the replacement, so the two
  // runs differ only from block 1 on.
  EXPECT_TRUE(at::equal(forced.states.at("block00_out"), plain.states.at("block00_out")));
  EXPECT_FALSE(at::equal(forced.states.at("block01_out"), plain.states.at("block01_out")));
}

TEST(Krea2Transformer, GroupedQueryHeadsShareConsecutiveKeyValueHeads) {
  fixtures::ScratchDir dir;
  fixtures::TinyKrea2DiT tiny;
  tiny.heads = 4;
  tiny.kvHeads = 2;
  // Plain float lets the hand-written pass below be matched to about 1e-4.
  const auto dit = load(tiny.checkpoint(), dir, at::kFloat);
  const auto& attn = dit->blocks()[0].attn;
  ASSERT_EQ(attn.heads, 4);
  ASSERT_EQ(attn.kvHeads, 2);
  const at::Tensor x = at::randn({5, 64});
  // The empty cosine and sine tensors leave rotation out, so the check covers only grouping,
  // scaling and the gate.
  const at::Tensor got = dit->attention(attn, x, {}, {});

  auto split = [](const at::Tensor& t, int64_t heads) { return t.reshape({5, heads, 128}).transpose(0, 1); };
  auto rms = [](const at::Tensor& t, const at::Tensor& w) {
    return t * at::rsqrt(t.pow(2).mean(-1, true) + 1e-5f) * w;
  };
  const at::Tensor q = rms(split((*attn.wq)(x), 4), attn.qNorm);
  // repeat_interleave orders the key heads 0, 0, 1, 1, so queries 0 and 1 share the first and
  // queries 2 and 3 the second. A plain repeat would give 0, 1, 0, 1, with the same shape but
  // other partners. The values below need the same order.
  const at::Tensor k = rms(split((*attn.wk)(x), 2), attn.kNorm).repeat_interleave(2, 0);
  const at::Tensor v = split((*attn.wv)(x), 2).repeat_interleave(2, 0);
  const at::Tensor p = at::softmax(at::matmul(q, k.transpose(1, 2)) / std::sqrt(128.0f), -1);
  // Four heads of 128 are joined into 512 columns per token, the width at which the gate is
  // applied.
  const at::Tensor o = at::matmul(p, v).transpose(0, 1).reshape({5, 512});
  const at::Tensor want = (*attn.wo)(o * at::sigmoid((*attn.gate)(x)));
  EXPECT_TRUE(at::allclose(got, want, 1e-4, 1e-5));
}

// The first layer has zero weights and no bias, so its product with the second is zero whatever
// the random weights are. The third layer then returns just its bias, the same for each token.
TEST(Krea2Transformer, AZeroGateGivesTheDownProjectionOfZero) {
  const at::Tensor bias = at::randn({6});
  const Krea2Transformer::MLP mlp{std::make_shared<core::DenseLinear>(at::zeros({8, 6}), std::nullopt, at::kFloat),
                                  std::make_shared<core::DenseLinear>(at::randn({8, 6}), std::nullopt, at::kFloat),
                                  std::make_shared<core::DenseLinear>(at::randn({6, 8}), bias, at::kFloat)};
  const at::Tensor x = at::randn({1, 3, 6});
  const at::Tensor y = Krea2Transformer::mlp(x, mlp);
  ASSERT_EQ(y.sizes(), x.sizes());
  EXPECT_TRUE(at::allclose(y, bias.expand({1, 3, 6}), 1e-6, 1e-6));
}

// A case can change the fixture's settings, which shape the checkpoint when it is built, or put
// tensors into a separate probe, which are added afterwards.
TEST(Krea2Transformer, LoadErrorsNameTheTensor) {
  struct Case {
    const char* what;
    std::function<void(fixtures::TinyKrea2DiT&, fixtures::TinyCheckpoint&)> change;
    const char* message;
  };
  // The missing tensor case adds mod.lin for block 3 to a checkpoint that ends at block 1. The
  // block count then runs past the gap, and block 2 is the first one reported. Its 384 values are
  // six chunks of 64.
  const std::vector<Case> cases{
      {"heads not a multiple of kvHeads", [](auto& t, auto&) { t.heads = 3; t.kvHeads = 2; },
       "blocks.0.attn.wk: 3 query heads are not a multiple of 2"},
      {"rows not a multiple of 128", [](auto&, auto& c) { uint64_t s = 5; fixtures::int8Layer(c, "blocks.1.attn.wq", 200, 64, 16, false, s); },
       "blocks.1.attn.wq: 200 rows are not a multiple of the head width 128"},
      {"projector not [1, 12]", [](auto&, auto& c) { c.add("txtfusion.projector.weight", at::ones({1, 11})); },
       "txtfusion.projector.weight: shape [1, 11], expected [1, 12]"},
      {"missing tensor", [](auto&, auto& c) { c.add("blocks.3.mod.lin", at::ones({384})); },
       "tensor not found: blocks.2.mod.lin"},
  };
  for (const Case& c : cases) {
    fixtures::ScratchDir dir;
    fixtures::TinyKrea2DiT tiny;
    fixtures::TinyCheckpoint probe;
    c.change(tiny, probe);
    fixtures::TinyCheckpoint ckpt = tiny.checkpoint();
    // The probe goes in last, so its tensors stand in for those of the same name; the 200-row and
    // [1, 11] cases rest on that order.
    for (const auto& [name, stored] : probe.tensors()) ckpt.add(name, stored.array);
    try {
      load(ckpt, dir);
      // ADD_FAILURE records the problem and goes on, where FAIL would leave the function and skip
      // the remaining cases.
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const core::LoadError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
    }
  }
}

}  // namespace
