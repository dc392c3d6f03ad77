// The MOSS transformer's fixed rules (rotary positions, timestep embedding, the gated unit, the
// shared-modulation block against a plain-op reference), block skipping, cancellation and its
// load errors, on a tiny int8 ConvRot checkpoint with 23 main blocks.
#include "MOSSImage/MOSSTransformer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMOSS.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace {

using mossimage::MOSSTransformer;

// Writes the described checkpoint and loads it back as int8. Tests that need several models in one
// directory pass different names, so that one file does not replace another.
std::unique_ptr<MOSSTransformer> load(const fixtures::TinyMOSSDiT& tiny, const fixtures::ScratchDir& dir,
                                      const std::string& name = "dit.safetensors") {
  const auto path = dir / name;
  tiny.write(path);
  return std::make_unique<MOSSTransformer>(core::Checkpoint(path.string()), MOSSTransformer::Config{},
                                           core::Int8Storage::int8);
}

// Lists the tensors whose names begin with the stem, ready to be used as omit. The stem needs its
// closing dot: "layers.2" would also match "layers.22.", while "layers.2." does not.
std::set<std::string> blockNames(const fixtures::TinyMOSSDiT& tiny, const std::string& stem) {
  std::set<std::string> out;
  // The named local keeps the checkpoint alive through the loop; a temporary inside the range
  // expression could end before the first pass.
  const fixtures::TinyCheckpoint checkpoint = tiny.checkpoint();
  for (const auto& [name, tensor] : checkpoint.tensors()) {
    if (name.rfind(stem, 0) == 0) out.insert(name);
  }
  return out;
}

// The widths are read from tensor shapes, not from the default Config passed in. With a head width
// of 128, a model width of 128 gives one head.
TEST(MOSSTransformer, WidthsComeFromTheCheckpoint) {
  fixtures::ScratchDir dir;
  const auto model = load({}, dir);
  EXPECT_EQ(model->layerCount(), 23);
  EXPECT_EQ(model->textBlockCount(), 1);
  EXPECT_EQ(model->config().dim, 128);
  EXPECT_EQ(model->config().heads, 1);
  EXPECT_EQ(model->config().ffnDim, 64);
}

TEST(MOSSTransformer, LoadErrorsNameTheTensor) {
  struct Case {
    const char* what;
    std::function<void(fixtures::TinyMOSSDiT&)> change;
    std::string message;
  };
  // Each case breaks one property of an otherwise loadable model. Width 192, for instance, is 1.5
  // heads of 128 and must be refused instead of rounded.
  const std::vector<Case> cases{
      {"separate q/k/v", [](auto& t) { t.separateQKV = true; },
       "layers.0: separate q/k/v projections (only fused qkv files are supported)"},
      {"latent channels", [](auto& t) { t.latentChannels = 64; }, "video_embedder: 64 input features"},
      {"head width", [](auto& t) { t.dim = 192; }, "video_embedder: width 192 is not a multiple of the head width 128"},
      {"head norm width", [](auto& t) { t.headNorm = 64; }, "text_embedder.blocks.0.q_norm.weight: 64 values"},
      {"missing final layer", [](auto& t) { t.omit = {"final_linear_video.weight"}; },
       "tensor not found: final_linear_video.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::ScratchDir dir;
    // A fresh description for each case keeps one change from leaking into the next.
    fixtures::TinyMOSSDiT tiny;
    c.change(tiny);
    try {
      load(tiny, dir);
      ADD_FAILURE() << "loaded";
    } catch (const core::LoadError& e) {
      // rfind with position 0 tests for a prefix, so the message may go on after the expected
      // text.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(MOSSTransformer, AGapInTheBlockIndicesFailsWithTheGapsFirstKey) {
  fixtures::TinyMOSSDiT tiny;
  // Blocks 6 and 7 remain after the missing 5. The loader must notice them and report block 5, not
  // settle for a model of five blocks.
  tiny.layers = 8;
  tiny.omit = blockNames(tiny, "layers.5.");
  fixtures::ScratchDir dir;
  EXPECT_THROW(
      {
        try {
          load(tiny, dir);
        } catch (const core::LoadError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("tensor not found: layers.5.norm1.weight in ", 0), 0u) << e.what();
          // Rethrown so that the surrounding EXPECT_THROW also sees the exception; if loading
          // succeeded, that macro would report it.
          throw;
        }
      },
      core::LoadError);

  fixtures::TinyMOSSDiT text;
  // Text blocks 0 and 2 stay while 1 is missing, so the same gap rule is tested on the second
  // stack.
  text.layers = 2;
  text.textBlocks = 3;
  text.omit = blockNames(text, "text_embedder.blocks.1.");
  try {
    load(text, dir, "text.safetensors");
    ADD_FAILURE() << "loaded";
  } catch (const core::LoadError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("tensor not found: text_embedder.blocks.1.qkv.weight in ", 0), 0u)
        << e.what();
  }

  // Blocks missing only at the end are no gap: the count ends there.
  fixtures::TinyMOSSDiT tail;
  // Of four blocks the last is removed, leaving 0 to 2 and a count of 3. Zero text blocks are also
  // a valid model.
  tail.layers = 4;
  tail.textBlocks = 0;
  tail.omit = blockNames(tail, "layers.3.");
  const auto model = load(tail, dir, "tail.safetensors");
  EXPECT_EQ(model->layerCount(), 3);
  EXPECT_EQ(model->textBlockCount(), 0);
}

TEST(MOSSTransformer, RotaryTableCentresTheImageAndCountsText) {
  const int64_t l = 5;
  // The table has one row per position: 64 x 3 image positions, row by row, then 5 text positions.
  // Image position (r, c) is at index 3r + c.
  const auto [cos, sin] = MOSSTransformer::ropeTable(l, 64, 3);
  ASSERT_EQ(cos.sizes(), (std::vector<int64_t>{64 * 3 + l, 64}));
  // Column 32 is axis 2 (rows) at frequency 1; column 48 axis 3 (columns); column 16 axis 1.
  EXPECT_NEAR(sin[0][32].item<float>(), std::sin(-31.5), 1e-6);
  // Index 63 * 3 is the first column of the last image row. Rows are centred on (64 - 1) / 2 =
  // 31.5, so row 63 sits at 63 - 31.5 = 31.5, mirroring row 0.
  EXPECT_NEAR(sin[63 * 3][32].item<float>(), std::sin(31.5), 1e-6);
  EXPECT_FLOAT_EQ(sin[1][48].item<float>(), 0.0f);  // odd width: the middle column is 0
  // Three columns are centred on 1, so the first one is at -1.
  EXPECT_NEAR(sin[0][48].item<float>(), std::sin(-1.0), 1e-6);
  EXPECT_NEAR(sin[7][16].item<float>(), std::sin(5.0), 1e-6);  // image rows carry the text length
  // Text follows the 192 image positions, so this is the text token with index 3, and its place on
  // axis 1 is 3.
  const int64_t text3 = 64 * 3 + 3;
  EXPECT_NEAR(sin[text3][16].item<float>(), std::sin(3.0), 1e-6);
  // Each axis has 16 frequencies, falling as 10000^(-j/16); column 17 is j = 1 of axis 1.
  EXPECT_NEAR(sin[text3][17].item<float>(), std::sin(3.0 / std::pow(10000.0, 1.0 / 16)), 1e-6);
  // Text sits at 0 on the row and column axes, so the cosines in columns 32 to 63 are exactly 1.
  EXPECT_TRUE(at::equal(cos[text3].narrow(0, 32, 32), at::ones({32})));
  // Axis 0 never turns.
  EXPECT_TRUE(at::equal(cos.narrow(1, 0, 16), at::ones({64 * 3 + l, 16})));
  EXPECT_TRUE(at::equal(sin.narrow(1, 0, 16), at::zeros({64 * 3 + l, 16})));
}

TEST(MOSSTransformer, TimestepEmbeddingIsCosineThenSineOfAThousandSigma) {
  // Sigma 0.25 becomes 250 before the frequencies are applied. Columns 0 to 127 hold cosines and
  // 128 to 255 sines, both beginning at frequency 1.
  const at::Tensor e = MOSSTransformer::timestepEmbedding(0.25f).to(at::kFloat);
  ASSERT_EQ(e.sizes(), (std::vector<int64_t>{1, 256}));
  EXPECT_NEAR(e[0][0].item<float>(), std::cos(250.0), 1e-2);
  EXPECT_NEAR(e[0][128].item<float>(), std::sin(250.0), 1e-2);
  EXPECT_NEAR(e[0][127].item<float>(), std::cos(250.0 * std::exp(-127 * std::log(10000.0) / 128)), 1e-2);
}

// The pairs cover both caps, both signs and a nearly closed gate. Gate -8 with hidden 30 gives
// about -3.86 x 0.000335 x 20.8 = -0.027, a small value that an absolute tolerance would hardly
// test.
TEST(MOSSTransformer, GatedUnitCapsGateAndHiddenSeparately) {
  const at::Tensor hidden = at::tensor({1000.0f, -2.0f, 0.5f, 30.0f});
  const at::Tensor gate = at::tensor({1000.0f, 3.0f, -1.0f, -8.0f});
  const at::Tensor y = MOSSTransformer::situ(hidden, gate).to(at::kFloat);
  for (int64_t i = 0; i < 4; ++i) {
    const double h = hidden[i].item<float>(), g = gate[i].item<float>();
    const double want = 4 * std::tanh(g / 4) / (1 + std::exp(-g)) * 25 * std::tanh(h / 25);
    // The tolerance is relative because the unit returns bfloat16, whose 8 significant bits round
    // by up to about 0.4 percent. The added 1e-6 covers results near 0.
    EXPECT_NEAR(y[i].item<float>(), want, std::abs(want) * 8e-3 + 1e-6) << i;
  }
  // With both inputs at 1000 the sigmoid is 1 and both tanh factors reach their caps: 4 x 25 =
  // 100.
  EXPECT_NEAR(y[0].item<float>(), 100.0f, 0.5f);  // both capped
}

// The main block written out with plain operations: the norm weights multiply the modulation
// scales directly (not folded), attention by an explicit softmax.
at::Tensor referenceBlock(const MOSSTransformer::Block& b, const at::Tensor& x, const at::Tensor& mod,
                          const at::Tensor& cos, const at::Tensor& sin, int64_t ffn) {
  auto f = [](const at::Tensor& t) { return t.to(at::kFloat); };
  // Divides each row by its root mean square; the 1e-6 under the root keeps a row of zeros finite.
  auto unit = [](const at::Tensor& t) { return t * at::rsqrt((t * t).mean(-1, true) + 1e-6); };
  const at::Tensor m = f(mod);
  const at::Tensor xf = f(x);
  // The modulation has six rows: shift, scale and gate for attention at 0 to 2, then the same for
  // the feed-forward part at 3 to 5. The scale is applied as 1 + m, so a modulation of 0 leaves
  // the normed input as it is.
  const at::Tensor h = unit(xf) * f(b.norm1) * (1 + m[1]) + m[0];
  const at::Tensor qkv = f((*b.qkv)(h.to(at::kBFloat16)));
  const int64_t d = x.size(1);
  // Normalizes, applies the weight, then rotates column i together with column i + 64. The fixed
  // halves of 64 make this valid for a single head of 128.
  auto rope = [&](const at::Tensor& t, const at::Tensor& w) {
    const at::Tensor u = unit(t) * w;
    const at::Tensor x1 = u.narrow(1, 0, 64), x2 = u.narrow(1, 64, 64);
    return at::cat({x1 * cos - x2 * sin, x1 * sin + x2 * cos}, 1);
  };
  const at::Tensor q = rope(qkv.narrow(1, 0, d), b.qNorm), k = rope(qkv.narrow(1, d, d), b.kNorm);
  const at::Tensor v = qkv.narrow(1, 2 * d, d);
  // Each row of scores belongs to one query, so the softmax runs over dimension 1, the keys. There
  // is no mask: image and text positions all see each other.
  const at::Tensor a = at::softmax(at::matmul(q, k.t()) / std::sqrt(128.0), 1).matmul(v);
  const at::Tensor x1 = xf + f((*b.o)(a.to(at::kBFloat16))) * m[2];
  const at::Tensor g = unit(x1) * f(b.norm2) * (1 + m[4]) + m[3];
  const at::Tensor z = f((*b.ffnUpGate)(g.to(at::kBFloat16)));
  // The first half of the projection is the hidden part and the second half the gate. Exchanging
  // them would put the caps of 25 and 4 on the wrong halves.
  const at::Tensor hid = z.narrow(1, 0, ffn), gt = z.narrow(1, ffn, ffn);
  const at::Tensor act = 4 * at::tanh(gt / 4) * at::sigmoid(gt) * 25 * at::tanh(hid / 25);
  return x1 + f((*b.ffnDown)(act.to(at::kBFloat16))) * m[5];
}

TEST(MOSSTransformer, MainBlockMatchesThePlainOperations) {
  fixtures::ScratchDir dir;
  fixtures::TinyMOSSDiT tiny;
  tiny.layers = 1;
  const auto model = load(tiny, dir);
  const int64_t n = 12;
  const at::Tensor x = at::randn({n, 128}).to(at::kBFloat16);
  const at::Tensor mod = (at::randn({6, 1, 128}) * 0.5).to(at::kBFloat16);
  // Three text positions and a 3 x 3 image give the 12 rows of x.
  const auto [cos, sin] = MOSSTransformer::ropeTable(3, 3, 3);
  const at::Tensor ours = MOSSTransformer::block(model->config(), model->blocks()[0], x, mod, cos, sin).to(at::kFloat);
  const at::Tensor want = referenceBlock(model->blocks()[0], x, mod, cos, sin, 64);
  // The largest error is measured against the largest expected value. The reference works mostly
  // in float32 while the block rounds to bfloat16 at several points, so the results are close, not
  // equal.
  const double rel = (ours - want).abs().max().item<double>() / want.abs().max().item<double>();
  EXPECT_LT(rel, 3e-2);
}

// The block with every float32 step over all rows at once, the chain the block runs in pieces of
// rows: modulation, the normed and rotated q and k rounded to bfloat16, bfloat16 attention, the
// gated unit and the residuals.
at::Tensor wholeArrayBlock(const MOSSTransformer::Config& config, const MOSSTransformer::Block& b,
                           const at::Tensor& x, const at::Tensor& mod, const at::Tensor& cos, const at::Tensor& sin) {
  auto f = [](const at::Tensor& t) { return t.to(at::kFloat); };
  const at::Tensor one = at::ones({}, at::TensorOptions().dtype(at::kBFloat16));
  auto modulate = [&](const at::Tensor& t, const at::Tensor& w, const at::Tensor& m, const at::Tensor& shift) {
    // For equal bits the roundings must come in this order: weight and modulation are joined into
    // a scale less 1, f converts that to float32, and the 1 is added back there. Converting w and
    // m first would give a finer scale and other bits.
    return (core::rmsNorm(f(t), {}, config.eps) * (f(w * (one + m) - one) + 1) + f(shift)).to(at::kBFloat16);
  };
  auto residual = [&](const at::Tensor& t, const at::Tensor& y, const at::Tensor& gate) {
    // The product and the sum are formed in float32 and rounded once at the end; rounding the
    // product first could change the last bit.
    return at::addcmul(f(t), f(y), f(gate)).to(at::kBFloat16);
  };
  const int64_t n = x.size(0), d = config.dim, heads = config.heads;
  const at::Tensor qkv = (*b.qkv)(modulate(x, b.norm1, mod[1], mod[0]));
  auto normRope = [&](const at::Tensor& t, const at::Tensor& w) {
    // The extra axis lets one rotary row serve all heads of a position.
    return core::ropeRotateHalf(core::rmsNorm(f(t), w, config.eps), cos.unsqueeze(1), sin.unsqueeze(1))
        .to(at::kBFloat16);
  };
  // Turns [positions, heads, 128] into the [1, heads, positions, 128] that attention takes; the
  // result is turned back below.
  auto layout = [&](const at::Tensor& t) { return t.transpose(0, 1).unsqueeze(0); };
  const at::Tensor q = normRope(qkv.narrow(1, 0, d).reshape({n, heads, 128}), b.qNorm);
  const at::Tensor k = normRope(qkv.narrow(1, d, d).reshape({n, heads, 128}), b.kNorm);
  const at::Tensor v = qkv.narrow(1, 2 * d, d).reshape({n, heads, 128});
  const at::Tensor a = core::scaledDotProductAttention(layout(q), layout(k), layout(v), 1.0f / std::sqrt(128.0f))
                           .squeeze(0).transpose(0, 1).reshape({n, d});
  const at::Tensor x1 = residual(x, (*b.o)(a), mod[2]);
  const at::Tensor z = (*b.ffnUpGate)(modulate(x1, b.norm2, mod[4], mod[3]));
  const int64_t ffn = config.ffnDim;
  const at::Tensor g = f(z.narrow(1, ffn, ffn));
  // Multiplication in floating point depends on the order, so the factors are combined as the
  // gated unit does it: capped gate, sigmoid, then capped hidden part.
  const at::Tensor act = at::tanh(g * 0.25f) * 4.0f * at::sigmoid(g) * (at::tanh(f(z.narrow(1, 0, ffn)) / 25.0f) * 25.0f);
  return residual(x1, (*b.ffnDown)(act.to(at::kBFloat16)), mod[5]);
}

// 1536 rows: several pieces of every step, and a gated unit of 3 x 32768 values, which ATen's
// whole-array loops split among the threads at whole vectors.
TEST(MOSSTransformer, MainBlockInPiecesOfRowsEqualsTheWholeArrayChain) {
  fixtures::ScratchDir dir;
  fixtures::TinyMOSSDiT tiny;
  tiny.layers = 1;
  const auto model = load(tiny, dir);
  at::manual_seed(31);
  const int64_t n = 1536;
  const at::Tensor x = (at::randn({n, 128}) * 3).to(at::kBFloat16);
  const at::Tensor mod = (at::randn({6, 1, 128}) * 0.5).to(at::kBFloat16);
  // 256 text positions and 32 x 40 = 1280 image positions make the 1536 rows.
  const auto [cos, sin] = MOSSTransformer::ropeTable(256, 32, 40);
  const auto& b = model->blocks()[0];
  const at::Tensor ours = MOSSTransformer::block(model->config(), b, x, mod, cos, sin);
  // Equality to the bit shows that cutting the rows into pieces leaves no trace at the borders of
  // the pieces.
  EXPECT_TRUE(at::equal(ours, wholeArrayBlock(model->config(), b, x, mod, cos, sin)));
  // The factors 40 and 6 push many values past the caps of 25 and 4, so the curved part of both
  // tanh functions is covered.
  const at::Tensor hidden = at::randn({n, 64}) * 40, gate = at::randn({n, 64}) * 6;
  const at::Tensor capped = at::tanh(gate * 0.25f) * 4.0f * at::sigmoid(gate);
  EXPECT_TRUE(at::equal(MOSSTransformer::situ(hidden, gate),
                        (capped * (at::tanh(hidden / 25.0f) * 25.0f)).to(at::kBFloat16)));
}

TEST(MOSSTransformer, SkippedBlockLeavesItsInputAndTracesNothing) {
  fixtures::ScratchDir dir;
  fixtures::TinyMOSSDiT full;
  const auto model = load(full, dir);
  // Skipping block 22 must equal a model that does not have it. Both files come from the same
  // description, so the other blocks match.
  fixtures::TinyMOSSDiT without = full;
  without.omit = blockNames(full, "layers.22.");
  const auto shorter = load(without, dir, "short.safetensors");
  ASSERT_EQ(shorter->layerCount(), 22);

  const at::Tensor x = at::randn({128, 2, 3});
  const at::Tensor context = at::randn({4, 32});
  MOSSTransformer::Trace trace;
  const at::Tensor skipped = (*model)(x, 0.9f, context, {22}, &trace);
  ASSERT_EQ(skipped.sizes(), x.sizes());
  EXPECT_EQ(skipped.scalar_type(), at::kFloat);
  // Blocks 0 to 21 are traced and 22 leaves no entry, not even an empty one.
  EXPECT_EQ(trace.layers.size(), 22u);
  EXPECT_FALSE(trace.layers.count(22));
  ASSERT_TRUE(trace.text.has_value());
  EXPECT_EQ(trace.text->sizes(), (std::vector<int64_t>{4, 128}));
  EXPECT_TRUE(at::equal(skipped, (*shorter)(x, 0.9f, context)));
  // Without this check the test would also pass if block 22 had no effect or the skip set were
  // ignored in both calls.
  EXPECT_FALSE(at::equal(skipped, (*model)(x, 0.9f, context)));

  // With all 23 blocks skipped, the input and output layers still run and must give finite values.
  std::set<int64_t> all;
  for (int64_t j = 0; j < 23; ++j) all.insert(j);
  MOSSTransformer::Trace none;
  const at::Tensor final = (*model)(x, 0.9f, context, all, &none);
  EXPECT_TRUE(none.layers.empty());
  EXPECT_TRUE(at::isfinite(final).all().item<bool>());
}

TEST(MOSSTransformer, CancelBeforeTheCallRunsNoBlockAndKeepsTheShape) {
  fixtures::ScratchDir dir;
  const auto model = load({}, dir);
  core::Cancellation::cancel();
  MOSSTransformer::Trace trace;
  const at::Tensor v = (*model)(at::randn({128, 2, 2}), 0.5f, at::randn({3, 32}), {}, &trace);
  // Reset directly after the call, before the checks. The cancelled call returns a tensor of the
  // usual shape and does not throw, so the shape alone cannot tell it from a finished one.
  core::Cancellation::reset();
  EXPECT_EQ(v.sizes(), (std::vector<int64_t>{128, 2, 2}));
  EXPECT_TRUE(trace.layers.empty());
}

}  // namespace
