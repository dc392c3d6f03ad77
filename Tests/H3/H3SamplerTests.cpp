/*
 * Checks the sampling loops against a fake denoiser built from the clean latents, so a correct
 * loop lands on those latents whatever noise it starts from. The fake records its calls, and the
 * tests read from that record which video and audio reached the model at each step. Whole-clip
 * sampling and refining come first, then the audio rescaling, the window arithmetic on plain
 * numbers, and the windowed loops that blend several estimates per step. The last test swaps the
 * fake for a tiny tower and compares whole-clip and windowed runs bit for bit.
 */
#include <gtest/gtest.h>

#include "FakeDenoiser.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Sampler.hpp"
#include "H3/H3Sigmas.hpp"
#include "TinyTower.hpp"

using fixtures::randomTensor;
using h3::H3Layout;
using h3::H3Sampler;
using h3test::FakeDenoiser;

namespace {

// Clean latents x0 and y0 with noises nv and na, each drawn from its own seed. The layout has to
// agree with the tensors: 5 text rows as in cond, 3 video frames of 2 x 2, and 5 audio frames.
struct Clip {
  at::Tensor x0 = randomTensor({1, 4, 3, 2, 2}, at::kFloat, 1);
  at::Tensor y0 = randomTensor({1, 8, 2, 5}, at::kFloat, 2);
  at::Tensor nv = randomTensor({1, 4, 3, 2, 2}, at::kFloat, 3);
  at::Tensor na = randomTensor({1, 8, 2, 5}, at::kFloat, 4);
  H3Layout layout{5, 3, 2, 2, 5};
  h3::H3Transformer::Conditioning cond{at::zeros({5, 64}), {1, 1, 1, 1, 1}, std::nullopt, std::nullopt};
};

double maxDiff(const at::Tensor& a, const at::Tensor& b) { return (a - b).abs().max().item<double>(); }

// Bit-exact comparison. Sizes and dtype are checked first, so at::equal is reached only by tensors
// of the same form.
bool sameArray(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() && a.scalar_type() == b.scalar_type() && at::equal(a, b);
}

}  // namespace

TEST(H3Sampler, EulerAndLCMLandOnTheCleanLatent) {
  Clip c;
  FakeDenoiser fake(c.x0, c.y0);
  const std::vector<float> sigmas{1.0f, 0.75f, 0.4f, 0.0f};
  H3Sampler sampler(1, 1);
  auto [v, a] = sampler.sample(fake, c.nv, c.na, sigmas, c.cond, c.layout);
  // Four sigmas span three steps, with one model call each; the closing 0 is only a target.
  EXPECT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.running, sigmas);
  EXPECT_LT(maxDiff(v, c.x0), 1e-5);
  EXPECT_LT(maxDiff(a, c.y0), 1e-5);
  // Equal shifts: the audio reaches the model as it is and comes back unscaled.
  EXPECT_TRUE(sameArray(*fake.calls[0].audio, c.na));

  FakeDenoiser lcm(c.x0, c.y0);
  std::vector<int> drawn;
  // Noise of all ones makes the renoised state predictable, and drawn records the steps that asked
  // for noise.
  const auto noise = [&](int i) {
    drawn.push_back(i);
    return H3Sampler::Pair{at::ones_like(c.nv), at::ones_like(c.na)};
  };
  auto [lv, la] = sampler.sample(lcm, c.nv, c.na, sigmas, c.cond, c.layout, noise);
  // The last step goes to sigma 0, where noise would have no weight, so three steps draw only
  // twice.
  EXPECT_EQ(drawn, (std::vector<int>{0, 1}));
  // Every state is σn·noise + (1 − σn)·x0; the last one is the denoised estimate.
  EXPECT_LT(maxDiff(lcm.calls[1].video, 0.75f * at::ones_like(c.nv) + 0.25f * c.x0), 1e-5);
  EXPECT_LT(maxDiff(lv, c.x0), 1e-5);
  EXPECT_LT(maxDiff(la, c.y0), 1e-5);
}

TEST(H3Sampler, TeacherOneValueListsAndTheScaledStart) {
  Clip c;
  H3Sampler sampler(3, 1);
  FakeDenoiser fake(c.x0, c.y0);
  // One sigma means no step: the loop returns its scaled start, and the model is not called.
  auto [v, a] = sampler.sample(fake, c.nv, c.na, {0.8f}, c.cond, c.layout);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(sameArray(v, c.nv * 0.8f));
  // The audio state is kept at r times its own scale, here r = 3 / 1, and divided by r on return.
  // The comparison is exact, so the expected value multiplies first and divides second.
  EXPECT_TRUE(sameArray(a, (c.na * 0.8f) / 3.0f));
  // refine starts from the given latent mixed with noise at the first sigma, here 0.3 noise and
  // 0.7 latent, and returns the video alone.
  EXPECT_TRUE(sameArray(sampler.refine(fake, c.x0, c.y0, c.nv, {0.3f}, c.cond, c.layout),
                        0.3f * c.nv + (1 - 0.3f) * c.x0));
  // A first sigma of 1 leaves the noise unscaled.
  EXPECT_TRUE(sameArray(sampler.sample(fake, c.nv, c.na, {1.0f}, c.cond, c.layout).first, c.nv));
  EXPECT_THROW(sampler.sample(fake, c.nv, c.na, {}, c.cond, c.layout), std::invalid_argument);
  EXPECT_THROW(sampler.refine(fake, c.x0, c.y0, c.nv, {}, c.cond, c.layout), std::invalid_argument);

  const at::Tensor tv = at::full_like(c.nv, 2), ta = at::full_like(c.na, -1);
  std::vector<float> seenSigma;
  // A returned pair replaces the state before that step; nullopt leaves the state as the loop made
  // it.
  const auto teacher = [&](int i) -> std::optional<H3Sampler::Pair> {
    if (i == 1) return H3Sampler::Pair{tv, ta};
    return std::nullopt;
  };
  // The callback must see the state after the teacher's replacement, hence the exact comparison at
  // step 1.
  const auto onModel = [&](int i, float s, const at::Tensor& xv, const at::Tensor& xa, const at::Tensor&,
                           const at::Tensor&) {
    seenSigma.push_back(s);
    if (i == 1) {
      EXPECT_TRUE(sameArray(xv, tv));
      EXPECT_TRUE(sameArray(xa, ta));
    }
  };
  FakeDenoiser taught(c.x0, c.y0);
  sampler.sample(taught, c.nv, c.na, {1.0f, 0.6f, 0.2f, 0.0f}, c.cond, c.layout, {}, teacher, onModel);
  // The callback runs once per model call, so the closing 0 does not appear.
  EXPECT_EQ(seenSigma, (std::vector<float>{1.0f, 0.6f, 0.2f}));
  EXPECT_TRUE(sameArray(taught.calls[1].video, tv));
}

TEST(H3Sampler, AudioShiftMapsTheAudioToItsOwnNoiseLevel) {
  Clip c;
  H3Sampler sampler(3, 1);
  FakeDenoiser fake(c.x0, c.y0);
  const at::Tensor u = randomTensor({1, 8, 2, 5}, at::kFloat, 9);
  // A fixed audio output, independent of the input, lets the returned velocity be worked out by
  // hand.
  fake.fixedAudio = u;
  // Model time 0.5: raw 0.25, σa 0.25, k 0.5, r 3.
  auto [v, a] = sampler.modelCall(fake, c.nv, c.na, 0.5f, c.cond, c.layout, false);
  // Undoing shift 3 at 0.5 gives 0.5 / (3 - 2 x 0.5) = 0.25, and audio shift 1 keeps it. The model
  // input is the state times k = 0.25 / 0.5.
  EXPECT_LT(maxDiff(*fake.calls[0].audio, c.na * 0.5f), 1e-7);
  // The velocity is converted back to the sampler's scale: (1 - r) x k = -2 x 0.5 = -1 on the
  // state, and 1 + (r - 1) x 0.25 = 1.5 on the model's output.
  EXPECT_LT(maxDiff(a, -c.na + 1.5f * u), 1e-6);
  // At or below 1e-6 the mapping uses 1e-6, so k stays finite.
  sampler.modelCall(fake, c.nv, c.na, 0.0f, c.cond, c.layout, false);
  EXPECT_TRUE(at::isfinite(*fake.calls[1].audio).all().item<bool>());

  // refine: the transformer receives the held audio itself, flagged as held.
  FakeDenoiser held(c.x0, c.y0);
  sampler.refine(held, c.x0, c.y0, c.nv, {0.7f, 0.3f, 0.0f}, c.cond, c.layout);
  ASSERT_EQ(held.calls.size(), 2u);
  for (const auto& call : held.calls) {
    EXPECT_TRUE(call.held);
    EXPECT_LT(maxDiff(*call.audio, c.y0), 1e-6);
  }
}

TEST(H3Sampler, WindowCutsWeightsAndSpans) {
  using Span = H3Sampler::Span;
  // The windows cover frames 0 to 21 and 16 to 37, so the overlap 16 to 21 has its middle at 18.5.
  auto cuts = H3Sampler::windowCuts({{0, 21}, {16, 21}}, 2, {});
  EXPECT_EQ(cuts.video, std::vector<double>{20});
  ASSERT_EQ(cuts.audio.size(), 1u);
  // The expected audio cut is the video cut times 17/3: 20 gives 113.33, and 18 below gives 102.
  EXPECT_NEAR(cuts.audio[0], 113.333333333, 1e-9);
  // With candidate positions given, the one nearest the overlap's middle wins: 18 is 0.5 away,
  // 19.5 is 1 away.
  cuts = H3Sampler::windowCuts({{0, 21}, {16, 21}}, 2, {18, 19.5});
  EXPECT_EQ(cuts.video, std::vector<double>{18});
  EXPECT_NEAR(cuts.audio[0], 102, 1e-9);
  // 18 and 19 are equally far from 18.5; the tie goes to the lower one.
  EXPECT_EQ(H3Sampler::windowCuts({{0, 21}, {16, 21}}, 2, {18, 19}).video, std::vector<double>{18});
  EXPECT_EQ(H3Sampler::windowCuts({{0, 21}, {16, 21}, {32, 21}}, 2, {}).video, (std::vector<double>{20, 35}));
  // A single window has no neighbour and so no cut, while an empty window list is an error.
  EXPECT_TRUE(H3Sampler::windowCuts({{0, 21}}, 2, {}).video.empty());
  EXPECT_THROW(H3Sampler::windowCuts({}, 2, {}), std::invalid_argument);

  const std::vector<Span> two{{0, 4}, {2, 4}};
  using W = std::vector<std::vector<float>>;
  // Frames 2 and 3 are shared. Without cuts the ramp spans the overlap and is read at frame
  // centres, giving the second window 0.5 / 2 = 0.25 and 1.5 / 2 = 0.75; each frame's weights add
  // up to 1.
  EXPECT_EQ(H3Sampler::blendWeights(two, 6, std::nullopt, 0), (W{{1, 1, .75f, .25f}, {.25f, .75f, 1, 1}}));
  // A ramp of width 2 around cut 3 runs from 2 to 4, the same span as the overlap, so the weights
  // match.
  EXPECT_EQ(H3Sampler::blendWeights(two, 6, std::vector<double>{3}, 2), (W{{1, 1, .75f, .25f}, {.25f, .75f, 1, 1}}));
  // Width 0 is a hard cut: centre 2.5 lies before 3 and belongs to the first window, 3.5 to the
  // second.
  EXPECT_EQ(H3Sampler::blendWeights(two, 6, std::vector<double>{3}, 0), (W{{1, 1, 1, 0}, {0, 1, 1, 1}}));
  // A hard cut on a frame centre weighs both windows 0 there: they share the frame.
  EXPECT_EQ(H3Sampler::blendWeights(two, 6, std::vector<double>{2.5}, 0), (W{{1, 1, .5f, 0}, {.5f, 1, 1, 1}}));

  // A second start at 16 would end at 37, past the clip's 30 frames, so it is pulled back to 30 -
  // 21 = 9. Likewise 32 becomes 29 for 50 frames below.
  EXPECT_EQ(H3Sampler::refineWindowSpans(30, 21, 16), (std::vector<int64_t>{0, 9}));
  EXPECT_EQ(H3Sampler::refineWindowSpans(21, 21, 16), (std::vector<int64_t>{0}));
  EXPECT_EQ(H3Sampler::refineWindowSpans(12, 21, 16), (std::vector<int64_t>{0}));
  EXPECT_EQ(H3Sampler::refineWindowSpans(50, 21, 16), (std::vector<int64_t>{0, 16, 29}));
  // A stride of 0 would never advance, so it is refused.
  EXPECT_THROW(H3Sampler::refineWindowSpans(50, 21, 0), std::invalid_argument);
}

TEST(H3Sampler, WindowsBlendTheirEstimatesAndReportOverlaps) {
  // A clean latent constant in time, so every window's velocity is exact.
  const at::Tensor x0 = randomTensor({1, 4, 1, 2, 2}, at::kFloat, 1), y0 = randomTensor({1, 8, 2, 1}, at::kFloat, 2);
  const at::Tensor nv = randomTensor({1, 4, 6, 2, 2}, at::kFloat, 3), na = randomTensor({1, 8, 2, 10}, at::kFloat, 4);
  const h3::H3Transformer::Conditioning cond{at::zeros({5, 64}), {1, 1, 1, 1, 1}, std::nullopt, std::nullopt};
  // The second window takes video frames 2 to 5 and audio frames 3 to 9, plus one anchor frame of
  // each. Its layout counts the anchors, hence 5 and 8 rather than 4 and 7.
  std::vector<H3Sampler::SampleWindow> windows{{0, 4, 0, 7, 0, 0, H3Layout{5, 4, 2, 2, 7}, std::nullopt},
                                               {2, 4, 3, 7, 1, 1, H3Layout{5, 5, 2, 2, 8}, std::nullopt}};
  FakeDenoiser fake(x0, y0);
  std::vector<std::string> reports;
  const auto onWindow = [&](int step, int k, int n, std::optional<float> d) {
    reports.push_back(std::to_string(step) + ":" + std::to_string(k) + "/" + std::to_string(n) + (d ? " d" : ""));
  };
  H3Sampler sampler(1, 1);
  auto [v, a] = sampler.sampleWindowed(fake, nv, na, {0.9f, 0.5f, 0.0f}, cond, windows, {}, H3Sampler::Ramps{2, 2}, {},
                                       onWindow);
  // Windows run in order within each step, and only the second has an earlier neighbour to report
  // a difference against.
  EXPECT_EQ(reports, (std::vector<std::string>{"0:0/2", "0:1/2 d", "1:0/2", "1:1/2 d"}));
  // Unscaled start: the first call sees the noise itself.
  EXPECT_TRUE(at::equal(fake.calls[0].video, nv.slice(2, 0, 4)));
  // The anchor frame leads the second window.
  EXPECT_EQ(fake.calls[1].video.size(2), 5);
  EXPECT_TRUE(at::equal(fake.calls[1].video.slice(2, 0, 1), nv.slice(2, 0, 1)));
  EXPECT_EQ(fake.routes.size(), 4u);
  EXPECT_LT(maxDiff(v, x0.expand_as(nv)), 1e-5);
  EXPECT_LT(maxDiff(a, y0.expand_as(na)), 1e-5);
  // A list of one value returns the noises, the audio divided by r.
  H3Sampler shifted(3, 1);
  // Unlike sample, the windowed loop does not multiply the start by the first sigma, so 0.9 leaves
  // no trace in the result.
  auto [ov, oa] = shifted.sampleWindowed(fake, nv, na, {0.9f}, cond, windows);
  EXPECT_TRUE(at::equal(ov, nv));
  EXPECT_TRUE(at::equal(oa, na / 3.0f));

  // Refine windows carry no anchor counts, so both layouts hold just the window's own 4 video and
  // 7 audio frames.
  std::vector<H3Sampler::RefineWindow> refine{{0, 4, 0, 7, H3Layout{5, 4, 2, 2, 7}, std::nullopt},
                                              {2, 4, 3, 7, H3Layout{5, 4, 2, 2, 7}, std::nullopt}};
  FakeDenoiser held(x0, y0);
  const at::Tensor r = shifted.refineWindowed(held, x0.expand_as(nv), y0.expand_as(na), nv, {0.6f, 0.2f, 0.0f}, cond,
                                              refine, 2.0);
  EXPECT_LT(maxDiff(r, x0.expand_as(nv)), 1e-5);
  for (const auto& call : held.calls) EXPECT_LT(maxDiff(*call.audio, y0.expand_as(*call.audio)), 1e-6);
}

// Clean latents that differ in every frame: a window's frames, its anchor or its padding put one
// frame off would blend another frame's estimate in, and the clip would not land on them.
TEST(H3Sampler, WindowsPlaceEveryFrameOfALatentThatVariesInTime) {
  const at::Tensor x0 = randomTensor({1, 4, 6, 2, 2}, at::kFloat, 5), y0 = randomTensor({1, 8, 2, 10}, at::kFloat, 6);
  const at::Tensor nv = randomTensor({1, 4, 6, 2, 2}, at::kFloat, 3), na = randomTensor({1, 8, 2, 10}, at::kFloat, 4);
  const h3::H3Transformer::Conditioning cond{at::zeros({5, 64}), {1, 1, 1, 1, 1}, std::nullopt, std::nullopt};
  // Takes the list by value and appends to it, so a leading anchor frame can be passed in:
  // range({0}, 2, 4) gives 0, 2, 3, 4, 5.
  const auto range = [](std::vector<int64_t> frames, int64_t start, int64_t count) {
    for (int64_t f = start; f < start + count; ++f) frames.push_back(f);
    return frames;
  };
  // The second window leads with the clip's first frame as its anchor, video and audio.
  const std::vector<H3Sampler::SampleWindow> windows{{0, 4, 0, 7, 0, 0, H3Layout{5, 4, 2, 2, 7}, std::nullopt},
                                                     {2, 4, 3, 7, 1, 1, H3Layout{5, 5, 2, 2, 8}, std::nullopt}};
  // Runs once blending across the whole overlap and once with ramps around cuts; both must place
  // the frames alike.
  for (const std::optional<H3Sampler::Ramps> ramp : {std::optional<H3Sampler::Ramps>{}, std::optional(H3Sampler::Ramps{2, 2})}) {
    FakeDenoiser fake(x0, y0);
    // Tells the fake which clip frames each call holds. Two entries serve four calls because both
    // steps visit the windows in the same order.
    fake.framesPerCall = {{range({}, 0, 4), range({}, 0, 7)}, {range({0}, 2, 4), range({0}, 3, 7)}};
    auto [v, a] = H3Sampler(1, 1).sampleWindowed(fake, nv, na, {0.9f, 0.5f, 0.0f}, cond, windows, {}, ramp);
    EXPECT_LT(maxDiff(v, x0), 1e-5) << (ramp ? "cuts" : "no cuts");
    EXPECT_LT(maxDiff(a, y0), 1e-5) << (ramp ? "cuts" : "no cuts");
  }
  // The refine pass holds the audio and sees each window's slice of it.
  const std::vector<H3Sampler::RefineWindow> refine{{0, 4, 0, 7, H3Layout{5, 4, 2, 2, 7}, std::nullopt},
                                                    {2, 4, 3, 7, H3Layout{5, 4, 2, 2, 7}, std::nullopt}};
  FakeDenoiser held(x0, y0);
  held.framesPerCall = {{range({}, 0, 4), range({}, 0, 7)}, {range({}, 2, 4), range({}, 3, 7)}};
  H3Sampler shifted(3, 1);
  // The start is unrelated to x0, so landing on x0 shows that the result comes from the model's
  // estimates.
  const at::Tensor upscaled = randomTensor({1, 4, 6, 2, 2}, at::kFloat, 7);
  const at::Tensor r = shifted.refineWindowed(held, upscaled, y0, nv, {0.6f, 0.2f, 0.0f}, cond, refine, 2.0);
  EXPECT_LT(maxDiff(r, x0), 1e-5);
  ASSERT_EQ(held.calls.size(), 4u);
  // Call 1 is the second window of the first step, which owns audio frames 3 to 9.
  EXPECT_TRUE(at::allclose(*held.calls[1].audio, y0.slice(3, 3, 10), 1e-6, 1e-6));
}

TEST(H3Sampler, OneFullClipWindowEqualsSampleOnTheTinyTower) {
  h3test::TinyTower tower;
  const at::Tensor text = randomTensor({5, 64}, at::kBFloat16, 7);
  const h3::H3Transformer::Conditioning cond{text, {1, 1, 0, 1, 0}, std::nullopt, std::nullopt};
  const H3Layout layout{5, 2, 4, 4, 3};
  auto [nv, na] = h3::H3Noise::initial(42, {1, 4, 2, 4, 4}, {1, 8, 2, 3});
  // The schedule starts at 1, where sample's scaling of the noise changes nothing. That is what
  // allows bit equality with the windowed loop, which does not scale its start.
  const auto sigmas = h3::H3Sigmas::simple(3, 3);
  h3::H3TransformerModel model(*tower);
  H3Sampler sampler(3, 1);
  auto whole = sampler.sample(model, nv, na, sigmas, cond, layout);
  auto windowed = sampler.sampleWindowed(model, nv, na, sigmas, cond,
                                         {{0, 2, 0, 3, 0, 0, layout, std::nullopt}});
  EXPECT_TRUE(sameArray(whole.first, windowed.first));
  EXPECT_TRUE(sameArray(whole.second, windowed.second));
  EXPECT_EQ(tower->runningSigmas, sigmas);
  // Same seed, same latent bytes.
  auto [nv2, na2] = h3::H3Noise::initial(42, {1, 4, 2, 4, 4}, {1, 8, 2, 3});
  auto again = sampler.sample(model, nv2, na2, sigmas, cond, layout);
  EXPECT_TRUE(sameArray(again.first, whole.first));
  EXPECT_TRUE(sameArray(again.second, whole.second));
  // Guards against a loop that hands back its input, which would pass the equality checks above.
  EXPECT_FALSE(at::equal(whole.first, nv));
}
