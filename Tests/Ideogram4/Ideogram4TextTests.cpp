// The prompt encoder: the chat template, the interleaved context and the tower depth it needs.
#include "Ideogram4/Ideogram4Text.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyQwen3VLText.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"

namespace {

using ideogram4::Ideogram4Text;

// The tower has 34 layers, one more than the count rejected below. A vocabulary of 151646 gives
// room for ids up to 151645, which takes in the chat marker 151644. The tower file is written in
// build() and not in SetUp, so a test can change a field of tower first.
struct Encoder : ::testing::Test {
  fixtures::ScratchDir dir;
  fixtures::TinyQwen3VLText tower;
  void SetUp() override {
    fixtures::TinyTokenizer{}.write(dir / "tokenizer");
    tower.vocab = 151646;
    tower.layers = 34;
    tower.heads = 1;
    tower.kvHeads = 1;
    tower.int8 = true;
    tower.convrotGroup = 16;
  }
  std::unique_ptr<Ideogram4Text> build() {
    tower.write(dir / "text.safetensors");
    return std::make_unique<Ideogram4Text>(core::Checkpoint((dir / "text.safetensors").string()),
                                           (dir / "tokenizer").string(), core::Int8Storage::int8);
  }
};

TEST_F(Encoder, ContextInterleavesTheNormedOutputAndTheTapsPerHiddenUnit) {
  const auto encoder = build();
  // The prompt carries its own {} pair, which must come through unfilled when the template is
  // applied.
  const auto ids = encoder->tokenize("{\"caption\": \"{}\"}");
  const std::string decoded = encoder->tokenizer().decode(ids, false);
  EXPECT_EQ(decoded, "<|im_start|>user\n{\"caption\": \"{}\"}<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(ids.front(), 151644);
  const auto [taps, context] = encoder->encode(ids);
  const int64_t n = static_cast<int64_t>(ids.size());
  ASSERT_EQ(taps.sizes(), (std::vector<int64_t>{13, n, 16}));
  ASSERT_EQ(context.sizes(), (std::vector<int64_t>{n, 13 * 16}));
  // Column h * 13 + t of the context holds tap t of hidden unit h, so the 13 taps of one unit lie
  // side by side. For h = 9 and tap 12 that is column 129. Laying whole taps end to end would give
  // the same shape but other values.
  for (int64_t h : {0, 9, 15}) {
    EXPECT_EQ(context[2][h * 13].item<float>(), taps[0][2][h].item<float>());
    EXPECT_EQ(context[2][h * 13 + 1].item<float>(), taps[1][2][h].item<float>());
    EXPECT_EQ(context[2][h * 13 + 12].item<float>(), taps[12][2][h].item<float>());
  }
  // An empty prompt still encodes the markers and role words.
  EXPECT_EQ(encoder->encode(encoder->tokenize("")).second.size(0), 16);
}

TEST_F(Encoder, ATowerShorterThanTheTapsFailsBeforeEncoding) {
  tower.layers = 33;
  // FAIL is reached only if the constructor returns, so the depth has to be checked while loading,
  // before any encode call.
  try {
    build();
    FAIL() << "a 33-layer tower was accepted";
  } catch (const core::LoadError& error) {
    EXPECT_NE(std::string(error.what()).find("33 layers"), std::string::npos) << error.what();
  }
}

}  // namespace
