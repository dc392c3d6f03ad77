// The PAN 2 sampler: the shifted schedule, guidance with unguided condition frames, the Euler
// steps the callback sees, and the cancel at a step's start.
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyPAN2.hpp"
#include "PAN2/PAN2Sampler.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace pan2 {
namespace {

// The expected values fit sigma = shift * t / (1 + (shift - 1) * t) with t = 1 - i / steps. For 50
// steps at shift 9, i = 25 gives t = 0.5 and 4.5 / 5 = 0.9. There is one more sigma than
// timesteps, because the closing 0 is where the last step lands.
TEST(PAN2Sampler, TheScheduleIsShiftedFlowMatching) {
  const auto s = PAN2Sampler::schedule(50, 9);
  ASSERT_EQ(s.sigmas.size(), 51u);
  ASSERT_EQ(s.timesteps.size(), 50u);
  EXPECT_EQ(s.sigmas[0], 1.0f);
  EXPECT_FLOAT_EQ(s.sigmas[1], 0.99773753f);
  EXPECT_EQ(s.sigmas[25], 0.9f);
  EXPECT_FLOAT_EQ(s.sigmas[49], 0.15517241f);
  EXPECT_EQ(s.sigmas[50], 0.0f);
  EXPECT_EQ(s.timesteps[0], 1000.0f);
  // With one step the grid holds just t = 1 and t = 0, which the shift leaves in place, so the
  // result is the same for each shift.
  for (float shift : {1.0f, 3.0f, 9.0f}) {
    const auto one = PAN2Sampler::schedule(1, shift);
    EXPECT_EQ(one.sigmas, (std::vector<float>{1, 0}));
    EXPECT_EQ(one.timesteps, (std::vector<float>{1000}));
  }
  const auto linear = PAN2Sampler::schedule(4, 1);
  EXPECT_EQ(linear.sigmas, (std::vector<float>{1, 0.75f, 0.5f, 0.25f, 0}));
  EXPECT_TRUE(PAN2Sampler::schedule(0, 9).timesteps.empty());
}

// The model is built once per suite and shared by the tests, which vary only the inputs.
struct PAN2SamplerModel : ::testing::Test {
  static fixtures::ScratchDir* dir;
  static PAN2Transformer* model;
  static void SetUpTestSuite() {
    dir = new fixtures::ScratchDir;
    fixtures::TinyPAN2DiT().write(*dir / "dit.safetensors");
    model = new PAN2Transformer(core::Checkpoint((*dir / "dit.safetensors").string()), {}, core::Int8Storage::int8);
  }
  static void TearDownTestSuite() {
    delete model;
    delete dir;
  }
  // Two latent frames of 48 channels, with a condition of 49: 48 latent channels and a mask. The
  // condition marks frame 0 whatever conditionFrames says, so that argument alone decides how the
  // sampler guides the frame.
  static PAN2Sampler::Inputs inputs(int64_t conditionFrames, float cfg) {
    PAN2Sampler::Inputs in;
    in.noise = at::randn({48, 2, 4, 4});
    in.condition = at::zeros({49, 2, 4, 4});
    in.condition.narrow(1, 0, 1).normal_();
    // Channel 48 is the mask. The fill has to follow normal_(), which also wrote noise into this
    // channel of frame 0.
    in.condition[48][0].fill_(1);
    in.conditionFrames = conditionFrames;
    in.positive = model->context(at::randn({5, 32}));
    in.negative = model->context(at::randn({4, 32}));
    in.cfg = cfg;
    in.steps = 2;
    in.shift = 3;
    return in;
  }
  struct Seen {
    std::vector<at::Tensor> x, v;
  };
  // Records what the callback receives at each step and checks that the index counts up from 0.
  // The clones keep the values even if a buffer is written to later.
  static at::Tensor run(const PAN2Sampler::Inputs& in, Seen& seen) {
    return PAN2Sampler::sample(*model, in, [&](int64_t i, const at::Tensor& x, const at::Tensor& v) {
      EXPECT_EQ(i, static_cast<int64_t>(seen.x.size()));
      seen.x.push_back(x.clone());
      seen.v.push_back(v.clone());
    });
  }
  // The unguided prediction for the step's latent, as the sampler rounds it.
  static at::Tensor prediction(const PAN2Sampler::Inputs& in, const at::Tensor& x, const at::Tensor& context, int64_t step) {
    const auto schedule = PAN2Sampler::schedule(in.steps, in.shift);
    // Both parts are rounded to bfloat16 before they are joined to 97 channels. The comparisons
    // are bit for bit, so the rounding here has to match the sampler's.
    const at::Tensor input = at::cat({x.to(at::kBFloat16), in.condition.to(at::kBFloat16)}, 0);
    return (*model)(input, schedule.timesteps[step], context).to(at::kBFloat16).to(at::kFloat);
  }
};
fixtures::ScratchDir* PAN2SamplerModel::dir = nullptr;
PAN2Transformer* PAN2SamplerModel::model = nullptr;

// Frame 0 is the conditioned one when frames is 1; frame 1 is guided in both cases.
TEST_F(PAN2SamplerModel, ConditionedFramesTakeThePositivePredictionAndTheRestIsGuided) {
  for (int64_t frames : {1, 0}) {
    const auto in = inputs(frames, 2.5f);
    Seen seen;
    run(in, seen);
    ASSERT_EQ(seen.v.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const at::Tensor pos = prediction(in, seen.x[i], in.positive, static_cast<int64_t>(i));
      const at::Tensor neg = prediction(in, seen.x[i], *in.negative, static_cast<int64_t>(i));
      // Guidance is neg + 2.5 * (pos - neg), rounded to bfloat16 after the difference, the product
      // and the sum. Leaving out one rounding could change the last bits and break the exact
      // match.
      const at::Tensor guided =
          (neg.to(at::kBFloat16) + (pos - neg).to(at::kBFloat16) * 2.5f).to(at::kBFloat16).to(at::kFloat);
      // This also demands a difference when frames is 0, so a sampler that skipped guidance there
      // would fail.
      EXPECT_EQ(at::equal(seen.v[i].narrow(1, 0, 1), pos.narrow(1, 0, 1)), frames == 1) << frames;
      if (frames == 0) {
        EXPECT_TRUE(at::equal(seen.v[i].narrow(1, 0, 1), guided.narrow(1, 0, 1)));
      }
      EXPECT_TRUE(at::equal(seen.v[i].narrow(1, 1, 1), guided.narrow(1, 1, 1)));
    }
  }
}

// At cfg 1 the velocity has to equal the positive prediction although a negative context is set.
TEST_F(PAN2SamplerModel, EachStepIsAnEulerStepAndNoGuidanceIgnoresTheNegative) {
  const auto in = inputs(1, 1.0f);
  Seen seen;
  const at::Tensor out = run(in, seen);
  const auto s = PAN2Sampler::schedule(2, 3);
  EXPECT_TRUE(at::equal(seen.x[0], in.noise));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(at::equal(seen.v[i], prediction(in, seen.x[i], in.positive, static_cast<int64_t>(i))));
    // Sigma falls, so the factor is negative: steps 2 at shift 3 give 1, 0.75, 0 and factors of
    // -0.25 and -0.75. The callback sees the latent before its step, so the result of step i shows
    // up as x of step i + 1, or as the return value after the last.
    const at::Tensor next = seen.x[i] + (s.sigmas[i + 1] - s.sigmas[i]) * seen.v[i];
    EXPECT_TRUE(at::equal(i + 1 < 2 ? seen.x[i + 1] : out, next));
  }
  auto none = in;
  none.steps = 0;
  EXPECT_TRUE(at::equal(PAN2Sampler::sample(*model, none), in.noise));
}

TEST_F(PAN2SamplerModel, ACancelThrowsAtTheNextStep) {
  const auto in = inputs(0, 2.5f);
  int64_t calls = 0;
  EXPECT_THROW(PAN2Sampler::sample(*model, in, [&](int64_t, const at::Tensor&, const at::Tensor&) {
    ++calls;
    core::Cancellation::cancel();
  }), core::Cancellation::Cancelled);
  // The cancel flag outlives the call, so it is cleared before later tests run. EXPECT_THROW does
  // not leave the test on failure, so this line is reached either way.
  core::Cancellation::reset();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pan2
