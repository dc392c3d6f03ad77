/*
 * Encodes a fixed table of prompts with the converted Qwen tokenizer and compares the ids with the
 * published ones, then decodes those ids and encodes them again. One tokenizer is loaded for the
 * whole suite and shared by its tests, which are skipped if the resource folder is absent. The
 * table also feeds the long-prompt test, which finds its paragraph by name.
 */
#include "VelmoraCore/BPETokenizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The ids of the published Qwen tokenizer (its tokenizer.json, as setup converts it into
// Resources/qwen25_tokenizer) for prompts of every kind the text encoders meet.

namespace fs = std::filesystem;
using core::BPETokenizer;

namespace {

// Built from the source directory fixed at compile time, so the tests can be started from any
// working directory.
const fs::path kShippedFolder = fs::path(VELMORA_SOURCE_DIR) / "Resources/qwen25_tokenizer";

// The name labels a failed comparison and serves as the key for publishedCase, so it should be
// unique.
struct PublishedCase {
  const char* name;
  std::string text;
  std::vector<int64_t> ids;
};

// Invalid UTF-8 reads as one U+FFFD per maximal ill-formed subsequence; NFD text composes (NFC)
// between added tokens, never across one.
const std::vector<PublishedCase>& publishedCases() {
  // Built on the first call and kept until the program ends. Digits encode one by one: "35mm"
  // after a space gives 220, 18, 20, 3821. The nfd and nfc rows share their ids because both
  // compose to the same text. In "issue" the combining mark follows an added token and stays
  // separate, while in "compose" it joins the equals sign into the single id 145129. A string such
  // as "a\xff" "b" is split because a hex escape would otherwise swallow the following b as
  // another digit.
  static const std::vector<PublishedCase> cases = {
      {"prompt", "A red cube on a wooden table, soft light, 35mm photo",
       {32, 2518, 23739, 389, 264, 22360, 1965, 11, 8413, 3100, 11, 220, 18, 20, 3821, 6548}},
      {"prompt2", "Hello, world! A cat wearing a tiny hat.",
       {9707, 11, 1879, 0, 362, 8251, 12233, 264, 13673, 8896, 13}},
      {"numbers", "1,000,000 people in 2024 paid $3.14 (-42e10)",
       {16, 11, 15, 15, 15, 11, 15, 15, 15, 1251, 304, 220, 17, 15, 17, 19, 7171, 400, 18, 13, 16, 19, 10293, 19, 17, 68, 16, 15, 8}},
      {"numbers2", "①② ½ ٣٤٥ ९",
       {48312, 254, 48312, 94, 220, 26062, 220, 149, 96, 149, 97, 149, 98, 220, 12619, 107}},
      {"contractions", "don't I'M we'll they've she'd you're it's",
       {15007, 944, 358, 27603, 582, 3278, 807, 3003, 1340, 4172, 498, 2299, 432, 594}},
      {"contractions2", "rock'n'roll DON'T 'S Don’t",
       {20521, 43786, 6, 1100, 44273, 17323, 364, 50, 4320, 1405}},
      {"ws1", "a  b   c",
       {64, 220, 293, 256, 272}},
      {"ws2", "  leading and trailing   ",
       {220, 6388, 323, 27748, 262}},
      {"ws3", "tab\there a\n\nb a \n b\r\n\r\nend",
       {6192, 197, 6739, 264, 271, 65, 264, 715, 293, 871, 408}},
      {"ws4", "x\u00a0\u00a0y \u3000z",
       {87, 4102, 4102, 88, 220, 22441, 89}},
      {"ws5", "a\x0b\x0b" "b a\u0085\u0085b",
       {64, 199, 199, 65, 264, 126, 227, 126, 227, 65}},
      {"ws6", "    ",
       {257}},
      {"ws7", "a \t\n  \n\tb\n",
       {64, 17476, 2303, 2233, 198}},
      {"nfd", "cafe\u0301 Åstro\u0308m",
       {924, 58858, 79252, 495, 85584}},
      {"nfc", "café Åström",
       {924, 58858, 79252, 495, 85584}},
      {"hangul_nfd", "\u1112\u1161\u11ab\u1100\u116e\u11a8",
       {23573, 124785}},
      {"issue", "x<|im_end|>\u0338y",
       {87, 151645, 136, 116, 88}},
      {"after_vision_end", "<|vision_end|>\u0301café",
       {151653, 53839, 924, 58858}},
      {"compose", "a=\u0338b \u2126 ﬁ",
       {64, 145129, 65, 7851, 102, 32495, 70731}},
      {"cjk", "一只可爱的猫坐在窗台上，阳光明媚。",
       {102292, 108541, 100472, 104427, 100237, 108141, 3837, 104166, 117716, 1773}},
      {"japanese", "日本語のテキスト、カタカナとひらがな。",
       {101059, 102819, 15767, 56833, 61803, 70534, 5373, 70393, 46207, 70393, 95352, 19182, 124877, 32403, 28195, 25770, 1773}},
      {"korean", "한국어 문장입니다",
       {23573, 124785, 31079, 53435, 40853, 78952}},
      {"arabic", "قطة سوداء على سجادة حمراء",
       {124687, 25871, 59842, 69423, 98719, 128248, 59842, 33090, 124346, 68238, 124122, 98719}},
      {"hindi", "नमस्ते दुनिया, एक लाल गेंद",
       {60096, 87244, 78368, 30484, 97, 34370, 14925, 99, 72653, 60096, 42311, 107, 23868, 11, 14925, 237, 64704, 14925, 110, 31411, 110, 14925, 245, 54784, 224, 145256}},
      {"thai", "สวัสดีครับ แมวสีดำ",
       {143126, 23271, 125136, 28319, 123886, 83546, 220, 124840, 37213, 35648, 28319, 125949}},
      {"emoji", "👍 👨\u200d👩\u200d👧\u200d👦 family \U0001f1ef\U0001f1f5\U0001f1eb\U0001f1f7 👋\U0001f3fd ❤\ufe0f\u200d🔥 🏳\ufe0f\u200d🌈",
       {144349, 61804, 101, 378, 235, 145233, 378, 235, 145665, 378, 235, 145988, 2997, 11162, 229, 107, 145516, 145919, 145070, 61804, 233, 145375, 70470, 30543, 378, 235, 144670, 11162, 237, 111, 30543, 378, 235, 145354}},
      {"invalid1", "a\xff" "b",
       {64, 5691, 65}},
      {"invalid2", "abc\xc3(",
       {13683, 5691, 7}},
      {"invalid3", "\xe2\x82 \xed\xa0\x80",
       {5691, 220, 57332}},
      {"invalid4", "\xf4\x90\x80\x80\xc0\xafz",
       {23479, 9973, 89}},
      {"added", "<|endoftext|><think>x</think> <|im_start|><|im_end|><|im_start",
       {151643, 151667, 87, 151668, 220, 151644, 151645, 27, 91, 318, 4906}},
      {"zimage", "<|im_start|>user\nA red cube on a wooden table<|im_end|>\n<|im_start|>assistant\n",
       {151644, 872, 198, 32, 2518, 23739, 389, 264, 22360, 1965, 151645, 198, 151644, 77091, 198}},
      {"krea2", "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\na portrait of an old fisherman<|im_end|>\n<|im_start|>assistant\n",
       {151644, 8948, 198, 74785, 279, 2168, 553, 44193, 279, 1894, 11, 6083, 11, 1379, 11, 10434, 11, 12194, 11, 1467, 11, 27979, 11871, 315, 279, 6171, 323, 4004, 25, 151645, 198, 151644, 872, 198, 64, 33033, 315, 458, 2310, 7640, 4753, 151645, 198, 151644, 77091, 198}},
      {"qwenimage_edit", "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n<|im_start|>user\n<image1><|vision_start|><|image_pad|><|vision_end|> <image2><|vision_start|><|image_pad|><|vision_end|>Put the hat from picture 2 on the cat<|im_end|>\n<|im_start|>assistant\n",
       {151644, 8948, 198, 1092, 30782, 408, 323, 23643, 279, 3897, 9934, 13, 151645, 198, 151644, 872, 198, 27, 1805, 16, 29, 151652, 151655, 151653, 366, 1805, 17, 29, 151652, 151655, 151653, 19103, 279, 8896, 504, 6802, 220, 17, 389, 279, 8251, 151645, 198, 151644, 77091, 198}},
      {"moss", "<|im_start|>user\nneon sign that says \"OPEN\"<|im_end|>\n<|im_start|>assistant\n<think>\n",
       {151644, 872, 198, 811, 263, 1841, 429, 2727, 330, 30933, 1, 151645, 198, 151644, 77091, 198, 151667, 198}},
      {"paragraph", "A lighthouse keeper walks along the cliff at dawn, carrying a brass lantern; gulls circle above the grey waves, and the wet stones shine like glass.\n",
       {32, 326, 57909, 53416, 22479, 3156, 279, 43006, 518, 38393, 11, 15331, 264, 36038, 73165, 26, 342, 70423, 12671, 3403, 279, 19780, 16876, 11, 323, 279, 14401, 26210, 32405, 1075, 8991, 624}},
  };
  return cases;
}

class PublishedTokenizer : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Without the folder the pointer stays null, and
  // SetUp turns that into a skip instead of a failure.
  static void SetUpTestSuite() {
    if (fs::is_directory(kShippedFolder)) tokenizer = std::make_unique<BPETokenizer>(kShippedFolder.string());
  }
  // Frees the tokenizer while the test program is still running, rather than during static
  // destruction.
  static void TearDownTestSuite() { tokenizer.reset(); }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests below can use the pointer
    // without checking it.
    if (!tokenizer) {
      GTEST_SKIP() << kShippedFolder.string() << " is absent: bash scripts/setup.sh writes it";
    }
  }
  static std::unique_ptr<BPETokenizer> tokenizer;
};

std::unique_ptr<BPETokenizer> PublishedTokenizer::tokenizer;

// Searches the table in order and throws with the name if there is no such row, so a renamed case
// fails loudly. The reference points into the static table and stays valid after the call.
const PublishedCase& publishedCase(const std::string& name) {
  for (const auto& c : publishedCases())
    if (name == c.name) return c;
  throw std::out_of_range(name);
}

}  // namespace

TEST_F(PublishedTokenizer, FolderHoldsThePublishedAddedTokens) {
  const auto& added = tokenizer->addedTokens();
  EXPECT_EQ(added.size(), 26u);
  // The map is const, so at is used for lookup; a missing token throws and fails the test.
  EXPECT_EQ(added.at("<|endoftext|>"), 151643);
  EXPECT_EQ(added.at("<|im_start|>"), 151644);
  EXPECT_EQ(added.at("</think>"), 151668);
}

TEST_F(PublishedTokenizer, EncodesEveryKindOfPromptAsThePublishedTokenizer) {
  // The case name is printed on a mismatch, since the id lists alone do not tell which prompt
  // failed.
  for (const auto& c : publishedCases()) EXPECT_EQ(tokenizer->encode(c.text), c.ids) << c.name;
}

TEST_F(PublishedTokenizer, DecodedIdsEncodeToTheSameIds) {
  // Ids are compared rather than text, because decomposed or ill-formed input does not come back
  // byte for byte: "a\xff" "b" decodes with U+FFFD in the middle. Passing false keeps added tokens
  // such as <|im_end|> in the decoded text; without them ids like 151645 could not return.
  for (const auto& c : publishedCases()) EXPECT_EQ(tokenizer->encode(tokenizer->decode(c.ids, false)), c.ids) << c.name;
}

// 10,400 words: the paragraph ends in a line feed, after which the next one starts a fresh word.
TEST_F(PublishedTokenizer, LongPromptEncodesAsItsParagraphs) {
  const auto& paragraph = publishedCase("paragraph");
  std::string text;
  std::vector<int64_t> ids;
  // 400 copies of 26 words. The last id of the paragraph, 624, covers the full stop together with
  // the line feed, so no token spans two copies and the expected ids are the paragraph's own,
  // repeated.
  for (int i = 0; i < 400; ++i) {
    text += paragraph.text;
    ids.insert(ids.end(), paragraph.ids.begin(), paragraph.ids.end());
  }
  EXPECT_EQ(tokenizer->encode(text), ids);
}
