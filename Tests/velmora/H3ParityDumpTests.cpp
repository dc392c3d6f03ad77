// What the H3 parity commands read of a reference dump.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "Fixtures/ErrorText.hpp"
#include "velmora/H3/H3DumpArgs.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using nlohmann::json;

// A run that is accepted gives "(read)", so a case expected to be refused fails its comparison
// instead of passing unnoticed. An exception of a type other than SmokeError isn't caught here and
// fails the test.
std::string keyframeError(const json& run) {
  try {
    H3Forward::keyframes(run);
  } catch (const SmokeError& error) {
    return error.description();
  }
  return "(read)";
}

TEST(H3ParityDump, KeyframesComeFromTheRunDescription) {
  // The third entry of latent_shape becomes latentT, so [1, 128, 5, 16, 16] gives 5 and [1, 24, 2]
  // gives 2, three entries being enough. The list's order is kept: frame 48 stays ahead of frame
  // 0.
  const auto two = H3Forward::keyframes(json::parse(R"({"keyframe": [{"frame_index": 48, "latent_shape": [1, 128, 5, 16, 16]},
                                                                      {"frame_index": 0, "latent_shape": [1, 24, 2]}]})"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(std::make_tuple(two[0].frameIndex, two[0].latentT, two[0].audioT), std::make_tuple(48, 5, 0));
  EXPECT_EQ(std::make_tuple(two[1].frameIndex, two[1].latentT), std::make_tuple(0, 2));
  // A description without a usable list of objects means no keyframes and isn't an error. One
  // stray 3 empties the whole list: the object before it lacks latent_shape, yet it isn't refused.
  for (const char* none : {R"({})", R"({"keyframe": {"frame_index": 1}})", R"({"keyframe": [{"frame_index": 1}, 3]})",
                           R"([1, 2])", R"({"keyframe": []})"}) {
    EXPECT_TRUE(H3Forward::keyframes(json::parse(none)).empty()) << none;
  }
  const std::string frame = "run.json keyframe 0: \"frame_index\" must be an integer";
  const std::string shape = "run.json keyframe 0: \"latent_shape\" must be a list of three or more integers of 0 or more";
  // In a list of objects, a bad field is refused rather than skipped. 1.5 isn't an integer, and
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit value, so it is refused
  // instead of wrapping to -1.
  const std::vector<std::pair<const char*, std::string>> refused{
      {R"({"keyframe": [{"latent_shape": [1, 2, 3]}]})", frame},
      {R"({"keyframe": [{"frame_index": 1.5, "latent_shape": [1, 2, 3]}]})", frame},
      {R"({"keyframe": [{"frame_index": 18446744073709551615, "latent_shape": [1, 2, 3]}]})", frame},
      {R"({"keyframe": [{"frame_index": 1}]})", shape},
      {R"({"keyframe": [{"frame_index": 1, "latent_shape": [1, 2]}]})", shape},
      {R"({"keyframe": [{"frame_index": 1, "latent_shape": [1, 2, "5"]}]})", shape},
      {R"({"keyframe": [{"frame_index": 1, "latent_shape": "1x2x3"}]})", shape},
      {R"({"keyframe": [{"frame_index": 1, "latent_shape": [1, 24, -5, 4, 4]}]})", shape},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(keyframeError(json::parse(text)), message) << text;
  // The number in the message is the failing element's place in the list, counted from 0. The
  // empty object lacks both fields, and frame_index is the one reported.
  EXPECT_EQ(keyframeError(json::parse(R"({"keyframe": [{"frame_index": 4, "latent_shape": [1, 2, 3]}, {}]})")),
            "run.json keyframe 1: \"frame_index\" must be an integer");
}

// A NaN or an infinity on one side where the other is finite fails every figure: the report
// line, the largest difference, the schedule line and the PSNR never read as agreement.
TEST(H3ParityDump, NonFiniteValuesNeverReadAsAgreement) {
  const float nan = NAN, inf = INFINITY;
  // Two equal infinities still have to read nan, since inf minus inf is nan. The bad value appears
  // on either side, so a check of the result alone wouldn't be enough.
  const struct {
    std::vector<float> result, reference;
    std::string line;
  } cases[] = {
      {{1, 2}, {1, 2}, "  x: rel max err 0.000e+00, cosine 1.000000"},
      {{nan, nan}, {nan, nan}, "  x: rel max err nan, cosine nan"},
      {{1, nan}, {1, 2}, "  x: rel max err nan, cosine nan"},
      {{1, 2}, {nan, 2}, "  x: rel max err nan, cosine nan"},
      {{1, inf}, {1, 2}, "  x: rel max err inf, cosine nan"},
      {{1, 2}, {1, -inf}, "  x: rel max err nan, cosine nan"},
      {{inf, 2}, {inf, 2}, "  x: rel max err nan, cosine nan"},
  };
  for (const auto& c : cases) {
    const at::Tensor a = at::tensor(c.result), b = at::tensor(c.reference);
    EXPECT_EQ(H3Forward::reportLine("x", a, b), c.line) << testing::PrintToString(c.result);
    // The largest difference, of arrays and of lists, is 0 only where the line agrees.
    const bool agrees = c.line.find("0.000e+00") != std::string::npos;
    // Comparing with 0 is false for nan and for inf alike, so one expectation covers both kinds of
    // disagreement.
    EXPECT_EQ(H3Forward::largestDifference(a, b) == 0, agrees) << testing::PrintToString(c.result);
    EXPECT_EQ(H3Forward::largestDifference(c.result, c.reference) == 0, agrees) << testing::PrintToString(c.result);
  }
  // The nan lies between zeros: a running maximum built on plain comparisons could drop it or
  // overwrite it with a later 0.
  EXPECT_TRUE(std::isnan(H3Forward::largestDifference(std::vector<float>{0, nan, 0}, {0, 0, 0})));
  // Lists of unequal length differ infinitely, rather than being compared over the part they
  // share.
  EXPECT_EQ(H3Forward::largestDifference(std::vector<float>{1}, {}), INFINITY);
  EXPECT_EQ(H3Forward::psnr(0), INFINITY);
  EXPECT_TRUE(std::isnan(H3Forward::psnr(NAN)));
  // The argument is a mean squared error for a peak of 1: 10 * log10(1 / 0.01) = 20.
  EXPECT_NEAR(H3Forward::psnr(0.01), 20, 1e-9);
  // Only the element counts have to match: 6 against 7 gives no difference, while 2 x 3 against 3
  // x 2 gives a flat one of 6.
  EXPECT_FALSE(H3Forward::difference(at::ones({2, 3}), at::ones({7})));
  EXPECT_EQ(H3Forward::difference(at::ones({2, 3}), at::ones({3, 2}))->sizes(), (std::vector<int64_t>{6}));

  // The standard schedule line of the dump commands: a NaN reference sigma is a mismatch.
  testing::internal::CaptureStdout();
  Ideogram4Parity::scheduleCheck({1, 0.5f, 0}, {1, NAN, 0}, false);
  Ideogram4Parity::scheduleCheck({1, 0.5f, 0}, {1, 0.5, 0}, false);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("  sigmas: MISMATCH, max difference nan", 0), 0u) << printed;
  EXPECT_NE(printed.find("\n  sigmas: 3, identical\n"), std::string::npos) << printed;
  EXPECT_THROW(H3Forward::finiteTimes({0.5f, nan}, "noise.safetensors \"sigmas\""), SmokeError);
  EXPECT_EQ(fixtures::errorText([&] { H3Forward::finiteTimes({0.5f, nan}, "noise.safetensors \"sigmas\""); }),
            "noise.safetensors \"sigmas\" holds nan at 1, not a finite time");
}

// The sizes a dump's JSON gives for its reference blocks and keyframes are held against the rows
// it gives for them before any layout (and its allocation) is made of them.
TEST(H3ParityDump, ReferenceSizesAreHeldAgainstTheirRows) {
  using Image = h3::H3Layout::ImageReference;
  using Audio = h3::H3Layout::AudioReference;
  // A count of 0 gives no tensor at all instead of an empty one, and the messages below still say
  // that it holds 0.
  const auto rows = [](int64_t video, int64_t audio) {
    return H3Forward::ReferenceRows{video ? std::optional(at::zeros({video, 96})) : std::nullopt,
                                    audio ? std::optional(at::zeros({audio, 64})) : std::nullopt,
                                    "cond_rows.safetensors \"video\"", "cond_rows.safetensors \"audio\""};
  };
  const auto check = [](const std::vector<h3::H3Layout::Reference>& refs, const std::vector<h3::H3Layout::Keyframe>& keys,
                        const H3Forward::ReferenceRows& given) {
    return fixtures::errorText([&] { H3Forward::checkReferenceRows(refs, keys, "keyframe", 4, 6, given); });
  };
  const std::string described = "run.json \"ref_blocks\" and \"keyframe\" describe ";
  // 4 x 6 latent cells take 2 x 3 rows a frame; an image of 6 x 4 cells takes 3 x 2; audio 2 a frame.
  EXPECT_EQ(check({Image{6, 4}, Audio{5}}, {{0, 2, 0}}, rows(18, 10)), "no error");
  EXPECT_EQ(check({}, {}, rows(0, 0)), "no error");
  EXPECT_EQ(check({Image{30000, 30000}}, {}, rows(0, 0)),
            described + "225000000 reference video rows; cond_rows.safetensors \"video\" holds 0");
  // A billion frames of 6 rows exceed 32 bits, so the count has to be 64-bit.
  EXPECT_EQ(check({}, {{0, 1'000'000'000, 0}}, rows(6, 0)),
            described + "6000000000 reference video rows; cond_rows.safetensors \"video\" holds 6");
  // The product overflows 64 bits and is reported as such, since a wrapped count could happen to
  // equal the rows held.
  EXPECT_EQ(check({Image{INT64_MAX, INT64_MAX}}, {}, rows(1, 0)),
            described + "more than 2^63 reference video rows; cond_rows.safetensors \"video\" holds 1");
  EXPECT_EQ(check({Audio{3}}, {}, rows(0, 4)),
            described + "6 reference audio rows; cond_rows.safetensors \"audio\" holds 4");

  const auto blockError = [](const char* text) {
    // Negative sizes are refused while the JSON is read, before rows are counted, and the message
    // names the block's index and the field.
    return fixtures::errorText([&] { referenceBlocks(json::parse(text)); });
  };
  EXPECT_EQ(blockError(R"({"ref_blocks": [{"kind": "image", "latent_h": -2, "latent_w": 4}]})"),
            "run.json ref_blocks 0: \"latent_h\" is -2, not a size of 0 or more");
  EXPECT_EQ(blockError(R"({"ref_blocks": [{"kind": "audio", "ref_audio_t": -1}]})"),
            "run.json ref_blocks 0: \"ref_audio_t\" is -1, not a size of 0 or more");
}

// The replay's attention is the dump's render's: the render's defaults, or what its args name.
TEST(H3ParityDump, TheReplayRunsTheAttentionOfTheDumpsRender) {
  const json plain = json::parse(R"({"args": {}})");
  const H3AttentionMode defaults = attentionMode(H3DumpArgs(plain));
  EXPECT_EQ(std::make_tuple(defaults.attention, defaults.vsaKeep, defaults.vsaStart, defaults.denseAttention),
            std::make_tuple(std::string("vsa"), 10.0, 0.2, std::string("int8")));
  const json given = json::parse(R"({"args": {"attention": "dense", "dense_attention": "bf16", "vsa_keep": 5}})");
  // vsa_keep is written as the integer 5 and read as 5.0, and it is carried along even though the
  // attention is dense.
  const H3AttentionMode named = attentionMode(H3DumpArgs(given));
  EXPECT_EQ(std::make_tuple(named.attention, named.vsaKeep, named.denseAttention),
            std::make_tuple(std::string("dense"), 5.0, std::string("bf16")));
  const json wrong = json::parse(R"({"args": {"dense_attention": "fp8"}})");
  EXPECT_EQ(fixtures::errorText([&] { attentionMode(H3DumpArgs(wrong)); }),
            "run.json args \"dense_attention\" is fp8, not int8 or bf16");
}

}  // namespace
}  // namespace velmora
