/*
 * Checks the vision tower against a reference written op by op, using tiny checkpoints written to
 * scratch directories. Patches and their grid enter the tower, gain a patch embedding and
 * resampled positions, pass through the blocks, and leave as merged tokens plus one deepstack
 * feature for each chosen block. Patch rows come window by window, four to each 2 × 2 window, and
 * positions, rotary angles and merging all depend on that order. Other tests cover rounding,
 * missing or contradictory tensors and unsuitable patches. The last one passes the image tokens,
 * their positions and the deepstack features on to the text tower.
 */
#include "Qwen3VL/Qwen3VLVision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwen3VLText.hpp"
#include "Fixtures/Model/TinyQwen3VLVision.hpp"
#include "Qwen3VL/Qwen3VLImage.hpp"
#include "Qwen3VL/Qwen3VLPositions.hpp"
#include "Qwen3VL/Qwen3VLText.hpp"
#include "VelmoraCore/LoadError.hpp"

#include <ATen/Parallel.h>

namespace {

using qwen3vl::Grid;
using qwen3vl::Qwen3VLVision;

// Writes the fixture and opens it with the same prefix, so tensors are looked up by their names
// without it. The caller owns the directory.
core::Checkpoint written(const fixtures::TinyQwen3VLVision& tiny, const fixtures::ScratchDir& dir,
                         const std::string& prefix = "") {
  const auto file = dir / "vision.safetensors";
  tiny.write(file, prefix);
  return core::Checkpoint(file.string(), prefix);
}

// ---- a plain reference of the tower, op by op from the formulas ------------------------------

at::Tensor tf32Bits(const at::Tensor& x) {
  const at::Tensor bits = x.to(at::kFloat).contiguous().view(at::kInt);
  // The mask clears the low 13 of the 23 mantissa bits, and adding 0x1000, half of that range,
  // first turns truncation into rounding. 1 + 2^-11 is 0x3F801000, becomes 0x3F802000 and so 1 +
  // 2^-10. The sign bit takes no part, so ties move away from zero on both sides.
  return (bits + 0x1000).bitwise_and(static_cast<int32_t>(0xFFFFE000u)).view(at::kFloat);
}

// Patch row p of the preprocessing sits in 2 × 2 window p / 4 (row-major), quadrant p % 4.
std::vector<std::pair<int64_t, int64_t>> patchPixels(const Grid& g) {
  std::vector<std::pair<int64_t, int64_t>> rc;
  for (int64_t p = 0; p < g.h * g.w; ++p) {
    const int64_t window = p / 4, quadrant = p % 4;
    // For g.w = 6 there are 3 windows to a row. Patch 13 is in window 3, quadrant 1: window row 1,
    // window column 0, hence pixel row 2 + 0 = 2 and column 0 + 1 = 1.
    rc.emplace_back(window / (g.w / 2) * 2 + quadrant / 2, window % (g.w / 2) * 2 + quadrant % 2);
  }
  return rc;
}

// The tower in float32, reading each weight by name as it goes. It keeps only a reference to the
// checkpoint, which must outlive it. Callers set the fields by position, so their order matters.
struct Reference {
  const core::Checkpoint& ckpt;
  std::vector<int64_t> deepstackIndexes{8, 16, 24};
  bool tf32 = true;
  int64_t heads = 16;
  double eps = 1e-6;

  at::Tensor w(const std::string& name) const { return ckpt.tensor(name).to(at::kFloat); }
  at::Tensor linear(const at::Tensor& x, const std::string& name) const {
    return at::linear(x, w(name + ".weight"), w(name + ".bias"));
  }

  at::Tensor positions(const Grid& g, int64_t hidden) const {
    const at::Tensor table = w("visual.pos_embed.weight");
    // The table holds side × side rows, one for each cell of a square grid.
    const auto side = static_cast<int64_t>(std::sqrt(static_cast<double>(table.size(0))));
    const at::Tensor image = table.t().reshape({1, hidden, side, side});
    // The table is resized as an image with one channel per hidden feature. Corners are aligned,
    // so a grid of the table's own size gets its values back. The transpose leaves one row per
    // grid cell, in row-major order.
    const at::Tensor resized =
        at::upsample_bilinear2d(image, {g.h, g.w}, true).reshape({hidden, g.h * g.w}).t();
    std::vector<int64_t> rows;
    // Moves those rows from row-major into patch order. Without this step most patches would get
    // the position of another cell.
    for (const auto& [r, c] : patchPixels(g)) rows.push_back(r * g.w + c);
    return resized.index_select(0, at::tensor(rows, at::kLong));
  }

  std::pair<at::Tensor, at::Tensor> rotary(const Grid& g, int64_t d) const {
    // Each axis has d / 4 frequencies. For d = 8 the exponents are 0 and 2 / 4, so the values are
    // 1 and 1 / 100.
    const at::Tensor inv = 1.0 / at::pow(10000.0, at::arange(d / 4, at::kFloat) * 2 / (d / 2));
    std::vector<float> rows, cols;
    for (const auto& [r, c] : patchPixels(g)) {
      rows.push_back(static_cast<float>(r));
      cols.push_back(static_cast<float>(c));
    }
    // The first quarter of the columns follows the patch's row and the second its column. The next
    // line repeats both, because rope() pairs each feature with the one half a head further on.
    const at::Tensor angles = at::cat({at::tensor(rows).unsqueeze(1) * inv,
                                       at::tensor(cols).unsqueeze(1) * inv}, 1);
    const at::Tensor emb = at::cat({angles, angles}, 1).unsqueeze(1);  // [N, 1, d]
    return {emb.cos(), emb.sin()};
  }

  static at::Tensor rope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
    const int64_t half = x.size(-1) / 2;
    const at::Tensor rotated = at::cat({-x.narrow(-1, half, half), x.narrow(-1, 0, half)}, -1);
    return x * cos + rotated * sin;
  }

  at::Tensor block(const std::string& p, const at::Tensor& x, const at::Tensor& cos,
                   const at::Tensor& sin) const {
    // Pre-norm attention and then a pre-norm MLP, each added to its input. There is no mask: every
    // patch attends to all patches of the grid.
    const int64_t n = x.size(0), hidden = x.size(1), d = hidden / heads;
    const at::Tensor a = at::layer_norm(x, {hidden}, w(p + ".norm1.weight"), w(p + ".norm1.bias"), eps);
    // One projection yields query, key and value together. The view splits its columns into three
    // groups of heads × d, and select(1, i) picks one of them.
    const at::Tensor qkv = linear(a, p + ".attn.qkv").view({n, 3, heads, d});
    const at::Tensor q = rope(qkv.select(1, 0), cos, sin).transpose(0, 1);
    const at::Tensor k = rope(qkv.select(1, 1), cos, sin).transpose(0, 1);
    const at::Tensor v = qkv.select(1, 2).transpose(0, 1);
    // Softmax rows are independent: rows go 1024 at a time only to keep the scores small.
    std::vector<at::Tensor> perHead;
    for (int64_t h = 0; h < heads; ++h) {
      std::vector<at::Tensor> rows;
      for (int64_t r = 0; r < n; r += 1024) {
        const at::Tensor scores =
            at::mm(q[h].narrow(0, r, std::min<int64_t>(1024, n - r)), k[h].t()) /
            std::sqrt(static_cast<double>(d));
        rows.push_back(at::mm(at::softmax(scores, -1), v[h]));
      }
      perHead.push_back(at::cat(rows, 0));
    }
    // Each head gives [n, d]. Stacking on dimension 1 places the heads of a patch side by side, so
    // the reshape joins them into one row of hidden features.
    const at::Tensor attention = at::stack(perHead, 1).reshape({n, hidden});
    const at::Tensor h = x + linear(attention, p + ".attn.proj");
    const at::Tensor b = at::layer_norm(h, {hidden}, w(p + ".norm2.weight"), w(p + ".norm2.bias"), eps);
    // The blocks use the tanh approximation of GELU and the mergers the exact form. At these
    // tolerances the two are not interchangeable.
    return h + linear(at::gelu(linear(b, p + ".mlp.linear_fc1"), "tanh"), p + ".mlp.linear_fc2");
  }

  at::Tensor merge(const std::string& p, const at::Tensor& x, bool postShuffle) const {
    const int64_t hidden = x.size(1);
    // Four consecutive rows form one 2 × 2 window, so the reshape is the whole merge. The
    // deepstack mergers normalise the joined 4 × hidden features, the final merger normalises each
    // patch before joining, and the norm weights have a different length in the two cases.
    const at::Tensor y =
        postShuffle ? at::layer_norm(x.reshape({-1, 4 * hidden}), {4 * hidden}, w(p + ".norm.weight"),
                                     w(p + ".norm.bias"), eps)
                    : at::layer_norm(x, {hidden}, w(p + ".norm.weight"), w(p + ".norm.bias"), eps)
                          .reshape({-1, 4 * hidden});
    return linear(at::gelu(linear(y, p + ".linear_fc1")), p + ".linear_fc2");
  }

  Qwen3VLVision::Output operator()(const at::Tensor& patches, const Grid& g) const {
    const at::Tensor kernel = w("visual.patch_embed.proj.weight");
    const int64_t hidden = kernel.size(0);
    const at::Tensor flat = kernel.reshape({hidden, -1});
    // Input and kernel are both rounded before the product. The bias and the positions are added
    // afterwards, unrounded.
    at::Tensor x = tf32 ? at::matmul(tf32Bits(patches), tf32Bits(flat).t())
                        : at::matmul(patches, flat.t());
    x = x + w("visual.patch_embed.proj.bias") + positions(g, hidden);
    const auto [cos, sin] = rotary(g, hidden / heads);
    Qwen3VLVision::Output out;
    // The stack ends at the first block without a first norm, so the block count comes from the
    // checkpoint.
    for (int64_t i = 0; ckpt.has("visual.blocks." + std::to_string(i) + ".norm1.weight"); ++i) {
      x = block("visual.blocks." + std::to_string(i), x, cos, sin);
      // Features are appended in block order, but the merger's number is the place in the index
      // list. With {16, 8}, block 8 comes out first and uses merger 1, then block 16 uses merger
      // 0.
      for (size_t k = 0; k < deepstackIndexes.size(); ++k) {
        if (deepstackIndexes[k] == i) {
          out.deepstack.push_back(
              merge("visual.deepstack_merger_list." + std::to_string(k), x, true));
        }
      }
    }
    out.merged = merge("visual.merger", x, false);
    return out;
  }
};

// Sets ATen's intra-op threads for one test: under `ctest -j` the thread pools of parallel test
// processes oversubscribe the machine, and the numeric comparisons gain nothing from them.
class ThreadCount {
 public:
  // The current count is saved by the initialiser before the body changes it. The destructor puts
  // it back, also when a fatal assertion ends the test early.
  explicit ThreadCount(int threads) : saved_(at::get_num_threads()) { at::set_num_threads(threads); }
  ~ThreadCount() { at::set_num_threads(saved_); }

 private:
  int saved_;
};

double maxDifference(const at::Tensor& a, const at::Tensor& b) {
  // Both sides are widened to float first, so results of different dtypes can be compared.
  return (a.to(at::kFloat) - b.to(at::kFloat)).abs().max().item<double>();
}

// ---- tests -------------------------------------------------------------------------------

TEST(Qwen3VLVision, PreprocessedImageRunsEndToEndIntoMergedAndDeepstackTokens) {
  fixtures::ScratchDir dir;
  fixtures::TinyQwen3VLVision tiny;
  const core::Checkpoint ckpt = written(tiny, dir, "model.");
  const Qwen3VLVision tower(ckpt);
  EXPECT_EQ(tower.config().hidden, tiny.hidden);
  EXPECT_EQ(tower.config().heads, 16);
  // The default deepstack list goes up to block 24, so 25 blocks is the smallest stack that it
  // accepts.
  EXPECT_EQ(tower.blocks().size(), 25u);
  EXPECT_EQ(tower.gridSide(), tiny.gridSide);

  const at::Tensor image = at::rand({100, 140, 3}, at::kFloat);
  const auto [patches, grid] = qwen3vl::Qwen3VLImage::preprocess(image);
  ASSERT_EQ(grid, (Grid{1, 6, 8}));  // 100 × 140 pixels become 96 × 128
  const auto out = tower(patches, grid);
  // Four patches make one token: 6 × 8 = 48 patches give 12. The deepstack features have the same
  // shape as the merged tokens, so they can be added to the same rows of the text.
  const int64_t tokens = grid.patches() / 4;
  EXPECT_EQ(out.merged.sizes(), (at::IntArrayRef{tokens, tiny.out}));
  EXPECT_EQ(out.merged.scalar_type(), at::kFloat);
  ASSERT_EQ(out.deepstack.size(), 3u);
  for (const at::Tensor& feature : out.deepstack) {
    EXPECT_EQ(feature.sizes(), (at::IntArrayRef{tokens, tiny.out}));
  }
  EXPECT_TRUE(at::isfinite(out.merged).all().item<bool>());

  const Qwen3VLVision bf16(ckpt, Qwen3VLVision::Config{}, at::kBFloat16);
  const auto low = bf16(patches, grid);
  EXPECT_EQ(low.merged.scalar_type(), at::kBFloat16);
  ASSERT_EQ(low.deepstack.size(), 3u);
  // The bound is relative to the largest output value, as bfloat16 rounding grows with the size of
  // the numbers and piles up over 25 blocks.
  EXPECT_LT(maxDifference(low.merged, out.merged), 0.1 * out.merged.abs().max().item<double>());
}

TEST(Qwen3VLVision, MatchesAPlainReferenceIncludingBlockedAttentionOverLongGrids) {
  struct Case {
    std::string name;
    int64_t blocks;
    std::vector<int64_t> deepstack;
    Grid grid;
    bool checkTf32 = false;
  };
  // The last grid has 66 × 64 = 4224 patches, which the reference works through in five slices of
  // at most 1024 query rows. It has a single block to limit the quadratic cost of attention.
  const std::vector<Case> cases = {
      {"grid wider than tall, resampled position table", 25, {8, 16, 24}, Grid{1, 8, 12}, true},
      {"grid equal to the position table", 25, {8, 16, 24}, Grid{1, 6, 6}},
      {"deepstack order follows the blocks", 25, {16, 8}, Grid{1, 4, 4}},
      {"4224 patches: two query blocks", 1, {0}, Grid{1, 66, 64}},
  };
  const ThreadCount threads(1);
  for (const Case& c : cases) {
    fixtures::ScratchDir dir;
    fixtures::TinyQwen3VLVision tiny;
    tiny.blocks = c.blocks;
    // The checkpoint must hold one merger for each listed block, so the fixture's count follows
    // the list.
    tiny.deepstackMergers = static_cast<int64_t>(c.deepstack.size());
    const core::Checkpoint ckpt = written(tiny, dir);
    Qwen3VLVision::Config config;
    config.deepstackIndexes = c.deepstack;
    const Qwen3VLVision tower(ckpt, config);
    const at::Tensor patches = fixtures::randomTensor({c.grid.patches(), 1536}, at::kFloat, 5);
    const auto got = tower(patches, c.grid);
    Reference reference{ckpt, c.deepstack};
    const auto want = reference(patches, c.grid);

    const double scale = want.merged.abs().max().item<double>();
    // Scaled by the largest reference value, so the bound does not depend on the size of the
    // random weights.
    const double tolerance = 1e-5 * scale;
    EXPECT_LT(maxDifference(got.merged, want.merged), tolerance) << c.name;
    ASSERT_EQ(got.deepstack.size(), want.deepstack.size()) << c.name;
    for (size_t k = 0; k < want.deepstack.size(); ++k) {
      EXPECT_LT(maxDifference(got.deepstack[k], want.deepstack[k]),
                1e-5 * want.deepstack[k].abs().max().item<double>())
          << c.name << ", deepstack " << k;
    }
    if (c.checkTf32) {
      // The comparison is tight enough to see the patch embedding's input rounding.
      reference.tf32 = false;
      // Guards the check itself: leaving out the rounding moves the result by more than 5
      // tolerances, so a tower without it could not have passed the comparison above.
      EXPECT_GT(maxDifference(reference(patches, c.grid).merged, want.merged), 5 * tolerance);
    }
  }
}

TEST(Qwen3VLVision, PositionTableOfItsOwnSideComesBackUnchanged) {
  fixtures::ScratchDir dir;
  fixtures::TinyQwen3VLVision tiny;
  tiny.blocks = 0;
  // The table is stored in bfloat16 while the tower runs in float, and widening is exact, so the
  // comparison below can ask for equality.
  tiny.dtype = at::kBFloat16;
  const core::Checkpoint ckpt = written(tiny, dir);
  const Qwen3VLVision tower(ckpt, {}, at::kFloat);
  const Grid grid{1, tiny.gridSide, tiny.gridSide};
  const at::Tensor table = ckpt.tensor("visual.pos_embed.weight");
  std::vector<int64_t> rows;
  // Only the order of the rows may change, from row-major to window order. The values themselves
  // must come through the resizing untouched.
  for (const auto& [r, c] : patchPixels(grid)) rows.push_back(r * grid.w + c);
  EXPECT_TRUE(at::equal(tower.positionEmbedding(grid),
                        table.index_select(0, at::tensor(rows, at::kLong)).to(at::kFloat)));
}

TEST(Qwen3VLVision, Bfloat16PatchEmbeddingRoundsOnceAfterThePositionTable) {
  fixtures::ScratchDir dir;
  fixtures::TinyQwen3VLVision tiny;
  tiny.blocks = 0;
  tiny.dtype = at::kBFloat16;
  const core::Checkpoint ckpt = written(tiny, dir);
  const Qwen3VLVision tower(ckpt, {}, at::kBFloat16);
  const Grid grid{1, 8, 12};
  const at::Tensor patches = fixtures::randomTensor({grid.patches(), 1536}, at::kFloat, 6);
  // Rounds to bfloat16 and widens again, which gives the values a bfloat16 tower starts from in a
  // form that float arithmetic can use.
  auto wide = [](const at::Tensor& t) { return t.to(at::kBFloat16).to(at::kFloat); };
  const at::Tensor weight = wide(ckpt.tensor("visual.patch_embed.proj.weight")).reshape({-1, 1536});
  // Product, bias and positions are summed in float and rounded once at the end. Rounding the
  // product before adding the positions would round twice and could change the last bit, which the
  // exact comparison would catch.
  const at::Tensor want = (at::matmul(tf32Bits(wide(patches)), tf32Bits(weight).t()) +
                           wide(ckpt.tensor("visual.patch_embed.proj.bias")) +
                           tower.positionEmbedding(grid).to(at::kFloat))
                              .to(at::kBFloat16);
  EXPECT_TRUE(at::equal(tower.patchEmbedding(patches, grid), want));
}

TEST(Qwen3VLVision, Tf32RoundsToTenMantissaBitsWithTiesAwayFromZero) {
  // Just above 1, neighbouring values with ten mantissa bits lie 2^-10 apart, so 2^-11 is exactly
  // half a step. Between 2 and 4 the step doubles to 2^-9, which makes 3 + 2^-10 a tie as well,
  // and it goes up to 3 + 2^-9.
  const float half = std::ldexp(1.0f, -11), ulp = std::ldexp(1.0f, -10);
  struct Case {
    float in, want;
  };
  const std::vector<Case> cases = {
      {1.0f, 1.0f},
      {3.0f + ulp, 3.0f + 2 * ulp},      // low 13 bits already zero: unchanged
      {1.0f + half, 1.0f + ulp},         // exactly halfway: away from zero, not to even
      {-(1.0f + half), -(1.0f + ulp)},
      {1.0f + half * 0.999f, 1.0f},      // just below halfway
      {1.0f + ulp + half, 1.0f + 2 * ulp},
      {0.0f, 0.0f},
  };
  std::vector<float> in, want;
  for (const Case& c : cases) {
    in.push_back(c.in);
    want.push_back(c.want);
  }
  const at::Tensor got = Qwen3VLVision::tf32(at::tensor(in));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[static_cast<int64_t>(i)].item<float>(), want[i]) << "case " << i;
  }
}

TEST(Qwen3VLVision, MissingTensorsFailWithTheCheckpointsErrorButBiasesAreOptional) {
  const std::vector<std::string> required = {
      "visual.patch_embed.proj.weight",   "visual.patch_embed.proj.bias",
      "visual.pos_embed.weight",          "visual.blocks.3.norm2.bias",
      "visual.blocks.3.attn.proj.weight", "visual.blocks.24.mlp.linear_fc2.weight",
      "visual.merger.norm.weight",        "visual.merger.linear_fc2.weight",
      "visual.deepstack_merger_list.2.linear_fc1.weight",
  };
  fixtures::ScratchDir dir;
  const auto file = dir / "vision.safetensors";
  fixtures::TinyQwen3VLVision().write(file, "model.");
  for (const std::string& key : required) {
    // forget() acts on the opened checkpoint and not on the file, so opening it anew each round
    // leaves exactly one tensor missing.
    core::Checkpoint ckpt(file.string(), "model.");
    ckpt.forget(key);
    try {
      Qwen3VLVision tower(ckpt);
      ADD_FAILURE() << "built without " << key;
    } catch (const core::LoadError& e) {
      EXPECT_EQ(e.kind(), core::LoadError::Kind::missing) << key;
      // A block's tensors are checked as the stack is counted, naming the file after the key.
      EXPECT_EQ(std::string(e.what()).rfind("tensor not found: model." + key, 0), 0u) << e.what();
    }
  }
  core::Checkpoint ckpt(file.string(), "model.");
  // These two biases may be absent. Those of the patch embedding and of a block's norm may not, as
  // the list above shows.
  ckpt.forget("visual.blocks.0.attn.qkv.bias");
  ckpt.forget("visual.merger.linear_fc1.bias");
  EXPECT_NO_THROW(Qwen3VLVision tower(ckpt));
}

TEST(Qwen3VLVision, CheckpointsThatContradictTheFixedSettingsFailClearly) {
  struct Case {
    std::string name;
    int64_t hidden, blocks;
    std::string message;
  };
  // 40 / 16 is not whole. 32 / 16 gives heads of width 2, and 2 / 4 leaves no frequency for either
  // axis. With 20 blocks the last index is 19, so deepstack entries 8 and 16 exist but 24 does
  // not.
  const std::vector<Case> cases = {
      {"hidden not a multiple of 16 heads", 40, 25, "hidden width 40 does not split into 16 heads"},
      {"head width without room for 2-D rotary", 32, 25, "hidden width 32 does not split"},
      {"too few blocks for the deepstack", 128, 20, "deepstack index 24 needs block 24"},
  };
  for (const Case& c : cases) {
    fixtures::ScratchDir dir;
    fixtures::TinyQwen3VLVision tiny;
    tiny.hidden = c.hidden;
    tiny.blocks = c.blocks;
    const core::Checkpoint ckpt = written(tiny, dir);
    try {
      Qwen3VLVision tower(ckpt);
      ADD_FAILURE() << c.name;
    } catch (const core::LoadError& e) {
      // Tensors that are present but do not fit count as unsupported, which callers can tell apart
      // from a missing tensor.
      EXPECT_EQ(e.kind(), core::LoadError::Kind::unsupported) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Qwen3VLVision, WithoutBlocksTheTowerOnlyMergesAndHasNoDeepstack) {
  fixtures::ScratchDir dir;
  fixtures::TinyQwen3VLVision tiny;
  tiny.blocks = 0;
  const core::Checkpoint ckpt = written(tiny, dir);
  // A tower with no blocks accepts the default deepstack list and yields no features, whereas a
  // stack that is merely too short for the list is refused.
  const Qwen3VLVision tower(ckpt);
  const Grid grid{1, 4, 6};
  const at::Tensor patches = fixtures::randomTensor({24, 1536}, at::kFloat, 9);
  const auto got = tower(patches, grid);
  EXPECT_TRUE(got.deepstack.empty());
  const auto want = Reference{ckpt, {}}(patches, grid);
  EXPECT_LT(maxDifference(got.merged, want.merged), 1e-5 * want.merged.abs().max().item<double>());
}

TEST(Qwen3VLVision, PatchesThatDoNotMatchTheGridAreRejected) {
  fixtures::ScratchDir dir;
  fixtures::TinyQwen3VLVision tiny;
  tiny.blocks = 0;
  const Qwen3VLVision tower(written(tiny, dir));
  const at::Tensor patches = at::zeros({16, 1536});
  // Here 16 rows meet a grid of 4 × 6 = 24 patches. Next, the rows fit but are 768 values wide
  // instead of 1536. Last, 15 rows do match 3 × 5, but odd sides cannot be divided into 2 × 2
  // windows.
  EXPECT_THROW(tower(patches, Grid{1, 4, 6}), std::invalid_argument);
  EXPECT_THROW(tower(at::zeros({16, 768}), Grid{1, 4, 4}), std::invalid_argument);
  EXPECT_THROW(tower(at::zeros({15, 1536}), Grid{1, 3, 5}), std::invalid_argument);
}

TEST(Qwen3VLVision, ImageTokensPositionsAndDeepstackFeedTheTextTower) {
  fixtures::ScratchDir dir;
  fixtures::TinyQwen3VLVision vision;
  fixtures::TinyQwen3VLText text;
  // The image tokens take the place of text embeddings, so the vision output must be as wide as
  // the text tower's hidden size.
  vision.out = text.hidden;
  text.layers = 3;
  vision.write(dir / "vision.safetensors");
  text.write(dir / "text.safetensors");
  // Both checkpoints are temporaries that are gone after these statements, so each tower must
  // itself hold on to whatever it uses later.
  const Qwen3VLVision tower(core::Checkpoint((dir / "vision.safetensors").string()));
  const qwen3vl::Qwen3VLText language(core::Checkpoint((dir / "text.safetensors").string()));

  // Three text tokens, the image's tokens, two text tokens.
  const auto [patches, grid] = qwen3vl::Qwen3VLImage::preprocess(at::rand({64, 96, 3}));
  const auto image = tower(patches, grid);
  const int64_t size = grid.patches() / 4, seqLen = 5 + size;
  std::vector<int64_t> ids(seqLen, 1);
  at::Tensor x = language.embed(ids);
  const at::Tensor rows = at::arange(3, 3 + size, at::kInt);
  // Overwrites the placeholder embeddings from row 3 on. The copy needs 64-bit indexes, while the
  // text tower is given the 32-bit ones.
  x.index_copy_(0, rows.to(at::kLong), image.merged);
  // Start 3 and length size must agree with the rows overwritten above, otherwise image tokens
  // would get text positions.
  const at::Tensor positions = qwen3vl::Qwen3VLPositions::mrope(seqLen, {{3, size, grid}});
  const at::Tensor withImage = language(x, positions, rows, image.deepstack);
  EXPECT_EQ(withImage.sizes(), (at::IntArrayRef{seqLen, text.hidden}));
  EXPECT_TRUE(at::isfinite(withImage).all().item<bool>());
  // The deepstack features reach the image rows.
  const at::Tensor plain = language(x, positions, rows);
  EXPECT_GT(maxDifference(withImage.narrow(0, 3, size), plain.narrow(0, 3, size)), 1e-3);
}

}  // namespace
