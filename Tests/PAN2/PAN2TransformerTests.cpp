// The PAN 2 transformer on a tiny dual-stream checkpoint (two heads of 128, int8 ConvRot layers):
// rotary table, patch layout, load errors, output shape, cancel between blocks, the bench lines.
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyPAN2.hpp"
#include "PAN2/PAN2FusedOps.hpp"
#include "PAN2/PAN2Transformer.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace pan2 {
namespace {

namespace fs = std::filesystem;

// Writes the shape as a checkpoint and loads it back. The file stays in the caller's directory, so
// a test can open it again or write a variant beside it.
std::unique_ptr<PAN2Transformer> load(const fixtures::TinyPAN2DiT& shape, const fixtures::ScratchDir& dir,
                                      const std::string& name = "dit.safetensors") {
  shape.write(dir / name);
  return std::make_unique<PAN2Transformer>(core::Checkpoint((dir / name).string()), PAN2Transformer::Config{},
                                           core::Int8Storage::int8);
}

// Returns the message of a failed load, or an empty string when loading succeeds. An unexpected
// success therefore fails the caller's search for its message.
std::string loadError(const fixtures::TinyPAN2DiT& shape) {
  fixtures::ScratchDir dir;
  try {
    load(shape, dir);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The 64 columns each hold one angle for a pair of head features. Columns from 0 follow the frame,
// from 8 the row and from 36 the column, which is 8 + 28 + 28 angles.
TEST(PAN2Transformer, TheRotaryTableFollowsFrameRowAndColumn) {
  const PAN2Transformer::Config config;
  EXPECT_EQ(config.headDim(), 128);
  EXPECT_EQ(config.ropeAxes[0] + config.ropeAxes[1] + config.ropeAxes[2], 128);
  fixtures::ScratchDir dir;
  const auto model = load({}, dir);
  // The only token of a 1 x 1 x 1 grid sits at position 0 on each axis, so its angles are 0:
  // cosine 1 and sine 0.
  const auto [cos1, sin1] = model->rope(1, 1, 1);
  EXPECT_TRUE(at::equal(cos1, at::ones({1, 64})));
  EXPECT_TRUE(at::equal(sin1, at::zeros({1, 64})));
  // Token (frame 3, row 2, column 5) of a 4 x 3 x 6 grid.
  const auto [cos, sin] = model->rope(4, 3, 6);
  // Tokens run column first, then row, then frame: (3 * 3 + 2) * 6 + 5 = 71, the last of the 72.
  const int64_t token = (3 * 3 + 2) * 6 + 5;
  // atan2 recovers the angle only within -pi to pi, so larger expected angles have to be wrapped:
  // 5 becomes 5 - 2 pi, about -1.28.
  const auto angle = [&](int64_t column) { return std::atan2(sin[token][column].item<float>(), cos[token][column].item<float>()); };
  // Frame positions are scaled by 2/3, so frame 3 sits at position 2. Rows and columns are not
  // scaled.
  EXPECT_NEAR(angle(0), (2.0f / 3.0f) * 3.0f, 1e-5);  // ft[0] = 1
  EXPECT_NEAR(angle(8), 2.0f, 1e-5);                   // fh[0] = 1, the plain row index
  EXPECT_NEAR(angle(36), 5.0f - 2 * M_PI, 1e-5);       // fw[0] = 1, the plain column index
  // The second frame frequency is 256^(-2/16) = 0.5, which at position 2 gives an angle of 1.
  EXPECT_NEAR(angle(1), std::remainder(2.0 * std::pow(256.0, -2.0 / 16.0), 2 * M_PI), 1e-5);
}

// The round trip alone would also pass with a wrong but reversible order, so one element is
// checked by its place as well.
TEST(PAN2Transformer, PatchifyThenUnpatchifyIsTheIdentity) {
  const at::Tensor x = at::randn({5, 3, 4, 6});
  const at::Tensor tokens = PAN2Transformer::patchify(x);
  // Patches of 2 x 2 turn 3 x 4 x 6 into 3 * 2 * 3 = 18 tokens of 5 * 4 = 20 features. In the
  // check below, token 11 and feature 14 are channel 3, frame 1, row 2 * 1 + 1 = 3 and column 2 *
  // 2 + 0 = 4.
  EXPECT_EQ(tokens.sizes(), (std::vector<int64_t>{3 * 2 * 3, 20}));
  // Feature 4c + 2 (row in the patch) + column of token (frame 1, row 1, column 2).
  EXPECT_EQ(tokens[(1 * 2 + 1) * 3 + 2][4 * 3 + 2 * 1 + 0].item<float>(), x[3][1][3][4].item<float>());
  EXPECT_TRUE(at::equal(PAN2Transformer::unpatchify(tokens, 5, 3, 4, 6), x));
}

// The input has 97 channels, the 48 of the latent and the 49 of the condition, and the output has
// 48. The trace gets one entry per block that ran, which is how the second half can tell that none
// did.
TEST(PAN2Transformer, TheForwardPassKeepsTheLatentsShapeAndACancelStopsBeforeTheNextBlock) {
  fixtures::ScratchDir dir;
  const auto model = load({}, dir);
  EXPECT_EQ(model->layerCount(), 2);
  EXPECT_EQ(model->refinerCount(), 1);
  EXPECT_EQ(model->config().dim, 256);
  EXPECT_EQ(model->config().heads, 2);
  const at::Tensor context = model->context(at::randn({7, 32}));
  EXPECT_EQ(context.sizes(), (std::vector<int64_t>{7, 256}));
  EXPECT_EQ(context.scalar_type(), at::kBFloat16);
  const at::Tensor x = at::randn({97, 2, 4, 6});
  PAN2Transformer::Trace trace;
  const at::Tensor out = (*model)(x, 900.0f, context, std::nullopt, &trace);
  EXPECT_EQ(out.sizes(), (std::vector<int64_t>{48, 2, 4, 6}));
  EXPECT_EQ(out.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::isfinite(out).all().item<bool>());
  EXPECT_EQ(trace.video.size(), 2u);
  EXPECT_EQ(trace.text.at(1).sizes(), context.sizes());
  EXPECT_TRUE(at::equal(*trace.context, context));
  // Without a rotary table the pass builds its own. For 2 frames of 4 x 6 that is the table of 2 x
  // 2 x 3 patches, so passing it in changes nothing.
  EXPECT_TRUE(at::equal(out, (*model)(x, 900.0f, context, model->rope(2, 2, 3))));

  // With the cancel flag set no block runs: the output is that of the same file without blocks.
  fixtures::TinyPAN2DiT{}.write(dir / "head.safetensors");
  // Removing the block tensors leaves the embedders, the refiner and the output head, which is the
  // path a cancelled pass still takes.
  fixtures::dropTensors(dir / "head.safetensors", "transformer_blocks.");
  const auto headOnly = std::make_unique<PAN2Transformer>(core::Checkpoint((dir / "head.safetensors").string()),
                                                          PAN2Transformer::Config{}, core::Int8Storage::int8);
  EXPECT_EQ(headOnly->layerCount(), 0);
  core::Cancellation::cancel();
  PAN2Transformer::Trace cancelled;
  // A cancelled pass returns a tensor of the usual shape and does not throw. A caller has to look
  // at the flag itself to know that the values are not a prediction.
  const at::Tensor early = (*model)(x, 900.0f, context, std::nullopt, &cancelled);
  core::Cancellation::reset();
  EXPECT_TRUE(cancelled.video.empty());
  EXPECT_EQ(early.sizes(), out.sizes());
  EXPECT_TRUE(at::equal(early, (*headOnly)(x, 900.0f, context)));
  // Guards against an empty proof: if the blocks had no effect, the equality above would hold
  // without any cancel.
  EXPECT_FALSE(at::equal(early, out));
}

TEST(PAN2Transformer, ACheckpointWithoutRefinersRefinesByNormProjectionAndTypeEmbedding) {
  fixtures::ScratchDir dir;
  fixtures::TinyPAN2DiT shape;
  shape.refiners = 0;
  const auto model = load(shape, dir);
  EXPECT_EQ(model->refinerCount(), 0);
  const core::Checkpoint ck((dir / "dit.safetensors").string());
  const at::Tensor text = at::randn({3, 32});
  const auto proj = ck.linear("context_embedder.1", at::kBFloat16, core::Int8Storage::int8);
  // The projection's output is widened to float before the type embedding is added, and the sum is
  // rounded once to bfloat16. The exact comparison depends on this order and on loading the
  // projection with the same int8 storage.
  const at::Tensor expected = ((*proj)(pan2RmsNorm(text.to(at::kBFloat16), ck.tensor("context_embedder.0.weight"), 1e-5f))
                                   .to(at::kFloat) + ck.tensor("context_type_embedding")).to(at::kBFloat16);
  EXPECT_TRUE(at::equal(model->context(text), expected));
}

// Each shape breaks one thing the loader checks. With 96 channels a patch has 96 * 4 = 384 inputs
// in place of 97 * 4 = 388, and a width of 192 does not divide into heads of 128.
TEST(PAN2Transformer, CheckpointsThePassWouldMisIndexFailNamingTheTensor) {
  const struct {
    const char* what;
    fixtures::TinyPAN2DiT shape;
    const char* message;
  } cases[] = {
      {"no type embedding", {.omit = {"context_type_embedding"}}, "tensor not found: context_type_embedding"},
      {"no patch bias", {.omit = {"x_embedder.bias"}}, "tensor not found: x_embedder.bias"},
      {"64-wide heads", {.headWidth = 64}, "context_refiner.0.attn.norm_q.weight is 64 wide"},
      {"96 input channels", {.inChannels = 96}, "reads 384 inputs; PAN 2's patches have 388"},
      {"width not a multiple of 128", {.dim = 192, .headWidth = 128}, "not a multiple of the head width 128"},
  };
  for (const auto& c : cases) {
    const std::string error = loadError(c.shape);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
  fixtures::ScratchDir dir;
  const auto model = load({}, dir);
  try {
    model->context(at::randn({3, 48}));
    // FAIL() records the failure and returns from the test, so it does not end up in the catch
    // below.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("are not 32 wide, as context_embedder.1 reads them"), std::string::npos) << e.what();
  }
}

// normHeadsInto does the norm, the optional rotation and the move to [heads, rows, width] in one
// call. It has to match the separate steps bit for bit, in bfloat16.
TEST(PAN2FusedOps, HeadNormsAndRotationLandHeadMajorWithTheChainsValues) {
  // Odd widths and rows that are not a multiple of the parallel grain; large values so the
  // rounding of every step shows.
  const int64_t heads = 3, d = 128, n = 37, row0 = 5;
  const at::Tensor x = (at::randn({n, heads * d}) * 40).to(at::kBFloat16);
  const at::Tensor weight = (at::rand({d}) * 3).to(at::kBFloat16);
  const at::Tensor angles = at::randn({n, d / 2}) * 20;
  const at::Tensor cos = at::cos(angles), sin = at::sin(angles);
  const at::Tensor normed = pan2RmsNorm(x.reshape({n, heads, d}), weight, 1e-6f);
  // The added axis lets one angle row per token broadcast over the three heads.
  const at::Tensor rotated = core::ropeInterleaved(normed, cos.unsqueeze(1), sin.unsqueeze(1));
  for (const bool rope : {true, false}) {
    // The buffer is larger than needed and filled with 7. The 37 rows land at 5 to 41, so rows 0
    // to 4 and 42 to 43 have to keep the 7, which catches writes outside the range.
    at::Tensor out = at::full({heads, n + row0 + 2, d}, 7.0, at::kBFloat16);
    normHeadsInto(x, weight, 1e-6f, rope ? &cos : nullptr, rope ? &sin : nullptr, out, row0);
    EXPECT_TRUE(at::equal(out.narrow(1, row0, n), (rope ? rotated : normed).transpose(0, 1))) << rope;
    EXPECT_TRUE(at::equal(out.narrow(1, 0, row0), at::full({heads, row0, d}, 7.0, at::kBFloat16)));
    EXPECT_TRUE(at::equal(out.narrow(1, n + row0, 2), at::full({heads, 2, d}, 7.0, at::kBFloat16)));
  }
  // Splitting at an offset and joining again has to give back the input rows at that same offset.
  at::Tensor split = at::zeros({heads, n + row0, d}, at::kBFloat16);
  splitHeadsInto(x, split, row0);
  EXPECT_TRUE(at::equal(joinHeads(split).narrow(0, row0, n), x));
  at::Tensor small = at::zeros({heads, n, d}, at::kBFloat16);
  // 37 rows from row 1 need 38, one more than the buffer has, so the call has to refuse them and
  // not write past the end.
  EXPECT_THROW(splitHeadsInto(x, small, 1), std::invalid_argument);
}

// The joint sequence is the video rows followed by the text rows. The reference builds it by
// concatenation, and jointAttention has to give the same bits.
TEST(PAN2Transformer, JointAttentionEqualsTheConcatenatedChain) {
  fixtures::ScratchDir dir;
  const auto model = load({}, dir);
  const auto& b = model->blocks().front();
  const int64_t nv = 24, nt = 5;
  const at::Tensor video = at::randn({nv, 256}).to(at::kBFloat16), text = at::randn({nt, 256}).to(at::kBFloat16);
  const auto rope = model->rope(2, 3, 4);
  const auto rotate = [&](const at::Tensor& t) {
    return core::ropeInterleaved(t, rope.first.unsqueeze(1), rope.second.unsqueeze(1));
  };
  const float eps = model->config().eps;
  // Queries and keys are normed per head, but only the video part is rotated; text tokens have no
  // place in the grid. Values, below, are neither normed nor rotated.
  const at::Tensor q = at::cat({rotate(model->heads((*b.video.q)(video), b.video.qNorm, eps)),
                                model->heads((*b.text.q)(text), b.text.qNorm, eps)});
  const at::Tensor k = at::cat({rotate(model->heads((*b.video.k)(video), b.video.kNorm, eps)),
                                model->heads((*b.text.k)(text), b.text.kNorm, eps)});
  const at::Tensor v = at::cat({(*b.video.v)(video), (*b.text.v)(text)}).reshape({nv + nt, 2, 128});
  EXPECT_TRUE(at::equal(model->jointAttention(b, video, text, rope), model->attend(q, k, v)));
  // The table has 2 * 3 * 4 = 24 rows, so 20 video tokens do not fit it and the call throws.
  EXPECT_THROW(model->jointAttention(b, video.narrow(0, 0, 20), text, rope), std::invalid_argument);
}

TEST(PAN2Transformer, TheBenchPrintsElevenLinesPaddedByCharacters) {
  fixtures::ScratchDir dir;
  const auto model = load({}, dir);
  std::vector<std::string> lines;
  PAN2Transformer::bench(*model, 24, 5, [&](const std::string& line) { lines.push_back(line); });
  // An assertion that stops the test, since the loop uses the line's index to read benchLabels().
  ASSERT_EQ(lines.size(), 11u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& label = PAN2Transformer::benchLabels()[i];
    EXPECT_TRUE(lines[i].starts_with(label)) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" ms")) << lines[i];
    // 28 characters, a space, 8 columns, " ms": the multi-byte arrows and ellipsis count once.
    size_t characters = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx. Leaving them out counts characters, so a
    // three-byte arrow adds one.
    for (unsigned char ch : lines[i]) characters += (ch & 0xC0) != 0x80;
    EXPECT_EQ(characters, 28u + 1 + 8 + 3) << lines[i];
  }
  // The label has 18 characters but 20 bytes, so padding by bytes would come out two columns
  // short. The time is rounded to one decimal and set right in its 8 columns.
  EXPECT_EQ(PAN2Transformer::benchLine("ff up (4096→32768)", 12.34), "ff up (4096→32768)               12.3 ms");
}

}  // namespace
}  // namespace pan2
