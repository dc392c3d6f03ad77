/*
 * Covers the way from prompt text to model input. Routed::parse cuts a prompt with time blocks
 * into pieces that carry a segment number and throws on broken tags, present puts reference labels
 * and image slots before the text tokens, and textSegments gives each text row the segment of its
 * piece. The small tokenizer used here turns the short test strings into one token per character,
 * so token counts can be read off them.
 */
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Conditioner.hpp"
#include "H3/H3Prompt.hpp"

using h3::H3Prompt;
using h3::H3PromptError;
using Item = h3::H3Prompt::Item;
using Ref = h3::H3Prompt::Reference;
using Audience = h3::H3VSARoute::Audience;

namespace {

// The tokenizer files have to exist before they are loaded, so bpe is built in the constructor
// body. Declared first, dir is also destroyed last.
struct Tokenizer {
  fixtures::ScratchDir dir;
  std::unique_ptr<core::BPETokenizer> bpe;
  Tokenizer() {
    fixtures::writeH3Tokenizer(dir.path());
    bpe = H3Prompt::tokenizer(dir.path().string());
  }
  std::vector<Item> tokens(const std::string& text) const {
    std::vector<Item> out;
    for (int64_t id : bpe->encode(text)) out.push_back(Item::token(id));
    return out;
  }
};

// The parse result is dropped and only the error text counts; another exception type would escape
// to the test.
std::string parseError(const std::string& prompt) {
  try {
    H3Prompt::Routed::parse(prompt);
  } catch (const H3PromptError& e) {
    return e.description();
  }
  return "no error";
}

std::vector<Item> join(std::initializer_list<std::vector<Item>> parts) {
  std::vector<Item> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(H3Prompt, TokenizerAddsTheSevenH3Tokens) {
  Tokenizer t;
  // The markers take the ids 151669 to 151675 in a row, and the letter between the first two comes
  // out as its own byte value.
  EXPECT_EQ(t.bpe->encode("<d>a</d><|cutoff|><|lyrics_start|><|lyrics_end|><|caption_start|><|caption_end|>"),
            (std::vector<int64_t>{151669, 'a', 151670, 151671, 151672, 151673, 151674, 151675}));
  EXPECT_EQ(t.bpe->encode("<|vision_start|>"), std::vector<int64_t>{H3Prompt::visionStart});
}

TEST(H3Prompt, PresentPutsEveryReferenceLabelBeforeTheText) {
  Tokenizer t;
  // Labels are numbered per kind, so the audio reference doesn't use up a picture number. Audio
  // adds only its label, while an image also adds a slot, counted from 0, between the two vision
  // markers.
  const auto items = H3Prompt::present("a cat", {Ref::image, Ref::audio, Ref::image}, *t.bpe, std::nullopt,
                                       "<Picture %d>: ");
  const std::vector<Item> want = join({t.tokens("<Picture 1>: "),
                                       {Item::token(H3Prompt::visionStart), Item::image(0), Item::token(H3Prompt::visionEnd)},
                                       t.tokens("<Audio 1>: "),
                                       t.tokens("<Picture 2>: "),
                                       {Item::token(H3Prompt::visionStart), Item::image(1), Item::token(H3Prompt::visionEnd)},
                                       t.tokens("a cat")});
  EXPECT_EQ(items, want);
  // With neither text nor references a single pad token is returned, so the sequence still has one
  // item.
  EXPECT_EQ(H3Prompt::present("", {}, *t.bpe, std::nullopt, "<Picture %d>: "), std::vector<Item>{Item::token(H3Prompt::pad)});
  // Empty pieces and references: only the reference items; a label without %d is used as is.
  EXPECT_EQ(H3Prompt::present("ignored", {Ref::image}, *t.bpe, std::vector<std::string>{}, "Img: "),
            join({t.tokens("Img: "), {Item::token(H3Prompt::visionStart), Item::image(0), Item::token(H3Prompt::visionEnd)}}));
  EXPECT_EQ(H3Prompt::present("x", {Ref::image}, *t.bpe, std::nullopt, "").front(), Item::token(H3Prompt::visionStart));
  // Each piece is its own tokenizer call.
  EXPECT_EQ(H3Prompt::present("", {}, *t.bpe, std::vector<std::string>{"ab", "", "c"}, ""), t.tokens("abc"));
}

// Lines that only look like tags are followed by a closing line with text after it, because a
// proper closing tag with nothing open would throw instead of giving an empty result.
TEST(H3Prompt, RoutedBlocksAndTheirSpans) {
  EXPECT_FALSE(H3Prompt::Routed::parse("a plain prompt\nover two lines\n"));
  const auto routed = H3Prompt::Routed::parse("intro\n  <time 0 - 2.5>  \nfirst\n</time>\n<time 5. -7 for=audio>\nboom\n</time>\n");
  ASSERT_TRUE(routed);
  ASSERT_EQ(routed->spans.size(), 2u);
  EXPECT_EQ(routed->spans[0].start, 0);
  EXPECT_EQ(routed->spans[0].end, 2.5);
  EXPECT_EQ(routed->spans[1].start, 5.0);
  EXPECT_EQ(routed->audiences, (std::vector<Audience>{Audience::all, Audience::audio}));
  // Segment 0 is text outside the blocks, and block i has segment i + 1. The empty run between the
  // two blocks makes no piece, but the one after the last block is kept.
  EXPECT_EQ(routed->pieces, (std::vector<H3Prompt::Piece>{{"intro\n", 0}, {"first\n", 1}, {"boom\n", 2}, {"", 0}}));
  // An empty block between outside runs merges them into one piece.
  const auto merged = H3Prompt::Routed::parse("a\n<time 1-2>\n</time>\nb");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->pieces, (std::vector<H3Prompt::Piece>{{"a\nb", 0}}));
  // A tag inside other text is text; CR LF line ends still give tag lines.
  EXPECT_FALSE(H3Prompt::Routed::parse("see <time 1-2> here"));
  const auto crlf = H3Prompt::Routed::parse("x\r\n<time 1-2 for=video>\r\ny\r\n</time>\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->audiences, std::vector<Audience>{Audience::video});
  EXPECT_EQ(crlf->pieces[1], (H3Prompt::Piece{"y\r\n", 1}));
  // Not tags: an unknown audience, a missing blank before the first time, text after the tag.
  for (const char* line : {"<time 1-2 for=both>", "<time1-2>", "<time 1-2> x", "<time 1-2 for=video", "< time 1-2>"})
    EXPECT_FALSE(H3Prompt::Routed::parse(std::string(line) + "\n</time>x")) << line;
  // A very long line is scanned, not recursed over.
  const std::string wide(200000, ' ');
  const auto padded = H3Prompt::Routed::parse(wide + "<time 1 -" + wide + "2>" + wide + "\nz\n</time>");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->spans[0].end, 2.0);
}

TEST(H3Prompt, RoutedSyntaxErrors) {
  const struct {
    std::string prompt, message;
  } cases[] = {
      {"<time 1-2>\nx", "unclosed <time> tag"},
      {"x\n</time>", "</time> without <time>"},
      {"<time 1-2>\n <time 3-4>\n</time>", "nested <time> tag:  <time 3-4>"},
      {"<time 2-2>\n</time>", "bad <time> span: <time 2-2>"},
      {"<time 3-2>\n</time>", "bad <time> span: <time 3-2>"},
      {"<time 1.2.3-4>\n</time>", "bad <time> span: <time 1.2.3-4>"},
      {"<time .-4>\n</time>", "bad <time> span: <time .-4>"},
  };
  // An end has to lie after its start, so 2-2 fails like 3-2. Messages quote the tag line as
  // written, so the nested one shows two blanks, the second from the line itself.
  for (const auto& c : cases) EXPECT_EQ(parseError(c.prompt), c.message) << c.prompt;
  std::string blocks;
  for (int i = 0; i < 32; ++i) blocks += "<time " + std::to_string(i) + "-" + std::to_string(i + 1) + ">\nx\n</time>\n";
  const auto full = H3Prompt::Routed::parse(blocks);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->spans.size(), 32u);
  // 32 blocks are still accepted, as just checked, so the error comes from the one added here.
  EXPECT_EQ(parseError(blocks + "<time 40-41>\n</time>"), "more than 32 <time> blocks");
}

TEST(H3Prompt, TextSegmentsLeadWithZeros) {
  Tokenizer t;
  const auto routed = H3Prompt::Routed::parse("ab\n<time 0-1>\ncd\n</time>");
  ASSERT_TRUE(routed);
  // Pieces "ab\n" (3 tokens, segment 0) and "cd" (2 tokens, segment 1) after 4 label rows.
  EXPECT_EQ(routed->textSegments(9, *t.bpe), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 1, 1}));
  // With 5 rows for 5 tokens nothing is put in front; the three zeros belong to the first piece.
  EXPECT_EQ(routed->textSegments(5, *t.bpe), (std::vector<int32_t>{0, 0, 0, 1, 1}));
  try {
    // One row too few has to throw, so reaching the next line is a failure.
    routed->textSegments(4, *t.bpe);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "textSegments: the prompt pieces hold 5 tokens, more than the 4 text rows");
  }
}
