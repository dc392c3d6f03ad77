// The Z-Image prompt template and the layer-34 context, on a tiny 35-layer Qwen3 tower.
#include "ZImage/ZImageText.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Fixtures/Model/TinyZImage.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace {

using zimage::ZImageText;

// The tokenizer and the two encoder files are written once for the suite and only read by the
// tests, which share them through dir; SetUpTestSuite creates it and TearDownTestSuite deletes it.
struct TextFiles : ::testing::Test {
  static fixtures::ScratchDir* dir;
  static void SetUpTestSuite() {
    dir = new fixtures::ScratchDir;
    fixtures::TinyTokenizer{}.write(*dir / "tokenizer");
    fixtures::writeZImageTextEncoder(*dir / "te35.safetensors", 35);
    fixtures::writeZImageTextEncoder(*dir / "te36.safetensors", 36);
  }
  static void TearDownTestSuite() { delete dir; }
  static ZImageText text(const std::string& file) {
    return ZImageText(core::Checkpoint((*dir / file).string()), (*dir / "tokenizer").string());
  }
};
fixtures::ScratchDir* TextFiles::dir = nullptr;

// The chat markers' ids around the tokens of the texts between them.
std::vector<int64_t> templated(const core::BPETokenizer& tokenizer, const std::string& prompt) {
  // Each text is encoded by itself, so no token can span a text and a marker, and the marker ids
  // are put in directly rather than encoded.
  std::vector<int64_t> ids{151644};
  for (auto part : {tokenizer.encode("user\n" + prompt), std::vector<int64_t>{151645}, tokenizer.encode("\n"),
                    std::vector<int64_t>{151644}, tokenizer.encode("assistant\n")}) {
    ids.insert(ids.end(), part.begin(), part.end());
  }
  return ids;
}

TEST_F(TextFiles, ThePromptGoesIntoTheTemplateAsItIs) {
  const ZImageText encoder = text("te35.safetensors");
  // The braces must not be taken for a format placeholder, and the outer spaces and the line break
  // must not be trimmed.
  for (const std::string prompt : {"", "a {} cat", "  spaced out \n"}) {
    EXPECT_EQ(encoder.tokenize(prompt), templated(encoder.tokenizer(), prompt)) << prompt;
  }
}

TEST_F(TextFiles, TheContextIsLayer34WhateverFollows) {
  const auto ids = text("te35.safetensors").tokenize("a red cube");
  const at::Tensor context = text("te35.safetensors").encode(ids);
  // One row for each token id, template included, of the tower's 16 channels.
  EXPECT_EQ(context.sizes(), (std::vector<int64_t>{static_cast<int64_t>(ids.size()), 16}));
  EXPECT_EQ(context.scalar_type(), at::kFloat);
  // The 36-layer file holds the same first 35 layers; its last layer changes nothing here.
  EXPECT_TRUE(at::equal(text("te36.safetensors").encode(ids), context));
  core::Cancellation::cancel();
  EXPECT_THROW(text("te35.safetensors").encode(ids), core::Cancellation::Cancelled);
  // The cancel flag is reached through static calls and outlives this test, so left set it would
  // stop later ones in the same process.
  core::Cancellation::reset();
}

TEST_F(TextFiles, ATowerWithoutLayer34FailsNamingTheFileAndItsLayers) {
  // Layers count from 0, so 34 layers end at layer 33; layer 34 takes at least 35.
  fixtures::writeZImageTextEncoder(*dir / "te34.safetensors", 34);
  try {
    text("te34.safetensors");
    FAIL();
  } catch (const core::LoadError& error) {
    EXPECT_EQ(std::string(error.what()), (*dir / "te34.safetensors").string() +
                                             ": the text tower has 34 layers, the Z-Image context is layer 34");
  }
}

}  // namespace
