// The Krea 2 prompt encoder on a tiny fp8 tower: the template cut, the unescaping, the kept
// tokens and the tapped layers, and the tower depth it needs.
#include "Krea2/Krea2Text.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyKrea2.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Fp8Linear.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace {

using krea2::Krea2Text;

// The rows fit one rule. The anchor is the second 151644, or the first if there is only one, or
// the place just before the list if there is none. If 872 and 198 follow the anchor with at least
// one more token behind them, the cut lies after 198; otherwise it stays at the anchor, or at 0
// without one.
TEST(Krea2Text, CutKeepsFromAfterTheUserTurnOpening) {
  struct Case {
    std::vector<int64_t> ids;
    int64_t cut;
  };
  // In the last row the second marker is at index 1 and is followed by another marker, so the cut
  // stays at 1 although a full opening starts at index 2. In the row with 5 as its result, the
  // anchor is index 2 and the cut 2 + 3.
  const Case cases[] = {
      {{}, 0},
      {{5, 6, 7}, 0},
      {{872, 198, 9}, 2},
      {{872, 198}, 0},
      {{151644, 872, 198, 9}, 3},
      {{3, 151644, 872, 198}, 1},  // no token after the opening
      {{151644, 1, 151644, 872, 198, 9, 10}, 5},
      {{151644, 1, 151644, 872, 271, 9}, 2},  // the line feed merged away
      {{151644, 151644, 151644, 872, 198, 9}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Krea2Text::cut(c.ids), c.cut) << ::testing::PrintToString(c.ids);
  }
}

struct Krea2Encoder : ::testing::Test {
  fixtures::ScratchDir dir;
  void SetUp() override { fixtures::TinyTokenizer{}.write(dir / "tokenizer"); }
  std::unique_ptr<Krea2Text> build(int64_t layers = 35) {
    fixtures::tinyKrea2TextEncoder(layers).write(dir / "text.safetensors");
    return std::make_unique<Krea2Text>(core::Checkpoint((dir / "text.safetensors").string()),
                                       (dir / "tokenizer").string());
  }
};

TEST_F(Krea2Encoder, TheContextHoldsTheTapsFromTheFirstPromptToken) {
  const auto encoder = build();
  // The cast gives null for any other layer type, so this shows that the fp8 weights were kept in
  // their own layer.
  EXPECT_TRUE(std::dynamic_pointer_cast<core::Fp8Linear>(encoder->model().layers()[0].q));
  // Backslashes go only in front of the parentheses: \x keeps its own. The {} inside the prompt
  // also stays, since only the template's placeholder is filled.
  const auto ids = encoder->tokenize("a \\(red\\) fox {} \\x");
  EXPECT_EQ(encoder->tokenizer().decode(ids, false),
            std::string(Krea2Text::chatTemplate).replace(std::string(Krea2Text::chatTemplate).find("{}"), 2,
                                                         "a (red) fox {} \\x"));
  const int64_t c = Krea2Text::cut(ids);
  EXPECT_EQ(encoder->tokenizer().decode({ids[c]}, false), "a");
  EXPECT_EQ(std::vector<int64_t>(ids.begin() + c - 3, ids.begin() + c), (std::vector<int64_t>{151644, 872, 198}));

  const at::Tensor taps = encoder->tapStates(ids);
  const int64_t n = static_cast<int64_t>(ids.size());
  ASSERT_EQ(taps.sizes(), (std::vector<int64_t>{12, n, 16}));
  const at::Tensor context = encoder->encode(ids);
  // Encoding drops the first c tokens and puts the token axis ahead of the tap axis. Row 0 is
  // therefore token c of the taps, and row n - c - 1 is their last token, n - 1.
  ASSERT_EQ(context.sizes(), (std::vector<int64_t>{n - c, 12, 16}));
  EXPECT_EQ(context.scalar_type(), at::kFloat);
  for (int64_t k : {0, 5, 11}) {
    EXPECT_TRUE(at::equal(context.select(1, k)[0], taps[k][c])) << k;
    EXPECT_TRUE(at::equal(context.select(1, k)[n - c - 1], taps[k][n - 1])) << k;
  }
  // Tap 2 is the output of the second decoder layer, not the embeddings or the first layer.
  EXPECT_FALSE(at::allclose(taps[0], encoder->model().embed(ids)));
}

TEST_F(Krea2Encoder, EmptyAndLineFeedPromptsKeepTheirClosingOrOpeningTokens) {
  const auto encoder = build();
  const auto empty = encoder->tokenize("");
  const int64_t c = Krea2Text::cut(empty);
  // With no prompt, the closing marker directly follows the user opening, so it counts as the
  // token the cut needs behind 198, and the context is never empty.
  EXPECT_EQ(empty[c], 151645);
  // Only the closing tokens stay (five with the published vocabulary; "assistant" is spelt out in
  // bytes here).
  const auto closing = static_cast<int64_t>(encoder->tokenizer().encode("<|im_end|>\n<|im_start|>assistant\n").size());
  EXPECT_EQ(static_cast<int64_t>(empty.size()) - c, closing);
  EXPECT_EQ(encoder->encode(empty).size(0), closing);

  // The prompt's line feed merges with the one in the template into token 271. The opening no
  // longer reads 872, 198, so the cut falls back to the marker and the opening tokens stay in the
  // context.
  const auto fed = encoder->tokenize("\nfox");
  const int64_t f = Krea2Text::cut(fed);
  EXPECT_EQ(fed[f], 151644);
  EXPECT_EQ(fed[f + 1], 872);
  EXPECT_EQ(fed[f + 2], 271);
}

TEST_F(Krea2Encoder, ATowerShorterThanTheTapsFailsBeforeEncoding) {
  try {
    // One layer short of the 35 needed.
    build(34);
    FAIL() << "a 34-layer tower was accepted";
  } catch (const core::LoadError& error) {
    EXPECT_NE(std::string(error.what()).find("34 layers, the Krea 2 taps need 35"), std::string::npos)
        << error.what();
  }
}

TEST_F(Krea2Encoder, ACancelDuringTheTowerThrows) {
  const auto encoder = build();
  const auto ids = encoder->tokenize("fox");
  core::Cancellation::cancel();
  // Here a cancel throws, whereas the sampler loop returns its current latent: a half-run tower
  // has no usable result. The second encode shows that the same encoder works again once the flag
  // is cleared.
  EXPECT_THROW(encoder->encode(ids), core::Cancellation::Cancelled);
  core::Cancellation::reset();
  EXPECT_EQ(encoder->encode(ids).size(1), 12);
}

}  // namespace
