/*
 * Runs the H3 conditioner on a tiny encoder checkpoint and tokenizer written to a scratch
 * directory. encode turns a prompt and its pictures into context rows, a tag for each row and,
 * once a picture is present, three-axis positions. The tests rebuild the expected rows from the
 * conditioner's own tokenizer, text model and connector, so they check how the parts are joined,
 * not the parts.
 */
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Conditioner.hpp"
#include "H3/H3Conditioner.hpp"
#include "VelmoraCore/Checkpoint.hpp"

using fixtures::TinyH3Conditioner;
using h3::H3Conditioner;
using h3::H3Prompt;
using Ref = h3::H3Prompt::Reference;

namespace {

struct Encoder {
  fixtures::ScratchDir dir;
  std::string checkpoint, tokenizer;
  explicit Encoder(const TinyH3Conditioner& tiny = {}) {
    checkpoint = (dir / "encoder.safetensors").string();
    tokenizer = (dir / "tokenizer").string();
    tiny.write(checkpoint);
    fixtures::writeH3Tokenizer(tokenizer);
  }
  H3Conditioner make(bool stream = false) const { return H3Conditioner(checkpoint, tokenizer, stream); }
};

// A 64 × 64 picture: a 4 × 4 patch grid, so 4 visual tokens.
at::Tensor picture(double v) { return at::full({64, 64, 3}, v); }

}  // namespace

TEST(H3Conditioner, TextOnlyAndOneImagePrompts) {
  Encoder e;
  H3Conditioner enc = e.make();
  EXPECT_FALSE(enc.isPH3());
  const auto plain = enc.encode("a red fox", {}, {}, std::nullopt, "<Picture %d>: ");
  // The tiny tokenizer gives one token per character here, so nine characters make nine rows;
  // without a picture the label template adds nothing.
  EXPECT_EQ(plain.context.sizes(), (std::vector<int64_t>{9, 16}));
  EXPECT_EQ(plain.context.scalar_type(), at::kFloat);
  EXPECT_FALSE(plain.positions);
  EXPECT_EQ(plain.tags, std::vector<int>(9, 1));
  // The H3 video encoder's context is the last layer's output without the final norm.
  const auto ids = enc.tokenizer->encode("a red fox");
  EXPECT_TRUE(at::allclose(plain.context, (*enc.text)(enc.text->embed(ids)), 1e-5, 1e-5));

  std::vector<std::string> phases;
  const auto withImage = enc.encode("cat", {Ref::image}, {picture(0.3)}, std::nullopt, "P%d ",
                                    [&](const std::string& name, double) { phases.push_back(name); });
  EXPECT_EQ(phases, (std::vector<std::string>{"vision", "text"}));
  // "P1 " (3), visionStart, 4 visual rows, visionEnd, "cat" (3).
  EXPECT_EQ(withImage.tags, (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
  ASSERT_TRUE(withImage.positions);
  EXPECT_EQ(withImage.positions->sizes(), (std::vector<int64_t>{3, 12}));
  // Two image references with one picture supplied can't be paired.
  EXPECT_THROW(enc.encode("cat", {Ref::image, Ref::image}, {picture(0.3)}, std::nullopt, ""), std::invalid_argument);
}

TEST(H3Conditioner, MropeContinuesAfterAnImageBlock) {
  // The block starts at row 10 and its 32 x 24 patches merge two by two into 16 x 12 = 192 tokens.
  // Text after it resumes at 10 + max(16, 12) = 26, which is row 202's position.
  const at::Tensor p = H3Conditioner::mropePositions(210, {{10, 192, {1, 32, 24}}});
  for (int64_t axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(p[axis][9].item<float>(), 9);
    EXPECT_EQ(p[axis][202].item<float>(), 26);
  }
  EXPECT_EQ(p[2][10 + 13].item<float>(), 10 + 1);  // w = base + j mod 12
  EXPECT_THROW(H3Conditioner::mropePositions(20, {{2, 4, {1, 1, 8}}}), std::invalid_argument);
}

TEST(H3Conditioner, StreamedTextLoadsNothingUpFront) {
  Encoder e;
  EXPECT_EQ(e.make(true).loadWeights(), 0);
  H3Conditioner held = e.make(false);
  EXPECT_GT(held.loadWeights(), 151676 * 16 * 4);
}

TEST(H3Conditioner, PH3ConnectorMixesTheTapsAndLeadsWithTheSink) {
  TinyH3Conditioner tiny;
  tiny.pH3 = true;
  tiny.textLayers = 31;
  tiny.visionBlocks = 18;
  Encoder e(tiny);
  H3Conditioner enc = e.make(true);
  EXPECT_TRUE(enc.isPH3());
  // Streaming was asked for, but the PH3 form turns it off.
  EXPECT_FALSE(enc.streamText);
  const core::Checkpoint raw(e.checkpoint);
  const at::Tensor sink = raw.tensor("text_connector.sink_embedding");
  for (const char* prompt : {"a", "another prompt"}) {
    const auto out = enc.encode(prompt, {Ref::image}, {picture(0.6)}, std::nullopt, "<Picture %d>: ");
    EXPECT_EQ(out.context.size(1), 24);
    EXPECT_TRUE(at::equal(out.context[0], sink));
  }
  // Row 1 on: the connector over hidden states 13, 19, 25, 31 and the final-normed output.
  const auto out = enc.encode("xyz", {}, {}, std::nullopt, "");
  const at::Tensor hidden = enc.text->embed(enc.tokenizer->encode("xyz"));
  // Layer indices count from 0 and hidden states count the embedding as state 0, so the output of
  // layer 12 is hidden state 13.
  qwen3vl::Qwen3VLText::Trace trace({12, 18, 24, 30});
  const at::Tensor last = (*enc.text)(hidden, std::nullopt, std::nullopt, {}, &trace);
  const at::Tensor features =
      at::cat({trace.layers.at(12), trace.layers.at(18), trace.layers.at(24), trace.layers.at(30), enc.text->finalNorm(last)}, -1);
  const auto& c = *enc.connector;
  // Features are standardised, projected and scaled back to the output's statistics; proj is
  // stored output by input, hence the transpose.
  const at::Tensor want = c.outputMean + at::matmul((features - c.inputMean) / c.inputStd, c.proj.t()) * c.outputStd;
  // Row 0 is skipped because the sink embedding takes its place there.
  EXPECT_TRUE(at::allclose(out.context.slice(0, 1), want.slice(0, 1), 1e-5, 1e-5));

  TinyH3Conditioner shallow = tiny;
  // The last tap is layer index 30, so 31 layers are the minimum and 30 must fail at load.
  shallow.textLayers = 30;
  Encoder s(shallow);
  try {
    s.make();
    ADD_FAILURE() << "no error";
  } catch (const core::LoadError& err) {
    EXPECT_NE(std::string(err.what()).find("has 30 decoder layers"), std::string::npos) << err.what();
  }
}
