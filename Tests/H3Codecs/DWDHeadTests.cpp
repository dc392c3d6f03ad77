/*
 * Checks how the DWD head groups rows into attention windows, emits pixel frames block by block
 * and refuses checkpoints it cannot use. The fixture writes one tiny adapter for the suite, and
 * its tests build their own head from that shared checkpoint, so a geometry cached in one test
 * does not reach the next. The last test replays a geometry's index lists as a dense mask and
 * compares the results.
 */
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3DWD.hpp"
#include "H3/H3DWDHead.hpp"

namespace {

using h3::H3DWDHead;
using Span = std::pair<int64_t, int64_t>;

class DWDHead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::ScratchDir;
    fixtures::TinyH3DWD{}.write(*dir_ / "adapter.safetensors");
    ck_ = new core::Checkpoint((*dir_ / "adapter.safetensors").string());
  }
  static void TearDownTestSuite() {
    delete ck_;
    delete dir_;
  }
  static fixtures::ScratchDir* dir_;
  static core::Checkpoint* ck_;
};
fixtures::ScratchDir* DWDHead::dir_ = nullptr;
core::Checkpoint* DWDHead::ck_ = nullptr;

// Returns "loaded" when the head accepts the file, so a missing refusal shows up as a text
// mismatch. The checkpoint is opened outside the try, which keeps file errors from passing for
// refusals.
std::string loadMessage(const fixtures::TinyH3DWD& tiny, const fixtures::ScratchDir& dir, const std::string& name) {
  tiny.write(dir / name);
  core::Checkpoint ck((dir / name).string());
  try {
    H3DWDHead head(ck);
  } catch (const core::LoadError& e) {
    EXPECT_EQ(e.kind(), core::LoadError::Kind::unsupported);
    return e.what();
  }
  return "loaded";
}

// Arguments are length, shift and window. The shift shortens the first span to window minus shift,
// and the axis end cuts the last: length 10, shift 2, window 5 gives spans of 3, 5 and 2.
TEST(H3DWDHeadSpans, ShiftedWindowsStartShort) {
  EXPECT_EQ(H3DWDHead::spans(40, 8, 16), (std::vector<Span>{{0, 8}, {8, 24}, {24, 40}}));
  EXPECT_EQ(H3DWDHead::spans(40, 0, 16), (std::vector<Span>{{0, 16}, {16, 32}, {32, 40}}));
  EXPECT_EQ(H3DWDHead::spans(10, 2, 5), (std::vector<Span>{{0, 3}, {3, 8}, {8, 10}}));
  EXPECT_EQ(H3DWDHead::spans(1, 8, 16), (std::vector<Span>{{0, 1}}));
}

TEST_F(DWDHead, EmitsOneTemporalBlockAtATime) {
  H3DWDHead head(*ck_);
  EXPECT_EQ(head.layerCount(), 2);
  EXPECT_EQ(head.expansion(), 1);
  // A block takes up to 5 latent frames, and k of them give 4(k - 1) + 1 pixel frames: 7 splits
  // into 5 and 2, hence 17 and 5.
  const std::pair<int64_t, std::vector<int64_t>> cases[] = {{1, {1}}, {2, {5}}, {7, {17, 5}}};
  for (const auto& [t, want] : cases) {
    std::vector<int64_t> frames;
    at::Tensor last;
    head.decode(fixtures::randomTensor({t * 2, 64}, at::kBFloat16, 3), fixtures::randomTensor({1, 64}), {t, 1, 2},
                [&](const at::Tensor& p) {
                  frames.push_back(p.size(2));
                  last = p;
                });
    EXPECT_EQ(frames, want) << t;
    EXPECT_EQ(last.sizes(), at::IntArrayRef({1, 3, want.back(), 16, 32})) << t;
    EXPECT_EQ(last.scalar_type(), at::kFloat);
    EXPECT_GE(last.min().item<float>(), 0.0f);
    EXPECT_LE(last.max().item<float>(), 1.0f);
  }
}

TEST_F(DWDHead, WindowsCrossingABlockBorderSeeBothBlocksGlobals) {
  H3DWDHead head(*ck_);
  const auto& g = head.geometry(10, 1, 1);
  // Rows 0 to 9 are the ten cells; five global rows per block follow, 10 to 14 for block 0 and 15
  // to 19 for block 1.
  EXPECT_EQ(g.rows, 20);
  EXPECT_EQ(g.blocks, 2);
  // Plain windows [0, 5) and [5, 10) with their own globals share the shape of the two global
  // windows: one batch of four.
  const auto& plain = g.shifts[0];
  ASSERT_EQ(plain.batches.size(), 1u);
  EXPECT_EQ(plain.batches[0].n, 4);
  EXPECT_EQ(plain.batches[0].lk, 10);
  // Shifted by 2: [0, 3) sees block 0's globals, [3, 8) both blocks', [8, 10) block 1's.
  const auto& shifted = g.shifts[1];
  ASSERT_EQ(shifted.batches.size(), 4u);
  // Window count, query length, key length. A cell window's keys are its own cells plus five
  // globals per block it touches: 3 + 5, 5 + 10, 2 + 5. The last entry is the two global windows.
  const std::vector<std::array<int64_t, 3>> shapes{{1, 3, 8}, {1, 5, 15}, {1, 2, 7}, {2, 5, 10}};
  for (size_t i = 0; i < shapes.size(); ++i) {
    EXPECT_EQ(shifted.batches[i].n, shapes[i][0]) << i;
    EXPECT_EQ(shifted.batches[i].l, shapes[i][1]) << i;
    EXPECT_EQ(shifted.batches[i].lk, shapes[i][2]) << i;
  }
  auto keys = shifted.batches[1].k;
  EXPECT_TRUE(keys.equal(at::tensor({3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, at::kLong)));
  // Every row once in the batch order.
  EXPECT_TRUE(std::get<0>(at::sort(shifted.inverse)).equal(at::arange(20, at::kLong)));
  // Global rows are not rotated.
  EXPECT_TRUE(shifted.cos.narrow(0, 10, 10).to(at::kFloat).equal(at::ones({10, 24})));
}

TEST_F(DWDHead, OneGeometryPerSize) {
  H3DWDHead head(*ck_);
  const auto* first = &head.geometry(7, 4, 5);
  // This handle keeps the tensor alive after another size displaces its geometry, so the rebuilt
  // tensor cannot reuse the address and pass for the same one in the last check.
  const auto q = first->shifts[1].batches[0].q;
  EXPECT_EQ(&head.geometry(7, 4, 5), first);
  EXPECT_TRUE(head.geometry(7, 4, 5).shifts[1].batches[0].q.is_same(q));
  EXPECT_EQ(head.geometry(2, 4, 5).blocks, 1);
  EXPECT_EQ(head.geometry(7, 4, 5).blocks, 2);
  EXPECT_FALSE(head.geometry(7, 4, 5).shifts[1].batches[0].q.is_same(q));
}

TEST(H3DWDHeadLoad, RefusesOtherFormsAndSizes) {
  fixtures::ScratchDir dir;
  fixtures::TinyH3DWD linear;
  linear.linearHead = true;
  const auto path = [&](const std::string& n) { return (dir / n).string(); };
  EXPECT_EQ(loadMessage(linear, dir, "l.safetensors"),
            path("l.safetensors") + ": only the Daz transformer refiner DWD head is supported");
  fixtures::TinyH3DWD none;
  none.blocks = 0;
  EXPECT_EQ(loadMessage(none, dir, "n.safetensors"), path("n.safetensors") + ": unexpected DWD refiner layout");
  fixtures::TinyH3DWD registers;
  registers.registers = 3;
  EXPECT_EQ(loadMessage(registers, dir, "r.safetensors"),
            path("r.safetensors") + ": dwd_pixel_refiner.register_tokens is [1, 3, 2048]; the DWD head needs 4 tokens of 2048");
  fixtures::TinyH3DWD narrow;
  narrow.width = 1024;
  narrow.blocks = 1;
  narrow.registers = 8;
  EXPECT_EQ(loadMessage(narrow, dir, "w.safetensors"),
            path("w.safetensors") + ": dwd_pixel_refiner.blocks.0.norm1.weight is [1024], expected [2048]");
}

}  // namespace

namespace {

TEST_F(DWDHead, WindowAttentionEqualsMaskedDenseAttention) {
  H3DWDHead head(*ck_);
  const auto& g = head.geometry(7, 3, 18);
  for (const auto& shift : g.shifts) {
    const int64_t rows = g.rows;
    auto q = fixtures::randomTensor({rows, 32, 64}, at::kFloat, 1);
    auto k = fixtures::randomTensor({rows, 32, 64}, at::kFloat, 2);
    auto v = fixtures::randomTensor({rows, 32, 64}, at::kFloat, 3);
    auto allowed = at::zeros({rows, rows}, at::kBool);
    auto mask = allowed.accessor<bool, 2>();
    for (const auto& b : shift.batches) {
      // Both lists are flat: window w's queries start at w * l and its keys at w * lk. Writes to
      // mask land in allowed, whose storage it views.
      auto qs = b.q.accessor<int64_t, 1>(), ks = b.k.accessor<int64_t, 1>();
      for (int64_t w = 0; w < b.n; ++w)
        for (int64_t i = 0; i < b.l; ++i)
          for (int64_t j = 0; j < b.lk; ++j) mask[qs[w * b.l + i]][ks[w * b.lk + j]] = true;
    }
    auto scores = at::einsum("qhd,khd->hqk", {q, k}) * 0.125;
    // A row missing from the query lists would hold only -infinity, softmax would turn it into NaN
    // and allclose would fail, so the comparison also proves that the batches cover every row.
    scores = scores.masked_fill(allowed.logical_not().unsqueeze(0), -INFINITY);
    auto want = at::einsum("hqk,khd->qhd", {at::softmax(scores, -1), v}).reshape({rows, 2048});
    auto got = H3DWDHead::windowAttention(q, k, v, shift);
    EXPECT_TRUE(at::allclose(got, want, 1e-4, 1e-5)) << (got - want).abs().max().item<float>();
  }
}

}  // namespace
