/*
 * Compares the tower's forward with Reference, a plain calculation over the same weights, and
 * checks the stages around it. A forward turns sigma into time pairs through timeStage, runs the
 * blocks over one sequence of text, audio and video rows, and ends in the output heads; the image,
 * cache, rope and chunking tests pin single stages. Tests set public members of the tower, such as
 * runningSigmas, firstBlockCache and qkvElementLimit, before the call that reads them.
 * Cancellation and captured standard output are shared by the process, so a test that uses them
 * puts them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "H3/H3FusedOps.hpp"
#include "H3Reference.hpp"
#include "TinyTower.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/ShapeText.hpp"

using fixtures::randomTensor;
using fixtures::TinyH3Transformer;
using h3::H3Layout;
using h3::H3Transformer;
using h3test::Reference;
using h3test::TinyTower;

namespace {

// layout and silent differ in their last value, 3 audio steps against none, so the sequence has 19
// rows or 13. An audio tensor goes with the first and must be absent with the second.
struct ForwardInputs {
  at::Tensor video = randomTensor({1, 4, 2, 4, 4}, at::kFloat, 5);
  at::Tensor audio = randomTensor({1, 8, 2, 3}, at::kFloat, 6);
  at::Tensor text = randomTensor({5, 64}, at::kBFloat16, 7);
  std::vector<int> tags = {1, 1, 0, 1, 0};
  H3Layout layout{5, 2, 4, 4, 3};
  H3Layout silent{5, 2, 4, 4, 0};
  H3Transformer::Conditioning conditioning() const { return {text, tags, std::nullopt, std::nullopt}; }
};

// Divides the largest error by the largest expected magnitude, so the tolerance is relative; the
// 1e-6 keeps an all-zero expectation from dividing by zero. A size mismatch ends this helper, not
// the calling test.
void expectClose(const at::Tensor& got, const at::Tensor& want, double tolerance = 2e-2) {
  ASSERT_EQ(got.sizes(), want.sizes());
  double scale = want.abs().max().item<double>() + 1e-6;
  EXPECT_LE((got.to(at::kFloat) - want.to(at::kFloat)).abs().max().item<double>() / scale, tolerance);
}

}  // namespace

TEST(H3Forward, MatchesThePlainReferenceWithAndWithoutAudio) {
  TinyTower tower;
  ForwardInputs in;
  // The reference reads the tower's layers, so a difference points to the forward's own steps and
  // not to the weights.
  Reference ref{*tower};
  auto [v, a] = tower->forward(in.video, in.audio, 0.6f, in.conditioning(), in.layout, 1.0f, 3.0f, false);
  auto [rv, ra] = ref.forward(in.video, in.audio, 0.6f, in.text, in.tags, in.layout, 1.0f, 3.0f, 3);
  EXPECT_EQ(v.sizes(), in.video.sizes());
  EXPECT_EQ(a.sizes(), in.audio.sizes());
  expectClose(v, rv);
  expectClose(a, *ra);
  auto [v2, a2] = tower->forward(in.video, in.audio, 0.6f, in.conditioning(), in.layout, 1.0f, 3.0f, false);
  EXPECT_TRUE(at::equal(v, v2));
  EXPECT_TRUE(at::equal(a, a2));

  std::vector<std::string> hooked;
  // The hook sees the final video rows and their time embedding: 2 frames of 2 x 2 patches give 8
  // rows of width 64. It is set after two forwards, so the one entry comes from the silent run.
  tower->onFinalHidden = [&](float sigma, const at::Tensor& rows, const at::Tensor& temb) {
    hooked.push_back(std::to_string(sigma) + " " + core::shapeText(rows) + " " + core::shapeText(temb));
  };
  auto [sv, sa] = tower->forwardStreams(in.video, std::nullopt, 0.3f, in.conditioning(), in.silent, 1, 1, false);
  EXPECT_FALSE(sa);
  expectClose(sv, ref.forward(in.video, std::nullopt, 0.3f, in.text, in.tags, in.silent, 1, 1, 3).first);
  EXPECT_EQ(hooked, std::vector<std::string>{"0.300000 [8, 64] [64]"});
  EXPECT_EQ(tower->forwardCalls, 3);
}

// Keyframe conditions and references take their own rows and their own near-clean time pairs,
// in the layout's order; a misplaced segment or a wrong pair moves every output.
TEST(H3Forward, KeyframesAndReferencesMatchThePlainReference) {
  TinyTower tower;
  ForwardInputs in;
  using Kind = H3Layout::Kind;
  const H3Layout layout(5, 2, 4, 4, 3, {H3Layout::ImageReference{2, 4}, H3Layout::AudioReference{2}},
                        {H3Layout::Keyframe{0, 1, 1}});
  // Row counts are summed from the layout so that the tensors below match it. A video-side row
  // holds one patch, 4 channels x 2 x 2 = 16 values, and an audio-side row holds 8 channels.
  int64_t videoSide = 0, audioSide = 0;
  for (const auto& segment : layout.segments) {
    if (segment.kind == Kind::cond || segment.kind == Kind::refImage) videoSide += segment.count();
    if (segment.kind == Kind::condAudio || segment.kind == Kind::refAudio) audioSide += segment.count();
  }
  ASSERT_GT(videoSide, 0);
  ASSERT_GT(audioSide, 0);
  ASSERT_TRUE(layout.segment(Kind::cond) && layout.segment(Kind::refImage) && layout.segment(Kind::condAudio) &&
              layout.segment(Kind::refAudio));
  const at::Tensor refVideo = randomTensor({videoSide, 16}, at::kFloat, 11);
  const at::Tensor refAudio = randomTensor({audioSide, 8}, at::kFloat, 12);
  const H3Transformer::Conditioning cond{in.text, in.tags, refVideo, refAudio};
  // Early (references at 0.999) and late (the video passes 0.999) in a render.
  for (float sigma : {0.6f, 0.0005f}) {
    // At sigma 0.6 the video's time is 0.4 and at 0.0005 it is 0.9995, one on either side of the
    // references' 0.999.
    auto [v, a] = tower->forward(in.video, in.audio, sigma, cond, layout, 1.0f, 3.0f, false);
    auto [rv, ra] = Reference{*tower}.forward(in.video, in.audio, sigma, in.text, in.tags, layout, 1.0f, 3.0f, 3,
                                              nullptr, refVideo, refAudio);
    expectClose(v, rv);
    expectClose(a, *ra);
  }
  // The references change the clip's answer.
  auto plain = tower->forward(in.video, in.audio, 0.6f, in.conditioning(), in.layout, 1.0f, 3.0f, false);
  auto referenced = tower->forward(in.video, in.audio, 0.6f, cond, layout, 1.0f, 3.0f, false);
  EXPECT_FALSE(at::allclose(plain.first, referenced.first, 1e-3, 1e-3));
}

TEST(H3Forward, TowersWithAndWithoutThePrefixComputeAlike) {
  TinyH3Transformer bare;
  bare.prefix = false;
  TinyTower with, without(bare);
  ForwardInputs in;
  auto a = with->forward(in.video, in.audio, 0.7f, in.conditioning(), in.layout, 1, 3, false);
  auto b = without->forward(in.video, in.audio, 0.7f, in.conditioning(), in.layout, 1, 3, false);
  EXPECT_TRUE(at::equal(a.first, b.first));
  EXPECT_TRUE(at::equal(a.second, b.second));
}

TEST(H3Forward, EveryTowerFormRunsAndInt8MatchesDense) {
  using Time = TinyH3Transformer::Time;
  ForwardInputs in;
  auto run = [&](const TinyH3Transformer& spec, core::Int8Storage storage = core::Int8Storage::resident) {
    TinyTower tower(spec, storage);
    tower->runningSigmas = std::vector<float>{1, 0.6f, 0.2f, 0};
    auto out = tower->forward(in.video, in.audio, 0.6f, in.conditioning(), in.layout, 1, 3, false);
    EXPECT_TRUE(at::isfinite(out.first).all().item<bool>());
    EXPECT_TRUE(at::isfinite(out.second).all().item<bool>());
    return out;
  };
  for (Time time : {Time::plain, Time::endpoint, Time::hyperflow}) {
    TinyH3Transformer spec;
    spec.time = time;
    spec.factoredAdaln = time == Time::endpoint;
    spec.separateQKV = time == Time::plain;
    run(spec);
  }
  TinyH3Transformer dense;
  // The dense tower takes the same group setting as the quantized one, which leaves int8 storage
  // as the difference between them; the wider 5e-2 allows for its rounding.
  dense.convrotGroup = 16;
  TinyH3Transformer quantised = dense;
  quantised.int8 = true;
  auto want = run(dense);
  auto got = run(quantised, core::Int8Storage::int8);
  expectClose(got.first, want.first, 5e-2);
  expectClose(got.second, want.second, 5e-2);
}

TEST(H3Forward, RefinedTextMatchesTheReference) {
  TinyTower tower;
  at::Tensor text = randomTensor({7, 24}, at::kFloat, 9);
  at::Tensor got = tower->refineText(text);
  EXPECT_EQ(got.scalar_type(), at::kBFloat16);
  expectClose(got, Reference{*tower}.refine(text));
  EXPECT_TRUE(at::equal(got, tower->refineText(text)));
}

TEST(H3Forward, ImageTowerBlendsTheHeadsOfTheStep) {
  TinyH3Transformer spec;
  spec.audio = false;
  // Three boundaries make two intervals, and the output layer stacks one 16-value head for each.
  spec.pddSigmas = std::vector<double>{1, 0.5, 0};
  TinyTower tower(spec);
  ForwardInputs in;
  tower->runningSigmas = std::vector<float>{1, 0.6f, 0.1f, 0};
  // At 0.6 the step lands at 0.1: nearest boundaries 0.5 (h = 1) and 0 (l = 2), span 1-2:
  // head 0 plus head 1 with the whole share.
  at::Tensor got = tower->forwardImage(in.video, 0.6f, in.conditioning(), in.silent);
  auto* dense = dynamic_cast<core::DenseLinear*>(tower->videoOut.get());
  ASSERT_TRUE(dense);
  at::Tensor w = dense->weight().reshape({2, 16, 64}), b = dense->bias()->reshape({2, 16});
  // Head 0 is the base and later heads add to it by their share of the step. The step covers
  // interval 1-2 whole, so head 1 counts fully.
  auto blended = std::make_shared<core::DenseLinear>(w[0] + w[1], b[0] + b[1], at::kFloat);
  Reference ref{*tower};
  core::LinearPtr original = tower->videoOut;
  // The reference does no blending, so it is given the finished blend as the tower's output layer.
  // This works because it reads the layer when it runs, not when it was built.
  tower->videoOut = blended;  // the reference's head
  at::Tensor want = ref.forward(in.video, std::nullopt, 0.6f, in.text, in.tags, in.silent, 1, 1, 3).first;
  tower->videoOut = original;
  expectClose(got, want);
  EXPECT_EQ(tower->imageHeads.count("1-2"), 1u);
  EXPECT_THROW(tower->forward(in.video, in.audio, 0.5f, in.conditioning(), in.layout, 1, 1, false), std::invalid_argument);

  TinyTower video;
  EXPECT_THROW(video->forwardImage(in.video, 0.5f, in.conditioning(), in.silent), std::invalid_argument);
}

TEST(H3Forward, ImageHeadSpansAndCache) {
  TinyH3Transformer spec;
  spec.audio = false;
  spec.pddSigmas = std::vector<double>{1, 0.8, 0.4, 0};
  TinyTower tower(spec);
  auto& m = *tower;
  // 48 outputs are three heads of 16, one for each interval of the four boundaries; without a
  // bias, imageHead has to supply zeros.
  m.videoOut = std::make_shared<core::DenseLinear>(randomTensor({48, 64}), std::nullopt, at::kFloat);
  // No running schedule is set yet, so there's no telling where the step from 0.5 lands.
  EXPECT_THROW(m.imageHead(0.5f), std::invalid_argument);
  m.runningSigmas = std::vector<float>{1, 0.8f, 0};
  auto w = dynamic_cast<core::DenseLinear*>(m.videoOut.get())->weight().reshape({3, 16, 64});
  auto first = m.imageHead(1.0f);  // 1 -> 0.8: span 0-1, head 0 alone, no bias
  ASSERT_TRUE(first);
  EXPECT_TRUE(at::equal(first->first, w[0]));
  EXPECT_TRUE(at::equal(first->second, at::zeros({16})));
  EXPECT_EQ(m.imageHeads.count("0-1"), 1u);
  auto again = m.imageHead(1.0f);
  EXPECT_TRUE(again->first.is_same(first->first));
  // 0.8 -> 0: span 1-3, head 0 + 0.5 head 1 + 0.5 head 2 (each interval 0.4 of 0.8).
  auto second = m.imageHead(0.8f);
  EXPECT_TRUE(at::allclose(second->first, w[0] + 0.5 * w[1] + 0.5 * w[2]));
  // The last running sigma lands on itself; nearest boundary K gives start K - 1.
  auto last = m.imageHead(0.0f);
  EXPECT_TRUE(last);
  EXPECT_EQ(m.imageHeads.count("2-3"), 1u);
}

TEST(H3Forward, HeldAudioRescalesAroundTheForward) {
  TinyTower tower;
  ForwardInputs in;
  auto plain = tower->forward(in.video, in.audio, 0.5f, in.conditioning(), in.layout, 1, 3, false);
  // With 1.0 as the fourth argument the call equals the plain forward; with 0.0 the audio is
  // rescaled on the way in and out.
  auto same = (*tower)(in.video, in.audio, 0.5f, 1.0f, in.conditioning(), in.layout, 1, 3, false);
  EXPECT_TRUE(at::equal(plain.second, same.second));
  // The audio shift of 3 turns 0.5 into 3 x 0.5 / (1 + 2 x 0.5) = 0.75.
  const float h = h3::H3Schedule::timeShift(0.5f, 1, 3);
  EXPECT_FLOAT_EQ(h, 0.75f);
  // Input is scaled by 0.75 / 0.5 = 1.5, and the result is that scaled input plus 1 - 0.75 = 0.25
  // of the inner output. The video is not rescaled, hence the exact check on it.
  at::Tensor a = in.audio * (h / 0.5f);
  auto inner = tower->forward(in.video, a, 0.5f, in.conditioning(), in.layout, 1, 3, false);
  auto zero = (*tower)(in.video, in.audio, 0.5f, 0.0f, in.conditioning(), in.layout, 1, 3, false);
  EXPECT_TRUE(at::allclose(zero.second, a + (1 - h) * inner.second));
  EXPECT_TRUE(at::equal(zero.first, inner.first));
}

TEST(H3Forward, CancelBeforeTheFirstBlockRunsTheFinalLayerOnTheEmbedding) {
  TinyTower tower;
  ForwardInputs in;
  // The flag is static, so it's reset straight after the call or later forwards would stop early
  // as well. The reference runs 0 blocks to match, and with no block rounding the tolerance can be
  // 1e-5.
  core::Cancellation::cancel();
  auto [v, a] = tower->forward(in.video, in.audio, 0.4f, in.conditioning(), in.layout, 1, 3, false);
  core::Cancellation::reset();
  auto [rv, ra] = Reference{*tower}.forward(in.video, in.audio, 0.4f, in.text, in.tags, in.layout, 1, 3, 0);
  expectClose(v, rv, 1e-5);
  expectClose(a, *ra, 1e-5);
}

TEST(H3Forward, FirstBlockCacheComputesAtTheThreshold) {
  TinyTower tower;
  ForwardInputs in;
  auto& m = *tower;
  // Returns the video output with the line the cache prints, since that line shows the decision
  // taken.
  auto run = [&](float sigma, H3Transformer::Trace* trace = nullptr) {
    testing::internal::CaptureStdout();
    auto out = m.forward(in.video, in.audio, sigma, in.conditioning(), in.layout, 1, 3, false, trace);
    return std::make_pair(out.first, testing::internal::GetCapturedStdout());
  };
  m.firstBlockCache = 1e-30f;
  auto [first, line] = run(0.5f);
  EXPECT_EQ(line, "  first block cache: no previous forward -> compute\n");
  // Copied because a computed forward overwrites the cache; the later runs start again from this
  // state.
  auto cacheA = *m.fbcCache;
  H3Transformer::Trace trace({0});
  run(0.45f, &trace);
  at::Tensor now = trace.blockOuts.at(0).to(at::kFloat), before = cacheA.first.to(at::kFloat);
  // The same measure the forward takes: the mean absolute change of block 0's output over the mean
  // absolute value of the cached one.
  float rel = ((now - before).abs().mean() / before.abs().mean()).item<float>();
  ASSERT_GT(rel, 0);
  char text[96];
  std::snprintf(text, sizeof text, "  first block cache: change %.4f -> ", double(rel));

  m.fbcCache = cacheA;
  // A change equal to the threshold computes and the next float up reuses, so the comparison is
  // strictly less than.
  m.firstBlockCache = rel;
  auto [computed, equalLine] = run(0.45f);
  EXPECT_EQ(equalLine, std::string(text) + "compute\n");
  m.fbcCache = cacheA;
  m.firstBlockCache = std::nextafter(rel, 1.0f);
  auto [reused, reuseLine] = run(0.45f);
  EXPECT_EQ(reuseLine, std::string(text) + "reuse blocks 1-49\n");
  EXPECT_FALSE(at::equal(reused, computed));
  EXPECT_TRUE(at::equal(m.fbcCache->first, cacheA.first));  // a reuse keeps the cache
}

TEST(H3Forward, ChunkedProjectionEqualsOnePiece) {
  TinyTower tower;
  auto& m = *tower;
  H3Transformer::Config published;
  // The default sizes are swapped in just to read chunkRows and swapped out again, because the
  // tower's weights have the tiny sizes.
  std::swap(m.config, published);
  EXPECT_EQ(m.chunkRows(), 99328);
  std::swap(m.config, published);
  at::Tensor rows = randomTensor({1100, 64}, at::kBFloat16, 4);
  auto rope = std::make_pair(randomTensor({1100, 48}, at::kBFloat16, 5), randomTensor({1100, 48}, at::kBFloat16, 6));
  at::Tensor whole = m.attention(m.blocks[0].attn, rows, rope);
  // The limit is 384 elements times 1024 rows, so the 1100 rows split into 1024 and 76.
  m.qkvElementLimit = 384 * 1024;
  ASSERT_EQ(m.chunkRows(), 1024);
  at::Tensor chunked = m.attention(m.blocks[0].attn, rows, rope);
  // bfloat16 products run through the float32 GEMM, whose blocking may follow the row count: a
  // chunk may round a q, k or v value the other way, which attention carries on at that scale.
  const at::Tensor w = whole.to(at::kFloat), c = chunked.to(at::kFloat);
  EXPECT_LE((w - c).abs().max().item<float>(), std::ldexp(1.0f, -6) * w.abs().max().item<float>());
  // 1000 elements is less than 1024 rows would take at one element each; attention refuses it.
  m.qkvElementLimit = 1000;
  EXPECT_THROW(m.attention(m.blocks[0].attn, rows, rope), std::invalid_argument);
}

TEST(H3Forward, CallerErrorsAreRefused) {
  TinyTower tower;
  ForwardInputs in;
  auto& m = *tower;
  auto cond = in.conditioning();
  EXPECT_THROW(m.forward(at::zeros({2, 4, 2, 4, 4}), in.audio, 0.5f, cond, in.layout, 1, 1, false), std::invalid_argument);
  EXPECT_THROW(m.forward(at::zeros({1, 4, 2, 4, 5}), in.audio, 0.5f, cond, in.layout, 1, 1, false), std::invalid_argument);
  auto shortTags = cond;
  shortTags.textTags.pop_back();
  EXPECT_THROW(m.forward(in.video, in.audio, 0.5f, shortTags, in.layout, 1, 1, false), std::invalid_argument);
  EXPECT_THROW(m.forward(in.video, in.audio, 0.5f, cond, in.silent, 1, 1, false), std::invalid_argument);
  EXPECT_THROW(m.forward(in.video, in.audio, 0.5f, cond, H3Layout(5, 2, 4, 6, 3), 1, 1, false), std::invalid_argument);
  auto badTag = cond;
  badTag.textTags[0] = 3;
  EXPECT_THROW(m.forward(in.video, in.audio, 0.5f, badTag, in.layout, 1, 1, false), std::invalid_argument);
  // 2 is a row of the modulation table too, the audio one: still not a text row's tag.
  badTag.textTags[0] = 2;
  try {
    m.forward(in.video, in.audio, 0.5f, badTag, in.layout, 1, 1, false);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "H3 forward: text tag 2 at text row 0, expected 0 (image) or 1 (text)");
  }

  m.setTimeRoute(h3::H3VSARoute({0, 0, 0, 0, 0}, {}));
  m.timeRouteForwards = 0;  // a route with no forwards left never applies
  EXPECT_NO_THROW(m.forward(in.video, in.audio, 0.5f, cond, in.layout, 1, 1, false));
  EXPECT_FALSE(m.activeRoute);
}

TEST(H3TimeStage, PairsOfTheStreamsAndSegments) {
  TinyTower tower;
  auto& m = *tower;
  H3Layout layout(2, 1, 4, 4, 2, {H3Layout::ImageReference{2, 2}}, {{0, 0, 1}});
  // Sigma 0 would put the video at time 1; it stops 1e-6 short of it.
  auto st = m.timeStage(0.0f, 1, 1, false, layout);
  EXPECT_EQ(st.video.t, 1 - 1e-6f);
  EXPECT_FLOAT_EQ(st.video.t, 0.999999f);
  st = m.timeStage(0.5f, 1, 3, false, layout);
  EXPECT_FLOAT_EQ(st.sigmaAudio, 0.75f);
  EXPECT_FLOAT_EQ(st.audio.t, 0.25f);
  // Pairs: audio (0.25), video (0.5), reference c = 0.999 and the conditioning audio's (1, 1).
  ASSERT_EQ(st.pairs.size(), 4u);
  EXPECT_EQ(st.pairs[2], (H3Transformer::TimePair{0.999f, 0.999f}));
  EXPECT_EQ(st.pairs[3], (H3Transformer::TimePair{1, 1}));
  EXPECT_EQ(st.temb.size(0), 4);
  auto held = m.timeStage(0.5f, 1, 3, true, H3Layout(2, 1, 4, 4, 2));
  EXPECT_EQ(held.pairs.back(), (H3Transformer::TimePair{1, 1}));
  // Segment 1 is the audio, after the text; held audio takes the (1, 1) pair instead of the
  // video's or a shifted time.
  EXPECT_EQ(held.segmentPair[1], held.pairs.size() - 1);
  auto late = m.timeStage(0.0005f, 1, 1, false, layout);
  EXPECT_EQ(late.pairs[late.segmentPair[2]].t, late.video.t);  // reference at tV once tV > 0.999
}

TEST(H3TimeStage, CurveTableEndsAndClipping) {
  TinyTower tower;
  auto& m = *tower;
  const at::Tensor& table = *m.adalnTable;
  using P = H3Transformer::TimePair;
  // The table has 9 rows over times 0 to 1, a step of 0.125, so 0.0625 falls halfway between rows
  // 0 and 1. Times outside the range are clipped to its ends: -0.5 reads as 0 and 1.5 as 1.
  at::Tensor rows = m.embedTimes({P{0, 0}, P{1, 1}, P{-0.5f, 0}, P{1.5f, 0}, P{0.0625f, 0}}, P{}, P{}, 0);
  EXPECT_TRUE(at::equal(rows[0], table[0]));
  // t = 1 interpolates from row N - 2 with fraction 1: the last row up to rounding.
  EXPECT_TRUE(at::allclose(rows[1], table[8], 0, 1e-6));
  EXPECT_TRUE(at::equal(rows[2], table[0]));
  EXPECT_TRUE(at::equal(rows[3], rows[1]));
  EXPECT_TRUE(at::allclose(rows[4], (table[0] + table[1]) / 2));
}

TEST(H3TimeStage, TwoTimeTowersLandOnTheNextRunningSigma) {
  TinyH3Transformer spec;
  spec.time = TinyH3Transformer::Time::hyperflow;
  TinyTower tower(spec);
  auto& m = *tower;
  m.runningSigmas = std::vector<float>{1, 0.75f, 0.5f, 0};
  auto st = m.timeStage(0.75f, 1, 1, false, H3Layout(2, 1, 4, 4, 2));
  // The step from sigma 0.75 lands at 0.5, and r is 1 - 0.5.
  EXPECT_FLOAT_EQ(st.video.r, 0.5f);
  EXPECT_EQ(st.video.t, st.audio.t);
  EXPECT_EQ(st.temb.scalar_type(), at::kBFloat16);
  // Equal times and landing points: one pair.
  EXPECT_EQ(st.pairs.size(), 1u);
  // Pairs of sigma and expected landing. 0.74 snaps to 0.75 and lands at 0.5; 0 has no successor
  // and stays; 0.625 lies midway between 0.75 and 0.5 and takes the earlier entry, so it also
  // lands at 0.5.
  const float endpoints[][2] = {{0.74f, 0.5f}, {0.0f, 0.0f}, {0.625f, 0.5f}, {1.0f, 0.75f}};
  for (auto [t, r] : endpoints) EXPECT_EQ(H3Transformer::endpoint(t, std::vector<float>{1, 0.75f, 0.5f, 0}), r) << t;
  // A missing and an empty schedule both return the input, and the notice appears once for the two
  // calls.
  testing::internal::CaptureStdout();
  EXPECT_EQ(H3Transformer::endpoint(0.3f, std::nullopt), 0.3f);
  EXPECT_EQ(H3Transformer::endpoint(0.3f, std::vector<float>{}), 0.3f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  hyperflow: no running schedule; using r = t\n");
}

TEST(H3TimeStage, IntervalTowerSeparatesAudioThatSharesTheVideoTime) {
  TinyH3Transformer spec;
  spec.time = TinyH3Transformer::Time::hyperflow;
  TinyTower tower(spec);
  auto& m = *tower;
  m.runningSigmas = std::vector<float>{1, 0.75f, 0};
  // At sigma 1 both streams sit at t = 0, but they land at 0.25 (video) and 0.1 (audio).
  auto st = m.timeStage(1.0f, 1, 3, false, H3Layout(2, 1, 4, 4, 2));
  ASSERT_EQ(st.video.t, st.audio.t);
  EXPECT_FLOAT_EQ(st.video.r, 0.25f);
  // The landing sigma 0.75 is shifted by 3: 2.25 / 2.5 = 0.9, so r is 0.1.
  EXPECT_NEAR(st.audio.r, 0.1f, 1e-6);
  ASSERT_EQ(st.pairs.size(), 2u);
  auto embed = [&](float t, float r) {
    at::Tensor tt = at::full({1}, t), rr = at::full({1}, r);
    // The comparison is exact, so the casts must follow the tower's order: round the sum to
    // bfloat16, apply x * sigmoid(x) in float32, round again.
    at::Tensor e = ((*m.timeEmbedder)(tt) + (*m.intervalEmbedder)(rr - tt)).to(at::kBFloat16).to(at::kFloat);
    return (e * at::sigmoid(e)).to(at::kBFloat16)[0];
  };
  const size_t audio = st.pairs[0] == st.audio ? 0 : 1;
  // The audio time is embedded about 1e-6 past 0, as 1 - (1 - 1e-6), though st.audio.t equals the
  // video's.
  EXPECT_TRUE(at::equal(st.temb[int64_t(audio)], embed(1 - (st.sigmaAudio - 1e-6f), st.audio.r)));
  EXPECT_TRUE(at::equal(st.temb[int64_t(1 - audio)], embed(st.video.t, st.video.r)));
}

TEST(H3FusedOps, RotaryTablesAndPassThroughChannels) {
  TinyTower tower;
  auto& m = *tower;
  H3Layout layout(3, 5, 4, 4, 2);
  auto [c, s] = m.ropeTable(layout);
  ASSERT_EQ(c.sizes(), (at::IntArrayRef{layout.seqLen, 48}));
  EXPECT_EQ(c.scalar_type(), at::kBFloat16);
  m.ropeSlowTimeScale = 1.0f;
  auto [c1, s1] = m.ropeTable(layout);
  EXPECT_TRUE(at::equal(c, c1));
  EXPECT_TRUE(at::equal(s, s1));
  m.ropeSlowTimeScale = 0.5f;
  auto [c2, s2] = m.ropeTable(layout);
  // A frequency counts as slow when its period, 2 pi over the frequency, is more than 15 x 40 =
  // 600 positions; the time columns of the others must not move with the scale.
  at::Tensor slow = (6.283185f / m.invFreq) / 40 > 15;
  ASSERT_GT(slow.sum().item<int64_t>(), 0);
  // Row and column angles and the fast time frequencies stay.
  EXPECT_TRUE(at::equal(c2.slice(1, 16), c.slice(1, 16)));
  at::Tensor fast = (~slow).nonzero().reshape({-1});
  EXPECT_TRUE(at::equal(c2.slice(1, 0, 16).index_select(1, fast), c.slice(1, 0, 16).index_select(1, fast)));
  EXPECT_FALSE(at::equal(c2.slice(1, 0, 16), c.slice(1, 0, 16)));

  at::Tensor q = randomTensor({layout.seqLen, 2, 128}, at::kBFloat16, 1);
  auto [rq, rk] = h3::compiledRope(q, q, c, s);
  EXPECT_TRUE(at::equal(rq.slice(2, 96), q.slice(2, 96)));
  at::Tensor cc = c.unsqueeze(1), ss = s.unsqueeze(1);
  // Channel i rotates with channel i + 48, and channels 96 to 127 pass through unchanged.
  at::Tensor want = at::cat({q.slice(2, 0, 48) * cc - q.slice(2, 48, 96) * ss, q.slice(2, 48, 96) * cc + q.slice(2, 0, 48) * ss}, -1);
  EXPECT_TRUE(at::equal(rq.slice(2, 0, 96), want));
}

