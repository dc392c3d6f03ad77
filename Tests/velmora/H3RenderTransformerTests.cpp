#include <gtest/gtest.h>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Control.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "H3/H3Control.hpp"
#include "H3/H3Transformer.hpp"
#include "velmora/H3/H3DWDCapture.hpp"
#include "velmora/H3/H3RenderPoses.hpp"

namespace render = velmora::H3Render;

using fixtures::errorText;

TEST(H3RenderTransformer, DWDCapturesTheLastStepOfEachPassItDecodes) {
  render::DWDCapture capture({1.0f, 0.6f, 0.25f, 0.0f}, {0.8583f, 0.5333f, 0.0f}, "adapter");
  EXPECT_EQ(capture.sigmas, (std::array<float, 2>{0.25f, 0.5333f}));
  const at::Tensor hidden = at::ones({4, 8}, at::kBFloat16), tEmb = at::ones({16});
  capture(0.6f, hidden, tEmb);
  EXPECT_TRUE(capture.captures.empty());
  capture(0.25f, hidden, tEmb);
  hidden.fill_(2);  // the forward's buffers change afterwards; the capture keeps its copy
  ASSERT_EQ(capture.captures.count(0), 1u);
  EXPECT_EQ(capture.captures[0].hidden.scalar_type(), at::kBFloat16);
  EXPECT_EQ(capture.captures[0].hidden[0][0].item<float>(), 1.0f);
  EXPECT_EQ(capture.captures[0].tEmb.scalar_type(), at::kFloat);
  capture(0.5333f, hidden, tEmb);  // the refine sigma, but the base pass runs
  EXPECT_EQ(capture.captures.count(1), 0u);
  capture.pass = 1;
  capture(0.5333f, hidden, tEmb);
  EXPECT_EQ(capture.captures.count(1), 1u);

  // A plain or upscale refine is decoded by the VAE: its sentinel matches no sigma.
  render::DWDCapture plain({1.0f, 0.0f}, {0.8583f, 0.0f}, "plain");
  EXPECT_EQ(plain.sigmas[1], -1.0f);
  EXPECT_EQ(render::DWDCapture({1.0f, 0.0f}, {0.0f}, "adapter").sigmas[1], 0.0f);
  EXPECT_EQ(errorText([] { render::DWDCapture({0.0f}, {}, "adapter"); }),
            "--dwd on: the base schedule has no step above sigma 0 to capture");
}

TEST(H3RenderTransformer, PoseControlRunsThePatchBesideItsTowerBlocks) {
  fixtures::ScratchDir dir;
  fixtures::TinyH3Transformer{}.write(dir / "dit.safetensors");
  fixtures::TinyH3Control{}.write(dir / "c.safetensors");
  h3::H3Transformer dit((dir / "dit.safetensors").string(), core::Int8Storage::resident);
  render::Options o(dir.path().string());
  o.control = (dir / "c.safetensors").string();
  o.poseWeights = std::vector<float>{0.5f, 1.0f};
  const at::Tensor rows = at::zeros({8, h3::H3Control::kRowWidth});
  std::vector<std::string> lines;
  render::attachControl(o, dit, rows, [&](const std::string& line) { lines.push_back(line); });
  ASSERT_TRUE(dit.control);
  EXPECT_TRUE(dit.control->rows.is_same(rows));
  EXPECT_EQ(dit.control->weights, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(dit.control->strength, 1.0f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("  control c.safetensors: 2 blocks after tower blocks 0,2, strength 1 (", 0), 0u) << lines[0];
}
