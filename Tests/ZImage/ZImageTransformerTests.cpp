// The transformer against a plain float32 formulation of the same model (patch order, padding,
// positions, modulation, final layer), its fixed tables, its cancel rule and its load errors.
#include "ZImage/ZImageTransformer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyZImage.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace {

using zimage::ZImageTransformer;

std::unique_ptr<ZImageTransformer> load(const fixtures::TinyZImageDiT& tiny, const fixtures::ScratchDir& dir,
                                        core::Int8Storage storage = core::Int8Storage::int8) {
  const auto path = dir / "dit.safetensors";
  tiny.write(path);
  return std::make_unique<ZImageTransformer>(core::Checkpoint(path.string()), ZImageTransformer::Config{}, storage,
                                             at::kBFloat16);
}

// The model written out longhand in float32 from the checkpoint's tensors.
struct Longhand {
  const core::Checkpoint& ckpt;
  // Model width and head count. The attention reshape needs d = heads * 128.
  int64_t d, heads;

  at::Tensor t(const std::string& name) const { return ckpt.tensor(name).to(at::kFloat); }
  at::Tensor lin(const at::Tensor& x, const std::string& name) const {
    return at::matmul(x, t(name + ".weight").t()) + t(name + ".bias");
  }
  // Divides by the root mean square over the channels without taking the mean off; eps sits under
  // the root, so a zero row gives 0.
  static at::Tensor rms(const at::Tensor& x, const at::Tensor& w, double eps) {
    return x / at::sqrt(x.pow(2).mean(-1, true) + eps) * w;
  }
  // Rotation of channel pairs (2i, 2i + 1) by the angles [n, 64], as complex products.
  static at::Tensor rotate(const at::Tensor& x, const at::Tensor& angles) {
    // x is [rows, heads, 128]; the 128 channels become 64 complex numbers, and a product with a
    // number of length 1 turns each pair and keeps its length.
    const at::Tensor pairs = at::view_as_complex(x.reshape({x.size(0), x.size(1), 64, 2}).contiguous());
    const at::Tensor turn = at::polar(at::ones_like(angles), angles).unsqueeze(1);
    return at::view_as_real(pairs * turn).reshape(x.sizes());
  }
  at::Tensor block(const std::string& p, at::Tensor x, const at::Tensor& c, const at::Tensor& angles) const {
    // Without a conditioning vector these ones stay: no scaling, and both residuals added in full.
    // The context refiner blocks run this way.
    at::Tensor scaleMsa = at::ones({1, d}), gateMsa = at::ones({1, d}), scaleMlp = at::ones({1, d}),
               gateMlp = at::ones({1, d});
    if (c.defined()) {
      // One projection of width 4d holds attention scale, attention gate, feed-forward scale and
      // feed-forward gate, in that order. Scales are offsets from 1; gates go through tanh and
      // stay within -1 to 1.
      const at::Tensor m = lin(c, p + ".adaLN_modulation.0");
      scaleMsa = 1 + m.narrow(1, 0, d);
      gateMsa = at::tanh(m.narrow(1, d, d));
      scaleMlp = 1 + m.narrow(1, 2 * d, d);
      gateMlp = at::tanh(m.narrow(1, 3 * d, d));
    }
    const int64_t n = x.size(0);
    const at::Tensor h = rms(x, t(p + ".attention_norm1.weight"), 1e-5) * scaleMsa;
    const at::Tensor qkv = lin(h, p + ".attention.qkv").reshape({n, 3, heads, 128});
    // Queries and keys are normalised per head over 128 channels before they are rotated; values
    // are neither normalised nor rotated, so positions act on the scores alone.
    const at::Tensor q = rotate(rms(qkv.select(1, 0), t(p + ".attention.q_norm.weight"), 1.1920929e-7), angles);
    const at::Tensor k = rotate(rms(qkv.select(1, 1), t(p + ".attention.k_norm.weight"), 1.1920929e-7), angles);
    const at::Tensor v = qkv.select(1, 2);
    // Rows and heads swap places so that the product gives one [rows, rows] score table per head.
    // There is no mask: pad rows attend and are attended to like the others.
    const at::Tensor scores = at::matmul(q.transpose(0, 1), k.transpose(0, 1).transpose(1, 2)) / std::sqrt(128.0);
    const at::Tensor a = at::matmul(at::softmax(scores, -1), v.transpose(0, 1)).transpose(0, 1).reshape({n, d});
    x = x + gateMsa * rms(lin(a, p + ".attention.out"), t(p + ".attention_norm2.weight"), 1e-5);
    const at::Tensor g = rms(x, t(p + ".ffn_norm1.weight"), 1e-5) * scaleMlp;
    // w1 through SiLU gates w3 channel by channel, and w2 projects the product back to width d.
    const at::Tensor f = lin(at::silu(lin(g, p + ".feed_forward.w1")) * lin(g, p + ".feed_forward.w3"),
                             p + ".feed_forward.w2");
    return x + gateMlp * rms(f, t(p + ".ffn_norm2.weight"), 1e-5);
  }

  at::Tensor forward(const at::Tensor& x, float sigma, const at::Tensor& context) const {
    const int64_t C = 16, H = x.size(1), W = x.size(2), h = H / 2, w = W / 2;
    // The model's time runs against sigma: 1 gives 0, 0.7 gives about 300 and 0 gives 1000.
    const double time = (1.0 - sigma) * 1000.0;
    at::Tensor e = at::empty({1, 256});
    auto ea = e.accessor<float, 2>();
    // Cosines fill columns 0-127 and sines 128-255. Column 0 turns at the time itself, and the
    // rate falls towards 1/10000 of that.
    for (int64_t k = 0; k < 128; ++k) {
      const double a = time * std::exp(-std::log(10000.0) * double(k) / 128.0);
      ea[0][k] = static_cast<float>(std::cos(a));
      ea[0][128 + k] = static_cast<float>(std::sin(a));
    }
    const at::Tensor c = lin(at::silu(lin(e, "t_embedder.mlp.0")), "t_embedder.mlp.2");
    at::Tensor text = lin(rms(context, t("cap_embedder.0.weight"), 1e-5), "cap_embedder.1");
    // Rounds up to a multiple of 32: 33 rows give 64 / 32 * 32 = 64, while 32 give 63 / 32 * 32 =
    // 32 and no padding.
    const int64_t L = text.size(0), Lc = (L + 31) / 32 * 32;
    text = at::cat({text, t("cap_pad_token").reshape({1, d}).expand({Lc - L, d})});
    at::Tensor patches = at::empty({h * w, 64});
    const at::Tensor xf = x.contiguous();
    auto pa = patches.accessor<float, 2>();
    auto xa = xf.accessor<float, 3>();
    // Patches go row by row. Inside one the channel runs fastest, then px, then py: channel 3 of
    // the lower left pixel is column (1 * 2 + 0) * 16 + 3 = 35.
    for (int64_t r = 0; r < h; ++r)
      for (int64_t q = 0; q < w; ++q)
        for (int64_t py = 0; py < 2; ++py)
          for (int64_t px = 0; px < 2; ++px)
            for (int64_t ch = 0; ch < C; ++ch) pa[r * w + q][(py * 2 + px) * C + ch] = xa[ch][2 * r + py][2 * q + px];
    const int64_t N = h * w, Np = (N + 31) / 32 * 32;
    at::Tensor image = at::cat({lin(patches, "x_embedder"), t("x_pad_token").reshape({1, d}).expand({Np - N, d})});
    // Angles: 16 frequencies on the row index, 24 on the image row, 24 on the image column.
    at::Tensor angles = at::zeros({Lc + Np, 64});
    auto aa = angles.accessor<float, 2>();
    for (int64_t row = 0; row < Lc + Np; ++row) {
      // Image pad rows match neither branch below and stay at 0, 0, 0, which leaves them
      // unrotated.
      double pos[3] = {0, 0, 0};
      if (row < Lc) {
        // Caption rows count from 1 and their pad rows count on, so the whole image sits at Lc + 1
        // on the first axis, one past the last caption row.
        pos[0] = double(row + 1);
      } else if (row - Lc < N) {
        pos[0] = double(Lc + 1);
        pos[1] = double((row - Lc) / w);
        pos[2] = double((row - Lc) % w);
      }
      int64_t col = 0;
      for (int axis = 0; axis < 3; ++axis) {
        // The axes take 32, 48 and 48 of a head's 128 channels, half as many angles each: 16 + 24
        // + 24 = 64.
        const int64_t b = axis == 0 ? 32 : 48;
        for (int64_t j = 0; j < b / 2; ++j) {
          // The exponent goes evenly from 0 to (b - 2) / b: on the first axis j = 15 gives 30/32,
          // so the rate runs from 1 down to 256^-0.9375.
          aa[row][col++] = static_cast<float>(pos[axis] * std::pow(256.0, -(double(b - 2) / b) * j / (b / 2 - 1)));
        }
      }
    }
    const at::Tensor textAngles = angles.narrow(0, 0, Lc), imageAngles = angles.narrow(0, Lc, Np);
    // Caption and image are refined apart, each with its own rows of the angle table, and only the
    // image is given c; the main layers then see both as one sequence, caption first.
    for (int i = 0; i < 2; ++i) text = block("context_refiner." + std::to_string(i), text, {}, textAngles);
    for (int i = 0; i < 2; ++i) image = block("noise_refiner." + std::to_string(i), image, c, imageAngles);
    at::Tensor s = at::cat({text, image});
    for (int i = 0; i < 2; ++i) s = block("layers." + std::to_string(i), s, c, angles);
    // The caption rows before Lc and the image pad rows after the first N are dropped here, which
    // leaves one row per patch.
    const at::Tensor rows = s.narrow(0, Lc, N);
    // A layer norm without weights of its own; the scale that follows comes from c, and there is
    // no shift.
    const at::Tensor centred = rows - rows.mean(-1, true);
    const at::Tensor normed = centred / at::sqrt(centred.pow(2).mean(-1, true) + 1e-6);
    const at::Tensor y =
        lin(normed * (1 + lin(at::silu(c), "final_layer.adaLN_modulation.1")), "final_layer.linear").contiguous();
    at::Tensor out = at::empty({C, H, W});
    auto oa = out.accessor<float, 3>();
    auto ya = y.accessor<float, 2>();
    // The same index as in the patch loops, read the other way; the two must change together.
    for (int64_t r = 0; r < h; ++r)
      for (int64_t q = 0; q < w; ++q)
        for (int64_t py = 0; py < 2; ++py)
          for (int64_t px = 0; px < 2; ++px)
            for (int64_t ch = 0; ch < C; ++ch) oa[ch][2 * r + py][2 * q + px] = ya[r * w + q][(py * 2 + px) * C + ch];
    return -out;
  }
};

// Compares direction only: a common positive scale factor between the two would not show.
float cosine(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = a.to(at::kDouble).flatten(), y = b.to(at::kDouble).flatten();
  return static_cast<float>((x.dot(y) / (x.norm() * y.norm())).item<double>());
}

TEST(ZImageTransformer, MatchesTheLonghandModelWithTextAndImagePadRows) {
  fixtures::ScratchDir dir;
  const fixtures::TinyZImageDiT tiny;
  const auto model = load(tiny, dir);
  const core::Checkpoint ckpt((dir / "dit.safetensors").string());
  // 33 caption rows take 31 pad rows; a 272 x 256 image's 17 x 16 patches take 16.
  const at::Tensor context = at::randn({33, 16}, at::TensorOptions().dtype(at::kFloat)) * 2;
  const at::Tensor x = at::randn({16, 34, 32});
  ZImageTransformer::Trace trace;
  const at::Tensor ours = (*model)(x, 0.7f, context, &trace);
  ASSERT_EQ(ours.sizes(), x.sizes());
  EXPECT_EQ(ours.scalar_type(), at::kBFloat16);
  EXPECT_EQ(trace.states.at("context_refiner1_out").size(0), 64);
  // 17 * 16 = 272 patches and 16 pad rows.
  EXPECT_EQ(trace.states.at("noise_refiner0_in").size(0), 288);
  EXPECT_EQ(trace.states.at("layer00_in").size(0), 64 + 288);
  EXPECT_EQ(trace.states.at("layer01_out").size(0), 64 + 288);
  EXPECT_EQ(trace.states.size(), 8u);
  const at::Tensor reference = Longhand{ckpt, 128, 1}.forward(x, 0.7f, context.to(at::kBFloat16).to(at::kFloat));
  EXPECT_GT(cosine(ours, reference), 0.999f);

  // A batch axis of one is read through; sigma 1 and 0 are the ends of the time range.
  const at::Tensor batched = (*model)(x.unsqueeze(0), 0.7f, context);
  EXPECT_TRUE(at::equal(batched[0], ours));
  EXPECT_GT(cosine((*model)(x, 1.0f, context), Longhand{ckpt, 128, 1}.forward(x, 1.0f, context)), 0.999f);
  EXPECT_GT(cosine((*model)(x, 0.0f, context), Longhand{ckpt, 128, 1}.forward(x, 0.0f, context)), 0.999f);
}

TEST(ZImageTransformer, PadCountsAndPositions) {
  for (const auto& [rows, pad] : std::vector<std::pair<int64_t, int64_t>>{{32, 0}, {33, 31}, {64, 0}, {272, 16}, {4096, 0}}) {
    EXPECT_EQ(ZImageTransformer::padCount(rows, 32), pad) << rows;
  }
  // 64 caption rows, 17 x 16 patches, 16 image pad rows. Entry 64 + 16 * 3 + 5 is the patch in row
  // 3, column 5.
  const auto positions = ZImageTransformer::positions(64, 17, 16, 16);
  ASSERT_EQ(positions.size(), 64u + 272 + 16);
  EXPECT_EQ(positions[0], (ZImageTransformer::Position{1, 0, 0}));
  EXPECT_EQ(positions[63], (ZImageTransformer::Position{64, 0, 0}));
  EXPECT_EQ(positions[64], (ZImageTransformer::Position{65, 0, 0}));
  EXPECT_EQ(positions[64 + 16 * 3 + 5], (ZImageTransformer::Position{65, 3, 5}));
  EXPECT_EQ(positions[64 + 271], (ZImageTransformer::Position{65, 16, 15}));
  EXPECT_EQ(positions[64 + 272], (ZImageTransformer::Position{0, 0, 0}));
}

TEST(ZImageTransformer, RotaryTableHasSixtyFourColumnsByAxis) {
  const auto [cos, sin] = ZImageTransformer::ropeTable(ZImageTransformer::Config{}, {{3, 5, 7}});
  ASSERT_EQ(cos.sizes(), (std::vector<int64_t>{1, 64}));
  // atan2 gives an angle between -pi and pi only, so the expected ones are reduced by whole turns:
  // 5 becomes 5 - 2 pi, about -1.283, while 3 is kept.
  auto angle = [&](int64_t k) { return std::atan2(sin[0][k].item<float>(), cos[0][k].item<float>()); };
  EXPECT_NEAR(angle(0), 3.0, 1e-6);                                               // axis 0, exponent 0
  EXPECT_NEAR(angle(15), std::remainder(3.0 / std::pow(256.0, 0.9375), 2 * M_PI), 1e-6);  // (30/32)·15/15
  EXPECT_NEAR(angle(16), std::remainder(5.0, 2 * M_PI), 1e-6);                    // axis 1 starts
  EXPECT_NEAR(angle(40), std::remainder(7.0, 2 * M_PI), 1e-6);                    // axis 2 starts
  EXPECT_NEAR(angle(63), std::remainder(7.0 / std::pow(256.0, 46.0 / 48.0), 2 * M_PI), 1e-6);
}

TEST(ZImageTransformer, ACancelBeforeTheCallRunsNoMainBlockAndKeepsTheShape) {
  fixtures::ScratchDir dir;
  const auto model = load(fixtures::TinyZImageDiT{}, dir);
  ZImageTransformer::Trace trace;
  core::Cancellation::cancel();
  const at::Tensor out = (*model)(at::randn({16, 32, 32}), 0.5f, at::randn({5, 16}), &trace);
  // Reset before the checks, so the flag does not reach later tests.
  core::Cancellation::reset();
  EXPECT_EQ(out.sizes(), (std::vector<int64_t>{16, 32, 32}));
  // The first main block's input is traced but not its output, which places the stop between the
  // two.
  EXPECT_TRUE(trace.states.count("layer00_in"));
  EXPECT_FALSE(trace.states.count("layer00_out"));
}

TEST(ZImageTransformer, LayerCountsComeFromTheFileAndStorageKeepsInt8Weights) {
  fixtures::ScratchDir dir;
  fixtures::TinyZImageDiT tiny;
  // load passes a default config, so the 3 and 1 checked below have to come from the file's
  // tensors.
  tiny.layers = 3;
  tiny.refiners = 1;
  tiny.int8 = true;
  const auto model = load(tiny, dir, core::Int8Storage::w8a8);
  EXPECT_EQ(model->layers().size(), 3u);
  EXPECT_EQ(model->contextRefiner().size(), 1u);
  EXPECT_EQ(model->config().heads, 1);
  const at::Tensor out = (*model)(at::randn({16, 32, 32}), 0.5f, at::randn({5, 16}));
  EXPECT_TRUE(at::isfinite(out.to(at::kFloat)).all().item<bool>());
}

// The checkpoint written without the named tensors.
void writeWithout(const fixtures::TinyCheckpoint& full, const std::string& stem, const std::filesystem::path& file) {
  fixtures::TinyCheckpoint out;
  // The stem counts only at the start of a name, so "layers.0." leaves layers.1 and the refiners
  // in. The stored dtype is passed on so that the remaining tensors keep their type.
  for (const auto& [name, stored] : full.tensors())
    if (name.rfind(stem, 0) != 0) out.add(name, stored.array, stored.dtype);
  out.write(file);
}

TEST(ZImageTransformer, FilesThatContradictTheModelFailNamingTheTensor) {
  struct Case {
    std::string name;
    fixtures::TinyZImageDiT tiny;
    std::string without;  // a key prefix left out of the file
    std::string message;
  };
  fixtures::TinyZImageDiT narrowHeads, channels, twoLayers;
  // Heads of 64 channels against the 128 the loader expects.
  narrowHeads.headDim = 64;
  // A 2 x 2 patch of 16 channels has 64 values; 48 would be 12 channels.
  channels.patchWidth = 48;
  std::vector<Case> cases{
      {"head width", narrowHeads, "", "context_refiner.0.attention.q_norm.weight: 64 values, expected 128"},
      {"latent channels", channels, "", "x_embedder: 48 input features, expected 64"},
      {"a missing block below the last", twoLayers, "layers.0.", "tensor not found: layers.0.adaLN_modulation.0.weight"},
      {"no pad token", twoLayers, "x_pad_token", "tensor not found: x_pad_token"},
  };
  for (const auto& c : cases) {
    fixtures::ScratchDir dir;
    const auto file = dir / "dit.safetensors";
    if (c.without.empty()) {
      c.tiny.write(file);
    } else {
      writeWithout(c.tiny.checkpoint(), c.without, file);
    }
    try {
      ZImageTransformer(core::Checkpoint(file.string()), {}, core::Int8Storage::int8, at::kBFloat16);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const core::LoadError& error) {
      // A stack's gap also names the file after the tensor.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << c.name << ": " << error.what();
    }
  }
}

// A bias of another width than its layer fails at load naming the file and the tensor, not in the
// first step as engine text.
TEST(ZImageTransformer, ABiasOfAnotherWidthIsRefusedAtLoad) {
  fixtures::ScratchDir dir;
  const auto file = dir / "dit.safetensors";
  // The replaced bias has 255 values where the layer puts out 128.
  fixtures::TinyZImageDiT{}.checkpoint().add("x_embedder.bias", fixtures::randomTensor({255})).write(file);
  try {
    ZImageTransformer(core::Checkpoint(file.string()), {}, core::Int8Storage::int8, at::kBFloat16);
    ADD_FAILURE();
  } catch (const core::LoadError& error) {
    EXPECT_EQ(std::string(error.what()).rfind(file.string() + ": x_embedder.bias is [255], expected [", 0), 0u)
        << error.what();
  }
}

}  // namespace
