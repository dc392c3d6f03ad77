// The transformer's fixed rules (patch order, rotary positions, timestep embedding, trace,
// negated output) and its load errors, on a one-layer 256-wide checkpoint.
#include "Ideogram4/Ideogram4Transformer.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"

namespace {

using ideogram4::Ideogram4Transformer;

// Each call writes the same file name in dir, replacing the checkpoint of the call before. The
// storage comparison below uses its models as temporaries, so each is destroyed at the end of its
// statement, before the next write.
std::unique_ptr<Ideogram4Transformer> load(const fixtures::TinyIdeogram4DiT& tiny, const fixtures::ScratchDir& dir,
                                           core::Int8Storage storage = core::Int8Storage::int8) {
  const auto path = dir / "dit.safetensors";
  tiny.write(path);
  return std::make_unique<Ideogram4Transformer>(core::Checkpoint(path.string()), Ideogram4Transformer::Config{},
                                                storage, at::kBFloat16);
}

TEST(Ideogram4Transformer, PatchOrderRoundTripsAndMovesChannelsPatchMajor) {
  const at::Tensor x = at::randn({128, 3, 5});
  const at::Tensor tokens = Ideogram4Transformer::patchify(x);
  ASSERT_EQ(tokens.sizes(), (std::vector<int64_t>{15, 128}));
  EXPECT_TRUE(at::equal(Ideogram4Transformer::unpatchify(tokens, 3, 5), x));
  // Token 14 is row 2, column 4 of the 3 x 5 grid. Its 128 values run through 32 channels for
  // patch position 0, then 32 for position 1 and so on, while the latent keeps the four positions
  // of a channel together. For ch = 7 and p = 3, column 103 comes from latent channel 31.
  for (int64_t ch : {0, 7, 31})
    for (int64_t p : {0, 3}) EXPECT_EQ(tokens[2 * 5 + 4][32 * p + ch].item<float>(), x[4 * ch + p][2][4].item<float>());
}

TEST(Ideogram4Transformer, RotaryPositionsAndFrequencyAxes) {
  const Ideogram4Transformer::Config config;
  // The values fit axes taking turns 0, 1, 2 up to index 59, with axis 0 alone from 60 on. Axes 1
  // and 2 then get 20 frequencies each, and axis 0 gets 20 + 68 = 88 of the 128.
  const auto axes = Ideogram4Transformer::frequencyAxes(config);
  EXPECT_EQ(axes[0], 0);
  EXPECT_EQ(axes[1], 1);
  EXPECT_EQ(axes[2], 2);
  EXPECT_EQ(axes[58], 1);
  EXPECT_EQ(axes[59], 2);
  EXPECT_EQ(axes[61], 0);
  EXPECT_EQ(std::count(axes.begin(), axes.end(), 1), 20);
  EXPECT_EQ(std::count(axes.begin(), axes.end(), 0), 88);
  // Six text tokens and a 3 x 4 grid make 18 rows, with the text first.
  const int64_t n = 6, gw = 4;
  const auto [cos, sin] = Ideogram4Transformer::ropeTable(config, n, 3, gw);
  ASSERT_EQ(cos.sizes(), (std::vector<int64_t>{n + 12, 256}));
  auto inv = [](int64_t k) { return 1.0f / std::pow(5000000.0f, float(2 * k) / 256.0f); };
  // atan2 gives back an angle only within one turn around zero, so the expected angles are wrapped
  // the same way. For token 5 and k = 3, 5 * 0.6966 = 3.483 becomes -2.800.
  auto angle = [&](int64_t token, int64_t k) { return std::atan2(sin[token][k].item<float>(), cos[token][k].item<float>()); };
  // Text token 5: position 5 on every axis.
  for (int64_t k : {3, 4, 5}) EXPECT_NEAR(angle(5, k), std::remainder(5 * inv(k), 2 * M_PI), 1e-4);
  // The image token at row 2, column 3: 65536, 65538 and 65539 on the three axes.
  const int64_t token = n + 2 * gw + 3;
  // Image positions start at 65536, far from the text positions. Axis 0 stays there for this
  // token, while axis 1 adds the row and axis 2 the column. Such large products lose more to float
  // rounding, and the tolerance is wider than for text.
  EXPECT_NEAR(angle(token, 61), std::remainder(65536.0f * inv(61), 2 * M_PI), 1e-2);
  EXPECT_NEAR(angle(token, 58), std::remainder(65538.0f * inv(58), 2 * M_PI), 1e-2);
  EXPECT_NEAR(angle(token, 59), std::remainder(65539.0f * inv(59), 2 * M_PI), 1e-2);
  // The table repeats its first half, so frequency k serves columns k and k + 128.
  EXPECT_TRUE(at::equal(cos.narrow(1, 0, 128), cos.narrow(1, 128, 128)));
}

// Argument 1 gives zero angles, so the sine half is 0 and the cosine half 1. Argument 0 gives the
// largest angles, from 10000 in the first column down to 1 in the last sine column.
TEST(Ideogram4Transformer, TimestepEmbeddingIsSineThenCosine) {
  const at::Tensor one = Ideogram4Transformer::timestepEmbedding(1.0f, 8);
  EXPECT_TRUE(at::equal(one, at::cat({at::zeros({1, 4}), at::ones({1, 4})}, 1)));
  const at::Tensor zero = Ideogram4Transformer::timestepEmbedding(0.0f, 8);
  // Floats near 10000 are about 0.001 apart, so this sine cannot be held to the 1e-5 of the next
  // line.
  EXPECT_NEAR(zero[0][0].item<float>(), std::sin(10000.0f), 1e-3);
  EXPECT_NEAR(zero[0][3].item<float>(), std::sin(1.0f), 1e-5);  // the last frequency is 1/10000
}

TEST(Ideogram4Transformer, TraceKeepsTheInputAndTheChosenLayers) {
  fixtures::ScratchDir dir;
  fixtures::TinyIdeogram4DiT tiny;
  tiny.layers = 2;
  const auto model = load(tiny, dir);
  EXPECT_EQ(model->layerCount(), 2);
  EXPECT_EQ(model->config().heads, 1);
  // Of layers 0 and 1 only layer 1 is asked for, so exactly one entry may appear. The input is
  // kept regardless: three text tokens and four image tokens, each 256 wide.
  Ideogram4Transformer::Trace trace({1});
  const at::Tensor x = at::randn({128, 2, 2});
  const at::Tensor v = (*model)(x, 0.5f, at::randn({3, 208}), &trace);
  ASSERT_EQ(v.sizes(), x.sizes());
  EXPECT_EQ(v.scalar_type(), at::kBFloat16);
  ASSERT_TRUE(trace.input.has_value());
  EXPECT_EQ(trace.input->sizes(), (std::vector<int64_t>{7, 256}));
  ASSERT_EQ(trace.layers.size(), 1u);
  EXPECT_TRUE(trace.layers.count(1));
}

TEST(Ideogram4Transformer, BothRecordCarriersAndEveryStorageComputeTheSameVelocity) {
  fixtures::ScratchDir dir;
  fixtures::TinyIdeogram4DiT metadata;
  fixtures::TinyIdeogram4DiT comfy;
  comfy.comfyQuant = true;
  const at::Tensor x = at::randn({128, 2, 3}), context = at::randn({5, 208});
  // The reference uses the fixture's default record form with resident storage. The loop starts
  // with resident too, so its first pass changes nothing but the form.
  const at::Tensor want = (*load(metadata, dir, core::Int8Storage::resident))(x, 0.7f, context).to(at::kFloat);
  for (auto storage : {core::Int8Storage::resident, core::Int8Storage::int8, core::Int8Storage::packed,
                       core::Int8Storage::w8a8}) {
    const at::Tensor got = (*load(comfy, dir, storage))(x, 0.7f, context).to(at::kFloat);
    // The bound grows with the largest output, and the added 1 keeps it from vanishing for small
    // ones. With a peak of 2 the largest difference may be 0.09, or 0.3 for w8a8.
    const float tolerance = storage == core::Int8Storage::w8a8 ? 0.1f : 0.03f;
    EXPECT_LT((got - want).abs().max().item<float>(), tolerance * (1 + want.abs().max().item<float>()))
        << core::storageName(storage);
  }
}

TEST(Ideogram4Transformer, WidthsThatContradictTheHeadWidthFailNamingTheTensor) {
  fixtures::ScratchDir dir;
  fixtures::TinyIdeogram4DiT narrow;
  // A width of 128 cannot fill even one head of 256.
  narrow.dim = 128;
  try {
    load(narrow, dir);
    FAIL() << "a 128-wide model loaded";
  } catch (const core::LoadError& error) {
    EXPECT_NE(std::string(error.what()).find("input_proj"), std::string::npos) << error.what();
  }
  auto ckpt = fixtures::TinyIdeogram4DiT{}.checkpoint();
  auto tensors = ckpt.tensors();
  fixtures::TinyCheckpoint partial;
  // rfind with position 0 tests for a prefix, so this copies each tensor except those whose names
  // start with layers.0.attention.norm_k.
  for (const auto& [name, t] : tensors)
    if (name.rfind("layers.0.attention.norm_k", 0) != 0) partial.add(name, t.array, t.dtype);
  partial.write(dir / "partial.safetensors");
  try {
    Ideogram4Transformer(core::Checkpoint((dir / "partial.safetensors").string()), {}, core::Int8Storage::int8,
                         at::kBFloat16);
    FAIL();
  } catch (const core::LoadError& error) {
    // The whole message is compared, path included. Its last number is the highest layer index,
    // one less than the layer count.
    EXPECT_EQ(std::string(error.what()), "tensor not found: layers.0.attention.norm_k.weight in " +
                                             (dir / "partial.safetensors").string() + ", whose layers run to " +
                                             std::to_string(fixtures::TinyIdeogram4DiT{}.layers - 1));
  }
}

}  // namespace
