// The MOSS prompt encoder on a tiny Qwen3.5 tower: the template with the trimmed prompt, the key
// prefix, one context row per templated token, and cancellation.
#include "MOSSImage/MOSSText.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMOSS.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace {

using mossimage::MOSSText;

// Writes a tiny text model and its tokenizer before a test opens them. dir is declared first
// because the initializers of both paths read it.
struct TinyText {
  fixtures::ScratchDir dir;
  std::string checkpoint = (dir / "text.safetensors").string();
  std::string tokenizer = (dir / "qwen35_tokenizer").string();
  TinyText() {
    fixtures::tinyMOSSText().write(checkpoint);
    fixtures::writeQwen35Tokenizer(tokenizer);
  }
};

// Builds the expected ids with the model's own tokenizer, so a comparison tests the template and
// the trimming, not the vocabulary.
std::vector<int64_t> templated(const MOSSText& text, const std::string& inner) {
  return text.tokenizer().encode("<|im_start|>user\n" + inner + "<|im_end|>\n<|im_start|>assistant\n<think>\n");
}

TEST(MOSSText, PromptIsTrimmedIntoTheThinkingTemplate) {
  TinyText tiny;
  const MOSSText text(tiny.checkpoint, tiny.tokenizer, core::Int8Storage::int8);
  const auto empty = text.tokenize("");
  EXPECT_EQ(std::string(MOSSText::chatTemplate).size(), 60u);
  EXPECT_EQ(empty, templated(text, ""));
  EXPECT_EQ(empty.front(), 151644);
  EXPECT_EQ(empty.back(), text.tokenizer().encode("\n").back());  // the line feed after <think>
  EXPECT_EQ(empty[empty.size() - 2], 151667);
  EXPECT_EQ(text.tokenize(" \n\t \r\n"), empty);
  // The no-break space, C2 A0 in UTF-8, is trimmed like other blanks, while inner double blanks
  // and line feeds stay. The literal is split because a hex escape would otherwise take the
  // following letter a as another digit.
  EXPECT_EQ(text.tokenize("\xC2\xA0" "a  b\nc\n\n"), templated(text, "a  b\nc"));
}

TEST(MOSSText, OneFinalNormedRowPerTemplatedToken) {
  TinyText tiny;
  const MOSSText text(tiny.checkpoint, tiny.tokenizer, core::Int8Storage::int8);
  EXPECT_EQ(text.model().layerCount(), 4);
  const auto ids = text.tokenize("a cat");
  const at::Tensor context = text.encode(ids);
  EXPECT_EQ(context.sizes(), (std::vector<int64_t>{static_cast<int64_t>(ids.size()), 32}));
  EXPECT_EQ(context.scalar_type(), at::kFloat);
  qwen35::Qwen35Text::Trace trace;
  // Recording a trace must leave the result unchanged to the bit.
  EXPECT_TRUE(at::equal(text.encode(ids, &trace), context));
  EXPECT_EQ(trace.layers.size(), 4u);
  EXPECT_FALSE(at::equal(trace.layers.at(3), context));  // the final norm follows the last layer

  // Unlike the sampler loop, the encoder reports cancellation by throwing. The reset keeps the
  // process-wide flag from reaching later tests.
  core::Cancellation::cancel();
  EXPECT_THROW(text.encode(ids), core::Cancellation::Cancelled);
  core::Cancellation::reset();
}

TEST(MOSSText, KeysAreReadBelowTheLanguageModelPrefix) {
  fixtures::ScratchDir dir;
  auto tower = fixtures::tinyMOSSText();
  // Moves the tensors under another prefix, so loading must fail. The message is checked from its
  // start, which shows the full key that was looked up.
  tower.prefix = "model.";
  tower.write(dir / "text.safetensors");
  fixtures::writeQwen35Tokenizer(dir / "tok");
  try {
    MOSSText((dir / "text.safetensors").string(), (dir / "tok").string(), core::Int8Storage::int8);
    ADD_FAILURE() << "built";
  } catch (const core::LoadError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("tensor not found: model.language_model.", 0), 0u) << e.what();
  }
}

}  // namespace
