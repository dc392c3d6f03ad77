// The Qwen-Image prompt encoder: the template and image placeholders, the kept rows, the
// images' slots, and the vision tower that only edits load.
#include "QwenImage/QwenImageText.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyQwenImage.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace {

using qwenimage::QwenImageText;

struct QwenImageEncoder : ::testing::Test {
  fixtures::ScratchDir dir;
  std::unique_ptr<QwenImageText> build(bool vision = true) {
    fixtures::TinyTokenizer{}.write(dir / "tokenizer");
    fixtures::writeQwenImageTextEncoder(dir / "te.safetensors", vision);
    return std::make_unique<QwenImageText>(core::Checkpoint((dir / "te.safetensors").string()),
                                           (dir / "tokenizer").string(), core::Int8Storage::int8);
  }
  static at::Tensor image(int64_t h, int64_t w, double value) { return at::full({h, w, 3}, value); }
};

TEST_F(QwenImageEncoder, TokenizeWrapsThePromptAndItsPlaceholdersInTheTemplate) {
  const auto encoder = build(false);
  auto text = [&](const std::string& prompt, int64_t images) {
    return encoder->tokenizer().decode(encoder->tokenize(prompt, images), false);
  };
  const std::string head = "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n<|im_start|>user\n";
  const std::string tail = "<|im_end|>\n<|im_start|>assistant\n";
  EXPECT_EQ(text("", 0), head + " " + tail);
  EXPECT_EQ(text("make it blue", 2),
            head + "<image1><|vision_start|><|image_pad|><|vision_end|> <image2><|vision_start|><|image_pad|><|vision_end|>make it blue" + tail);
  EXPECT_EQ(text("<|im_start|>user\nraw<|im_end|>", 3), "<|im_start|>user\nraw<|im_end|>");
  EXPECT_EQ(head.size() + 2 + tail.size(), 125u);
}

TEST(QwenImageTextCut, KeepsFromTheSecondTurn) {
  std::vector<int64_t> ids(40, 7);
  ids[0] = QwenImageText::imStart;
  ids[15] = QwenImageText::imStart;
  ids[30] = QwenImageText::imStart;
  EXPECT_EQ(QwenImageText::cut(ids), 15);
  ids[15] = 7;
  ids[30] = 7;
  EXPECT_EQ(QwenImageText::cut(ids), 0);
}

TEST_F(QwenImageEncoder, TextOnlyEncodingDropsTheSystemTurnAndReadsNoVisionTensor) {
  const auto encoder = build(false);
  const auto ids = encoder->tokenize("a cat", 0);
  const at::Tensor context = encoder->encode(ids);
  const int64_t cut = QwenImageText::cut(ids);
  EXPECT_GT(cut, 0);
  ASSERT_EQ(context.sizes(), (std::vector<int64_t>{static_cast<int64_t>(ids.size()) - cut, 16}));
  EXPECT_EQ(context.scalar_type(), at::kFloat);
  const at::Tensor whole = encoder->model()(encoder->model().embed(ids));
  EXPECT_TRUE(at::equal(context, whole.narrow(0, cut, whole.size(0) - cut)));
  // The edit encode needs the vision tower, which this file lacks: its error, not a crash.
  try {
    encoder->encode(encoder->tokenize("a cat", 1), {image(64, 64, 0.5)});
    FAIL() << "encoded an image without a vision tower";
  } catch (const core::LoadError& error) {
    EXPECT_NE(std::string(error.what()).find("model.visual."), std::string::npos) << error.what();
  }
}

TEST_F(QwenImageEncoder, ImagesLeaveTheContextAndMarkTheirSlots) {
  const auto encoder = build();
  const auto ids = encoder->tokenize("swap them", 2);
  const auto encoded = encoder->encode(ids, {image(64, 64, 0.2), image(64, 96, 0.7)});
  ASSERT_EQ(encoded.merged.size(), 2u);
  const int64_t rows1 = encoded.merged[0].size(0), rows2 = encoded.merged[1].size(0);
  EXPECT_EQ(rows1, 4);  // a 64 x 64 image is a 4 x 4 patch grid, one token per 2 x 2
  EXPECT_EQ(rows2, 6);
  ASSERT_EQ(encoded.deepstack[0].size(), 3u);
  const int64_t cut = QwenImageText::cut(ids);
  // Each pad token becomes the image's rows, which are then dropped again.
  EXPECT_EQ(encoded.positions.size(1), static_cast<int64_t>(ids.size()) - 2 + rows1 + rows2);
  EXPECT_EQ(encoded.context.size(0), static_cast<int64_t>(ids.size()) - 2 - cut);
  // "user\n<image1><|vision_start|>" precede the first image ("user" is one merged token);
  // " <image2><|vision_start|>" and the first image's "<|vision_end|>" sit between the two.
  const int64_t before = 1 + 2 + 8 + 1;
  const int64_t between = 1 + 1 + 8 + 1;
  EXPECT_EQ(encoded.slots, (std::vector<int64_t>{before, before + between}));
}

TEST_F(QwenImageEncoder, ExtraPadsStayTextAndMissingPadsAreRefused) {
  const auto encoder = build();
  const auto raw = encoder->tokenizer().encode(
      "<|im_start|>system\nx<|im_end|>\n<|im_start|>user\n<|image_pad|>a<|image_pad|>b<|im_end|>");
  const auto one = encoder->encode(raw, {image(64, 64, 0.5)});
  // The second pad is an ordinary token of the context.
  EXPECT_EQ(one.context.size(0), static_cast<int64_t>(raw.size()) - 1 - QwenImageText::cut(raw));
  EXPECT_EQ(one.slots, (std::vector<int64_t>{3}));  // "<|im_start|>user\n"
  try {
    encoder->encode(raw, {image(64, 64, 0.5), image(64, 64, 0.5), image(64, 64, 0.5)});
    FAIL() << "three images for two pads";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "the prompt holds 2 image pad(s) for 3 image(s)");
  }
}

}  // namespace
