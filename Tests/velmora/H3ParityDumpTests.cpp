// What the H3 parity commands read of a reference dump.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using nlohmann::json;

std::string keyframeError(const json& run) {
  try {
    H3Forward::keyframes(run);
  } catch (const SmokeError& error) {
    return error.description();
  }
  return "(read)";
}

TEST(H3ParityDump, KeyframesComeFromTheRunDescription) {
  const auto two = H3Forward::keyframes(json::parse(R"({"keyframe": [{"frame_index": 48, "latent_shape": [1, 128, 5, 16, 16]},
                                                                      {"frame_index": 0, "latent_shape": [1, 24, 2]}]})"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(std::make_tuple(two[0].frameIndex, two[0].latentT, two[0].audioT), std::make_tuple(48, 5, 0));
  EXPECT_EQ(std::make_tuple(two[1].frameIndex, two[1].latentT), std::make_tuple(0, 2));
  for (const char* none : {R"({})", R"({"keyframe": {"frame_index": 1}})", R"({"keyframe": [{"frame_index": 1}, 3]})",
                           R"([1, 2])", R"({"keyframe": []})"}) {
    EXPECT_TRUE(H3Forward::keyframes(json::parse(none)).empty()) << none;
  }
  const std::string frame = "run.json keyframe 0: \"frame_index\" must be an integer";
  const std::string shape = "run.json keyframe 0: \"latent_shape\" must be a list of three or more integers";
  const std::vector<std::pair<const char*, std::string>> refused{
      {R"({"keyframe": [{"latent_shape": [1, 2, 3]}]})", frame},
      {R"({"keyframe": [{"frame_index": 1.5, "latent_shape": [1, 2, 3]}]})", frame},
      {R"({"keyframe": [{"frame_index": 18446744073709551615, "latent_shape": [1, 2, 3]}]})", frame},
      {R"({"keyframe": [{"frame_index": 1}]})", shape},
      {R"({"keyframe": [{"frame_index": 1, "latent_shape": [1, 2]}]})", shape},
      {R"({"keyframe": [{"frame_index": 1, "latent_shape": [1, 2, "5"]}]})", shape},
      {R"({"keyframe": [{"frame_index": 1, "latent_shape": "1x2x3"}]})", shape},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(keyframeError(json::parse(text)), message) << text;
  EXPECT_EQ(keyframeError(json::parse(R"({"keyframe": [{"frame_index": 4, "latent_shape": [1, 2, 3]}, {}]})")),
            "run.json keyframe 1: \"frame_index\" must be an integer");
}

}  // namespace
}  // namespace velmora
