/*
 * Checks how captions and lyrics become prompt text and how the tokenizer is read from a
 * checkpoint. The text tests call static functions: captions lose their markup, lyrics get a start
 * tag and one tag per line, and both go into a fixed template. The tokenizer tests store a JSON
 * description as a tensor in a scratch checkpoint, load it back, and compare token ids or error
 * text.
 */
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMusic3.hpp"
#include "MiniMaxMusic/Music3Prompt.hpp"
#include "VelmoraCore/BPETokenizer.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace {

using namespace music3;

// A tag's first word is joined to the rest by "is", a one-word tag keeps only its word and an
// empty one vanishes. A run of four spaces is removed, so five leave one, and ** with spaces on
// both sides stays.
TEST(Music3Prompt, CleansCaptions) {
  struct Case {
    std::string caption, cleaned;
  } cases[] = {
      {"# Title\n\n- **bold** and *it*\n---\n<|mood  dark|>", "Title\nbold and it\nmood is dark"},
      {"***a***", "a"},
      {"a ** b", "a ** b"},
      {"<|BPM 120|>, <|key  C minor|>, <|pop|><||>", "BPM is 120, key is C minor, pop"},
      {"a    b", "ab"},
      {"a     b", "a b"},
      {"x\r\ny\r\n", "x\ny"},
      {"one\n\n\n\ntwo", "one\ntwo"},
      {"\u2022 item", "item"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Music3Prompt::cleanCaption(c.caption), c.cleaned) << c.caption;
}

// A tag moves to its own line in lower case, even when its bracket is not closed, and ^ becomes a
// line break. Empty lyrics still yield the start tag with its newline.
TEST(Music3Prompt, NormalizesLyrics) {
  struct Case {
    std::string lyrics, normalized;
  } cases[] = {
      {"[Verse]\nHello world\n\n[CHORUS] la la ^ la", "[start]\n[verse]\nHello world\n[chorus]\nla la\nla"},
      {"[Intro]  [Verse 1]\nWords", "[start]\n[intro]\n[verse 1]\nWords"},
      {"[Oops", "[start]\n[oops"},
      {"", "[start]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Music3Prompt::normalizeLyrics(c.lyrics), c.normalized) << c.lyrics;
}

TEST(Music3Prompt, BuildsTheTemplateWithoutExtraText) {
  EXPECT_EQ(Music3Prompt::build("", ""),
            "<|im_start|><|caption_start|><|caption_end|><|lyrics_start|>[start]\n"
            "<|lyrics_end|><|im_end|><|audio_start|>");
}

TEST(Music3Prompt, SplitsLinesAtEveryUnicodeBreak) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Music3Prompt::splitLines("a\n"), Lines{"a"});
  EXPECT_EQ(Music3Prompt::splitLines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(Music3Prompt::splitLines(""), Lines{});
  // The literal is split after \x1e because the following e would otherwise be read as another hex
  // digit. CR LF counts as one break.
  EXPECT_EQ(Music3Prompt::splitLines("a\r\nb\rc\u2028d\x1e" "e\u0085f"), (Lines{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(Music3Prompt::rstrip("a \t\u3000\x1f"), "a");
}

class Music3Tokenizer : public ::testing::Test {
 protected:
  // Each call writes a new file, and the Checkpoint is a temporary, so the returned tokenizer is
  // used after the checkpoint is gone.
  std::unique_ptr<core::BPETokenizer> load(const std::string& text) {
    auto file = dir / ("t" + std::to_string(++count) + ".safetensors");
    fixtures::TinyCheckpoint ck;
    ck.add("tokenizer_json", fixtures::music3TokenizerTensor(text));
    ck.write(file);
    return Music3Prompt::tokenizer(core::Checkpoint(file.string()));
  }
  std::string error(const std::string& text) {
    try {
      load(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  fixtures::ScratchDir dir;
  int count = 0;
};

TEST_F(Music3Tokenizer, ReadsMergesAsPairsOrSpacedStrings) {
  auto withAB = [](nlohmann::json merges) {
    auto j = fixtures::music3TokenizerJSON(std::move(merges));
    j["model"]["vocab"]["ab"] = 300;
    return j.dump();
  };
  const std::vector<int64_t> merged{300, 300, 151654};
  // The nested array is spelled out because nlohmann::json reads a braced pair of strings inside
  // braces as an object.
  EXPECT_EQ(load(withAB(nlohmann::json::array({nlohmann::json::array({"a", "b"})})))->encode("abab<|audio_cfg|>"), merged);
  EXPECT_EQ(load(withAB({"a b"}))->encode("abab<|audio_cfg|>"), merged);
  // No space: skipped, so nothing merges; a leading space is skipped too.
  EXPECT_EQ(load(withAB({"ab", 7, {"a"}}))->encode("ab"), (std::vector<int64_t>{'a', 'b'}));
  EXPECT_EQ(load(withAB({"  a b"}))->encode("ab"), std::vector<int64_t>{300});
  // Two spaces: the halves "a" and " b", which never meet "ab".
  EXPECT_EQ(load(withAB({"a  b"}))->encode("ab"), (std::vector<int64_t>{'a', 'b'}));
}

TEST_F(Music3Tokenizer, RefusesBadDescriptions) {
  auto wrong = fixtures::music3TokenizerJSON();
  for (auto& t : wrong["added_tokens"])
    if (t["content"] == "<|audio_cfg|>") t["id"] = 7;
  EXPECT_EQ(error(wrong.dump()), "tokenizer: <|audio_cfg|> is not 151654");
  auto missing = fixtures::music3TokenizerJSON();
  missing.erase("added_tokens");
  EXPECT_EQ(error(missing.dump()), "tokenizer: <|im_start|> is not 151644");
  EXPECT_EQ(error(R"({"model": {"vocab": {}}})"), "tokenizer: tokenizer_json has no BPE model");
  EXPECT_EQ(error(R"([1, 2])"), "tokenizer: tokenizer_json has no BPE model");
  EXPECT_NE(error("not json").find("parse"), std::string::npos);
  fixtures::TinyCheckpoint empty;
  empty.add("other", at::zeros({1}));
  empty.write(dir / "empty.safetensors");
  // The inner catch checks the message and rethrows, so EXPECT_THROW still fails the test when
  // nothing is thrown.
  EXPECT_THROW(
      {
        try {
          Music3Prompt::tokenizer(core::Checkpoint((dir / "empty.safetensors").string()));
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "tensor not found: tokenizer_json");
          throw;
        }
      },
      std::exception);
}

}  // namespace
