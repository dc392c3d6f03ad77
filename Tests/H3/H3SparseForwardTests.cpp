// Forwards of a tiny tower through the block-sparse, routed and dense INT8 attention paths.
// The trace and profile switches are read once per process; ctest runs each test alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "FreshProcess.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "H3/H3AttentionTrace.hpp"
#include "H3/H3VSAInt8.hpp"
#include "TinyTower.hpp"

using fixtures::randomTensor;
using fixtures::TinyH3Transformer;
using h3::H3Layout;
using h3::H3Transformer;
using h3::H3VSAPlan;
using h3::H3VSARoute;
using h3test::TinyTower;

namespace {

// 8 text rows, 20 audio rows and 8 x 8 x 8 video patches: NB 10 with a prefix of 2.
struct Clip {
  // The sequence is 8 + 20 + 512 = 540 rows, which the token threshold in sparse() has to stay
  // below.
  H3Layout layout{8, 8, 16, 16, 10};
  at::Tensor video = randomTensor({1, 4, 8, 16, 16}, at::kFloat, 11);
  at::Tensor audio = randomTensor({1, 8, 2, 10}, at::kFloat, 12);
  at::Tensor text = randomTensor({8, 64}, at::kBFloat16, 13);
  H3Transformer::Conditioning conditioning() const { return {text, std::vector<int>(8, 1), std::nullopt, std::nullopt}; }
  // The default sigma 0.5 lies inside the window in which sparse steps run; a test passes 0.95 to
  // leave it.
  std::pair<at::Tensor, at::Tensor> run(H3Transformer& m, float sigma = 0.5f) const {
    return m.forward(video, audio, sigma, conditioning(), layout, 1, 1, false);
  }
};

// With two heads, a count kept per head can be told apart from one kept per block.
TinyH3Transformer twoHeads() {
  TinyH3Transformer spec;
  spec.heads = 2;
  return spec;
}

// The default token threshold is far above this clip's 540 rows and would keep each step dense, so
// it is lowered to 100.
H3Transformer::SparseAttention sparse(double keep) {
  H3Transformer::SparseAttention s;
  s.keepRatio = keep;
  s.minTokens = 100;
  return s;
}

// Error norm over the norm of b, so b is the reference and must not be all zero. Both sides go to
// float32 first, as sums in half precision would lose digits.
float relativeL2(const at::Tensor& a, const at::Tensor& b) {
  return ((a.to(at::kFloat) - b.to(at::kFloat)).pow(2).sum().sqrt() / b.to(at::kFloat).pow(2).sum().sqrt()).item<float>();
}

std::vector<int32_t> zeros(size_t n) { return std::vector<int32_t>(n, 0); }

}  // namespace

TEST(H3SparseForward, SparseStepsUseTheCachedLayoutPlanAndStayNearDense) {
  TinyTower tower(twoHeads());
  auto& m = *tower;
  Clip clip;
  const auto dense = clip.run(m);
  EXPECT_FALSE(m.activeVSA);

  // At ratio 1.0 no tile is dropped, so what remains is the error of the INT8 path: close to
  // dense, but not equal.
  m.sparseAttention = sparse(1.0);
  const auto full = clip.run(m);
  ASSERT_TRUE(m.activeVSA && m.vsaPlan);
  EXPECT_EQ(m.activeVSA->blocks(), 10);
  EXPECT_EQ(m.activeVSA->prefixBlocks, 2);
  EXPECT_LT(relativeL2(full.first, dense.first), 0.05);
  EXPECT_LT(relativeL2(full.second, dense.second), 0.05);
  // The plan depends on the layout and not on the keep ratio, so the same pointer must survive a
  // change of ratio.
  const auto cached = m.vsaPlan->second;
  m.sparseAttention->keepRatio = 0.2;
  clip.run(m);
  EXPECT_EQ(m.vsaPlan->second, cached);
  // Outside its sigma window, or below its token count, the step runs dense.
  clip.run(m, 0.95f);
  EXPECT_FALSE(m.activeVSA);
  // One token more than the clip has is enough to switch sparse attention off, and the dense path
  // then repeats the baseline bit for bit.
  m.sparseAttention->minTokens = clip.layout.seqLen + 1;
  EXPECT_TRUE(at::equal(clip.run(m).first, dense.first));
  // Another layout builds its own plan.
  m.sparseAttention->minTokens = 100;
  Clip other;
  // Four frames instead of eight; the video tensor has to shrink together with the layout.
  other.layout = H3Layout(8, 4, 16, 16, 10);
  other.video = randomTensor({1, 4, 4, 16, 16}, at::kFloat, 14);
  other.run(m);
  EXPECT_NE(m.vsaPlan->second, cached);
  // A new render must not inherit plans, so the reset drops the cached ones along with the active
  // one.
  m.resetForNewRender();
  EXPECT_FALSE(m.vsaPlan || m.activeVSA || m.densePlan);
}

TEST(H3SparseForward, DenseInt8KeepsItsPlanWhileTheRowCountStaysAndTheRefinerStaysDense) {
  TinyTower tower(twoHeads());
  auto& m = *tower;
  Clip clip;
  const auto dense = clip.run(m);
  const at::Tensor prompt = randomTensor({8, 24}, at::kBFloat16, 15);
  // Taken before INT8 is switched on, as the reference for the exact comparison at the end.
  const at::Tensor refined = m.refineText(prompt);
  m.int8Dense = true;
  const auto int8 = clip.run(m);
  ASSERT_TRUE(m.densePlan);
  // The plan holds one entry per sequence row, which is why a changed row count makes it useless.
  EXPECT_EQ(static_cast<int64_t>(m.densePlan->inv.size()), clip.layout.seqLen);
  // With each block counted as prefix, none is left to be selected from, and attention stays
  // dense.
  EXPECT_EQ(m.densePlan->prefixBlocks, m.densePlan->blocks());
  EXPECT_LT(relativeL2(int8.first, dense.first), 0.05);
  const auto plan = m.densePlan;
  clip.run(m);
  EXPECT_EQ(m.densePlan, plan);
  Clip shorter;
  // Six audio frames instead of ten remove 8 rows, so the sequence has 532 and needs a new plan.
  shorter.layout = H3Layout(8, 8, 16, 16, 6);
  shorter.audio = randomTensor({1, 8, 2, 6}, at::kFloat, 12);
  shorter.run(m);
  EXPECT_EQ(static_cast<int64_t>(m.densePlan->inv.size()), shorter.layout.seqLen);
  // Bit equality shows that the text refiner ignores the switch, since INT8 would shift the values
  // slightly.
  EXPECT_TRUE(at::equal(m.refineText(prompt), refined));
}

TEST(H3SparseForward, RoutesTakeTheFlatPlanUnlessSparseOrChunked) {
  TinyTower tower(twoHeads());
  auto& m = *tower;
  Clip clip;
  const auto dense = clip.run(m);
  // The route has one entry for each of the 8 text rows.
  m.setTimeRoute(H3VSARoute(zeros(8), {{0.0, 0.1}}));
  const auto routed = clip.run(m);
  ASSERT_TRUE(m.activeRoute && m.routedPlan);
  // A routed plan offers a flat and a tiled form; without sparse attention or chunks the flat one
  // is used.
  EXPECT_EQ(m.activeRoute, m.routedPlan->flat);
  EXPECT_EQ(m.routedForwards, 1);
  EXPECT_LT(relativeL2(routed.first, dense.first), 0.05);  // unrouted text: every key visible
  // Sparse attention selects whole tiles, so the same route must now go through its tiled form.
  m.sparseAttention = sparse(0.5);
  clip.run(m);
  EXPECT_EQ(m.activeRoute, m.routedPlan->tiled);

  // A chunked route runs its bands sparsely (at ratio 1.0 without block-sparse attention).
  m.sparseAttention.reset();
  m.setTimeRoute(H3VSARoute(zeros(8), {}, std::nullopt, false, H3VSARoute::Chunk{0.2, 0, 4, 1}));
  // Setting a route drops the plan made for the previous one; the next forward builds it anew.
  EXPECT_FALSE(m.routedPlan);
  clip.run(m);
  ASSERT_TRUE(m.activeRoute);
  EXPECT_EQ(m.activeRoute, m.routedPlan->tiled);
  EXPECT_TRUE(m.activeRoute->bands);
  EXPECT_FALSE(m.activeRotation);

  // Window clocks cannot reach quantised tiles.
  m.lvsaRope = true;
  try {
    clip.run(m);
    ADD_FAILURE() << "a window-clock route ran";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "window-clock rotation (VELMORA_LVSA_ROPE=1) is not supported by the INT8 attention");
  }
  // The rotation was already prepared when the INT8 attention refused it, so the error comes from
  // the attention and not from a skipped setup.
  EXPECT_TRUE(m.activeRotation && m.lvsaRotation);
  m.lvsaRope = false;

  // At 0 the route stays installed but the forward runs dense and the counter stands still.
  // Clearing the value routes the forwards again.
  m.timeRouteForwards = 0;
  // Read after the forward that threw, so the check does not depend on whether that one was
  // counted.
  const int64_t before = m.routedForwards;
  EXPECT_TRUE(at::equal(clip.run(m).first, dense.first));
  EXPECT_FALSE(m.activeRoute);
  EXPECT_EQ(m.routedForwards, before);
  m.timeRouteForwards.reset();
  clip.run(m);
  clip.run(m);
  EXPECT_EQ(m.routedForwards, before + 2);
}

TEST(H3SparseForward, TraceAndProfileCountTheListsAndVisitsOfEveryBlock) {
  // Both switches are read once per process, so they have to be set before anything in that
  // process reads them.
  h3test::inFreshProcess([] {
    setenv("VELMORA_H3_ATTN_TRACE", "1", 1);
    setenv("VELMORA_STEPPROFILE", "1", 1);
    TinyTower tower(twoHeads());
    auto& m = *tower;
    Clip clip;
    m.sparseAttention = sparse(1.0);
    testing::internal::CaptureStdout();
    clip.run(m);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t at = out.find("H3 attention trace ");
    ASSERT_NE(at, std::string::npos) << out;
    // The prefix is 19 characters long; the JSON runs from there to the end of the line.
    const auto report = nlohmann::json::parse(out.substr(at + 19, out.find('\n', at) - at - 19));
    const auto& records = report["records"];
    const int64_t blocks = static_cast<int64_t>(m.blocks.size()), nb = 10, p = 2, h = 2;
    // Each block writes two records, first its lists and then its attention, hence the indices 2b
    // and 2b + 1.
    ASSERT_EQ(static_cast<int64_t>(records.size()), 2 * blocks) << records.dump();
    for (int64_t b = 0; b < blocks; ++b) {
      const auto& lists = records[static_cast<size_t>(2 * b)];
      const auto& attn = records[static_cast<size_t>(2 * b + 1)];
      EXPECT_EQ(lists["kind"], "lists");
      EXPECT_EQ(lists["block"], b);
      EXPECT_EQ(lists["heads"], h);
      EXPECT_EQ(lists["blocks"], nb);
      EXPECT_EQ(lists["prefix"], p);
      // At keep 1.0 a list holds all 10 tiles, so the longest list equals the block count.
      EXPECT_EQ(lists["longest"], nb);
      EXPECT_EQ(lists["rebuilt"], false);
      EXPECT_EQ(attn["kind"], "attention");
      EXPECT_EQ(attn["block"], b);
      EXPECT_EQ(attn["rows"], clip.layout.seqLen);
      EXPECT_EQ(attn["maxK"], nb);
      EXPECT_EQ(attn["qbs"], 1);
      // Asked from the kernel rather than fixed here, so the test holds for either answer.
      EXPECT_EQ(attn["staged"], h3::H3VSAInt8::stageKV());
    }
    for (const char* stage : {"attn stats", "attn quant", "attn routing", "attn kernel"})
      EXPECT_NE(out.find(stage), std::string::npos) << stage << "\n" << out;
    // At keep 1.0 every list holds all NB tiles: N = blocks x H x NB^2.
    std::ostringstream work;
    // For three blocks that is 3 x 2 x 100 = 600 visits and 3 x 2 x 8 = 48 lists. The two prefix
    // blocks have no sparse list of their own, yet their visits are counted.
    work << "    Metal VSA work: " << blocks * h * nb * nb << " KV block visits, " << blocks * h * (nb - p)
         << " sparse lists, longest " << nb << "\n";
    EXPECT_NE(out.find(work.str()), std::string::npos) << out;

    // The parity commands' probe plan: one lists and one attention record.
    h3::H3AttentionTrace::begin(0.5f, 1056);
    const at::Tensor q = randomTensor({1056, 2, 128}, at::kBFloat16, 3);
    const auto plan = H3VSAPlan::fromSegments({{0, 32, false}, {32, 1056, true}}, 16, 16, 16, 1056);
    h3::H3VSAInt8::attention(q, q * 0.5, q + 1, plan, true, 0.1);
    // The report is also printed, so stdout is captured again to keep that line out of the test
    // output.
    testing::internal::CaptureStdout();
    auto probe = h3::H3AttentionTrace::report();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(probe);
    // Exactly two records, so nothing from the tower's forward is carried over into this trace.
    ASSERT_EQ((*probe)["records"].size(), 2u);
    EXPECT_EQ((*probe)["records"][0]["kind"], "lists");
    EXPECT_EQ((*probe)["records"][1]["kind"], "attention");
    EXPECT_EQ((*probe)["records"][1]["prefix"], 1);
  });
}
