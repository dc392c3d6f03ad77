/*
 * Checkpoints written to scratch directories are reopened and their embedding rows looked up by
 * id, with the expected rows computed independently from the stored tensors. Results are float32
 * and compared exactly, so the order of scaling, rotation and rounding matters.
 */
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/ConvRot.hpp"
#include "VelmoraCore/Int8Embedding.hpp"
#include "VelmoraCore/LoadError.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace {

using fixtures::TinyCheckpoint;

// The file name is fixed, so two checkpoints in one test need two directories.
core::Checkpoint written(const TinyCheckpoint& tiny, const fixtures::ScratchDir& dir) {
  tiny.write(dir / "e.safetensors");
  return core::Checkpoint((dir / "e.safetensors").string());
}

TEST(Int8Embedding, FloatTableRowsComeBackAsStoredWidened) {
  fixtures::ScratchDir dir;
  const at::Tensor table = fixtures::randomTensor({10, 8}, at::kBFloat16, 3);
  const core::Checkpoint ckpt = written(TinyCheckpoint().add("emb.weight", table), dir);
  const core::Int8Embedding emb(ckpt, "emb");
  EXPECT_FALSE(emb.scale());
  // Ids are unsorted and repeated: three rows must return in request order.
  const at::Tensor rows = emb.lookup({7, 0, 7});
  EXPECT_EQ(rows.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::equal(rows, table.index_select(0, at::tensor({7, 0, 7}, at::kLong)).to(at::kFloat)));
}

TEST(Int8Embedding, Int8RowsAreScaledRotatedAndRoundedThroughBfloat16) {
  // The plain case runs first, then groups of 16, two per 32-wide row.
  for (std::optional<int64_t> group : {std::optional<int64_t>{}, std::optional<int64_t>{16}}) {
    fixtures::ScratchDir dir;
    TinyCheckpoint tiny;
    tiny.int8("emb", 12, 32, "int8_tensorwise", group);
    const core::Checkpoint ckpt = written(tiny, dir);
    const core::Int8Embedding emb(ckpt, "emb");
    EXPECT_EQ(emb.rotation().has_value(), group.has_value());
    const at::Tensor ids = at::tensor({11, 2}, at::kLong);
    at::Tensor want = ckpt.tensor("emb.weight", {core::DType::int8}).index_select(0, ids).to(at::kFloat) *
                      ckpt.tensor("emb.weight_scale").index_select(0, ids);
    if (group) want = core::ConvRot::rotate(want, core::ConvRot::hadamardTensor(*group), *group);
    // Rounding comes after the rotation; rounding earlier could change low bits and fail the exact
    // comparison.
    want = want.to(at::kBFloat16).to(at::kFloat);
    EXPECT_TRUE(at::equal(emb.lookup({11, 2}), want)) << (group ? "rotated" : "plain");
  }
}

TEST(Int8Embedding, MissingScaleAndWideIdsAreErrors) {
  fixtures::ScratchDir dir;
  const core::Checkpoint ckpt =
      written(TinyCheckpoint().add("emb.weight", at::zeros({4, 4}, at::kChar)), dir);
  // An int8 table without its scale is refused at construction, before any lookup.
  EXPECT_THROW(core::Int8Embedding(ckpt, "emb"), core::LoadError);
  fixtures::ScratchDir other;
  const core::Checkpoint floats =
      written(TinyCheckpoint().add("emb.weight", at::zeros({4, 4})), other);
  // 2^40 cut to 32 bits would be 0, a valid row, so the range check must see the full 64-bit id.
  EXPECT_THROW(core::Int8Embedding(floats, "emb").lookup({int64_t{1} << 40}), std::out_of_range);
}

}  // namespace
