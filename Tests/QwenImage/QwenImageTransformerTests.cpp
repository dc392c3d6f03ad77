// The Qwen-Image transformer: where prefix pieces go and what they see, the rotary and timestep
// tables, the prefix and image passes and the checkpoint shapes it refuses.
#include "QwenImage/QwenImageTransformer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwenImage.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace {

using qwenimage::QwenImageTransformer;
using Position = QwenImageTransformer::Position;

TEST(QwenImageLayout, TextOnlyIsCausalWithEqualCoordinates) {
  const auto lay = QwenImageTransformer::layout(5, {}, {}, {4, 4});
  ASSERT_EQ(lay.positions.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lay.positions[i], (Position{double(i), double(i), double(i)}));
    EXPECT_EQ(lay.limits[i], i + 1);
  }
  EXPECT_EQ(lay.next, 5.0);
}

TEST(QwenImageLayout, ReferencesSitAtTheirSlotsAndSeeThemselvesWhole) {
  struct Case {
    int64_t slot;
    std::vector<bool> textFirst;  // the pieces' kinds in order
    double imageCoordinate, next;
  };
  // Context of 6 rows, one reference of 2 x 3 cells, target 4 x 4.
  for (const Case& c : {Case{0, {false, true}, 0.0, 3.0 + 6.0}, Case{2, {true, false, true}, 2.0, 2.0 + 3.0 + 4.0},
                        Case{99, {true, false}, 6.0, 6.0 + 3.0}}) {
    const auto lay = QwenImageTransformer::layout(6, {{2, 3}}, {c.slot}, {4, 4});
    std::vector<bool> kinds;
    for (const auto& p : lay.pieces) kinds.push_back(p.text);
    EXPECT_EQ(kinds, c.textFirst) << "slot " << c.slot;
    const int64_t start = std::min<int64_t>(c.slot, 6);
    EXPECT_EQ(lay.positions[start][0], c.imageCoordinate);
    EXPECT_EQ(lay.next, c.next);
    for (int64_t i = 0; i < 12; ++i) {
      const bool image = i >= start && i < start + 6;
      EXPECT_EQ(lay.limits[i], image ? start + 6 : i + 1) << "slot " << c.slot << " row " << i;
    }
    if (start < 6) {  // text after the image starts at max(h, w) past it
      EXPECT_EQ(lay.positions[start + 6][0], c.imageCoordinate + 3.0);
    }
  }
}

TEST(QwenImageLayout, TwoReferencesAreSeparatedByTheTextBetweenTheirSlots) {
  const auto lay = QwenImageTransformer::layout(5, {{2, 2}, {2, 2}}, {1, 3, 7}, {2, 2});
  ASSERT_EQ(lay.pieces.size(), 5u);
  EXPECT_FALSE(lay.pieces[1].text);
  EXPECT_EQ(lay.pieces[2].begin, 1);
  EXPECT_EQ(lay.pieces[2].end, 3);
  EXPECT_FALSE(lay.pieces[3].text);
  EXPECT_EQ(lay.positions.size(), 5u + 8u);
  // Text row 0, image at 1, two text rows at 3 and 4, image at 5, text from 7.
  EXPECT_EQ(lay.positions[5][0], 3.0);
  EXPECT_EQ(lay.positions[7][0], 5.0);
  EXPECT_EQ(lay.positions[11][0], 7.0);
}

TEST(QwenImageLayout, GridsAreCentredOnTheTarget) {
  struct Case {
    int64_t cells, target;
    double first, last;
  };
  for (const Case& c : {Case{63, 64, -31.5, 30.5}, Case{64, 64, -32, 31}, Case{65, 65, -33, 31},
                        Case{3, 5, -2, 0}, Case{2, 5, -1.5, -0.5}}) {
    const auto lay = QwenImageTransformer::layout(0, {{c.cells, 1}}, {0}, {c.target, 1});
    EXPECT_EQ(lay.positions.front()[1], c.first) << c.cells << " on " << c.target;
    EXPECT_EQ(lay.positions.back()[1], c.last) << c.cells << " on " << c.target;
  }
  for (int64_t cells : {64, 65}) {
    const auto target = QwenImageTransformer::targetPositions(7.0, cells, 1);
    EXPECT_EQ(target.front(), (Position{7.0, -double(cells - cells / 2), -1.0}));  // one column: 0 - 1
    EXPECT_EQ(target.back()[1], 31.0);
  }
}

TEST(QwenImageRope, AxisWidthsGiveTheirHalfOfTheFrequencies) {
  qwenimage::QwenImageTransformerConfig config;
  const auto freqs = QwenImageTransformer::frequencies(config);
  ASSERT_EQ(freqs.size(), 64u);
  EXPECT_EQ(freqs[0], 1.0);
  EXPECT_DOUBLE_EQ(freqs[7], 1.0 / std::pow(10000.0, 7.0 * (14.0 / 16.0) / 7.0));
  EXPECT_EQ(freqs[8], 1.0);
  config.axes = {2, 3, 1, 0};
  EXPECT_EQ(QwenImageTransformer::frequencies(config), (std::vector<double>{1.0, 1.0}));
  // The angle is frequency times the coordinate.
  config.axes = {4, 2};
  const auto [cos, sin] = QwenImageTransformer::ropeTable(config, {{0.5, 2.0, 0.0}});
  ASSERT_EQ(cos.sizes(), (std::vector<int64_t>{1, 3}));
  EXPECT_FLOAT_EQ(sin[0][0].item<float>(), std::sin(0.5f));
  EXPECT_FLOAT_EQ(sin[0][1].item<float>(), static_cast<float>(std::sin(0.5 / std::pow(10000.0, 0.5))));
  EXPECT_FLOAT_EQ(cos[0][2].item<float>(), std::cos(2.0f));
}

TEST(QwenImageTimestep, TheTimestepCarriesBfloat16Precision) {
  // 978.453 rounds to 980 in bfloat16; 980 / 1000 rounds to 0.98046875.
  const at::Tensor e = QwenImageTransformer::timestepFeatures(0.978453f);
  ASSERT_EQ(e.sizes(), (std::vector<int64_t>{1, 256}));
  EXPECT_FLOAT_EQ(e[0][0].item<float>(), std::cos(980.46875f));
  EXPECT_FLOAT_EQ(e[0][128].item<float>(), std::sin(980.46875f));
  const at::Tensor zero = QwenImageTransformer::timestepFeatures(0.0f);
  EXPECT_TRUE(at::equal(zero.narrow(1, 0, 128), at::ones({1, 128})));
  EXPECT_TRUE(at::equal(zero.narrow(1, 128, 128), at::zeros({1, 128})));
}

struct QwenImageModel : ::testing::Test {
  fixtures::ScratchDir dir;
  fixtures::TinyQwenImageDiT tiny;
  std::unique_ptr<QwenImageTransformer> load() {
    tiny.write(dir / "dit.safetensors");
    return std::make_unique<QwenImageTransformer>(core::Checkpoint((dir / "dit.safetensors").string()),
                                                  qwenimage::QwenImageTransformerConfig{},
                                                  core::Int8Storage::int8, at::kBFloat16);
  }
  static at::Tensor context(int64_t rows, uint64_t seed = 3) { return fixtures::randomTensor({rows, 16}, at::kFloat, seed); }
  static at::Tensor latent(int64_t h, int64_t w, uint64_t seed = 4) {
    return fixtures::randomTensor({64, h, w}, at::kFloat, seed);
  }
};

TEST_F(QwenImageModel, TakesItsWidthsFromTheCheckpoint) {
  tiny.layers = 3;
  const auto model = load();
  EXPECT_EQ(model->config().layers, 3);
  EXPECT_EQ(model->config().heads, 1);
  EXPECT_EQ(model->config().mlpHidden, 64);
}

TEST_F(QwenImageModel, CheckpointsContradictingTheFixedWidthsFailNamingTheTensor) {
  struct Case {
    std::function<void(fixtures::TinyQwenImageDiT&)> change;
    std::string tensor;
  };
  const std::vector<Case> cases{
      {[](auto& t) { t.headNorm = 64; }, "transformer_blocks.0.attn.norm_q.weight"},
      {[](auto& t) { t.channels = 32; }, "img_in"},
      {[](auto& t) { t.dim = 192; t.headNorm = 128; }, "img_in"},
  };
  for (const auto& c : cases) {
    tiny = {};
    c.change(tiny);
    try {
      load();
      ADD_FAILURE() << "accepted a checkpoint wrong at " << c.tensor;
    } catch (const core::LoadError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.tensor + ":", 0), 0u) << error.what();
    }
  }
  tiny = {};
  tiny.int8 = false;
  auto file = tiny.checkpoint();
  // A block index missing below the highest is a missing tensor.
  fixtures::TinyCheckpoint gap;
  for (const auto& [name, stored] : file.tensors()) {
    if (name.rfind("transformer_blocks.0.attn.to_v", 0) != 0) gap.add(name, stored.array, stored.dtype);
  }
  gap.write(dir / "gap.safetensors");
  EXPECT_THROW(QwenImageTransformer(core::Checkpoint((dir / "gap.safetensors").string()), {},
                                    core::Int8Storage::int8, at::kBFloat16),
               core::LoadError);
}

TEST_F(QwenImageModel, PrefixKeepsRotatedKeysAndValuesOfEveryBlock) {
  const auto model = load();
  const auto prefix = model->prefix(context(7), {latent(3, 2)}, {2}, {4, 4});
  EXPECT_EQ(prefix.length, 13);
  EXPECT_EQ(prefix.next, 7.0 + 3.0);
  ASSERT_EQ(prefix.keys.size(), 2u);
  ASSERT_EQ(prefix.values.size(), 2u);
  EXPECT_EQ(prefix.keys[1].sizes(), (std::vector<int64_t>{1, 13, 128}));
  EXPECT_EQ(prefix.keys[1].scalar_type(), at::kBFloat16);
  const at::Tensor v = (*model)(latent(4, 4, 9), 0.5f, prefix);
  EXPECT_EQ(v.sizes(), (std::vector<int64_t>{64, 4, 4}));
  EXPECT_EQ(v.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::isfinite(v.to(at::kFloat)).all().item<bool>());
}

TEST_F(QwenImageModel, TextBeforeAReferenceNeverSeesIt) {
  const auto model = load();
  const at::Tensor ctx = context(6);
  const auto a = model->prefix(ctx, {latent(2, 2, 5)}, {3}, {2, 2});
  const auto b = model->prefix(ctx, {latent(2, 2, 6)}, {3}, {2, 2});
  // Block 1's keys depend on block 0's attention: rows 0-2 (text before) agree, the image
  // rows 3-6 and the text after (7-9) differ.
  const at::Tensor ka = a.keys[1][0].to(at::kFloat), kb = b.keys[1][0].to(at::kFloat);
  EXPECT_TRUE(at::equal(ka.narrow(0, 0, 3), kb.narrow(0, 0, 3)));
  EXPECT_FALSE(at::allclose(ka.narrow(0, 3, 4), kb.narrow(0, 3, 4)));
  EXPECT_FALSE(at::allclose(ka.narrow(0, 7, 3), kb.narrow(0, 7, 3)));
  // Text-only prefixes are causal: a changed last row leaves the earlier rows alone.
  at::Tensor changed = ctx.clone();
  changed[5] += 1.0;
  const auto c = model->prefix(ctx, {}, {}, {2, 2}), d = model->prefix(changed, {}, {}, {2, 2});
  EXPECT_TRUE(at::equal(c.keys[1][0].narrow(0, 0, 5), d.keys[1][0].narrow(0, 0, 5)));
  EXPECT_EQ(c.next, 6.0);
}

TEST_F(QwenImageModel, TracesHoldPrefixRowsThenImageRowsForEachPass) {
  const auto model = load();
  QwenImageTransformer::Trace trace;
  const auto prefix = model->prefix(context(5), {}, {}, {2, 3}, &trace);
  EXPECT_EQ(trace.states.at("block00_in").size(0), 5);
  EXPECT_EQ(trace.states.at("block00_out").size(0), 5);
  EXPECT_EQ(trace.states.count("block01_out"), 0u);
  (*model)(latent(2, 3), 0.9f, prefix, &trace);
  EXPECT_EQ(trace.states.at("block00_in").size(0), 5 + 6);
  EXPECT_EQ(trace.states.at("block00_out").size(0), 5 + 6);
  EXPECT_EQ(trace.states.at("block01_out").size(0), 6);
  (*model)(latent(2, 3), 0.9f, prefix, &trace);
  EXPECT_EQ(trace.states.at("block01_out").size(0), 12);
  EXPECT_EQ(trace.states.size(), 3u);
}

TEST_F(QwenImageModel, ACancelStopsThePrefixBetweenBlocks) {
  const auto model = load();
  core::Cancellation::cancel();
  const auto prefix = model->prefix(context(4), {}, {}, {2, 2});
  core::Cancellation::reset();
  EXPECT_TRUE(prefix.keys.empty());
}

}  // namespace
